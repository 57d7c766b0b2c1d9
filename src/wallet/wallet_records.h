#ifndef BRIVANE_WALLET_WALLET_RECORDS_H
#define BRIVANE_WALLET_WALLET_RECORDS_H

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "crypto/destination.h"
#include "crypto/dilithium_key.h"
#include "crypto/signature_algorithm.h"
#include "primitives/amount.h"
#include "primitives/hash256.h"

// The records a wallet keeps in its lists, and the results of deriving one key index.
namespace brivane::wallet {

// One own receive address.
struct AddressEntry {
    uint32_t key_index = 0;
    crypto::SignatureAlgorithm policy = crypto::SignatureAlgorithm::MlDsa65;
    std::string address;
    crypto::Destination destination;
    primitives::Hash256 commitment;  // copy of destination.commitment: key of the commitment index
    // SHA3-256 of the public key: what the chain and the pool record of a spend that revealed the
    // key. Kept from the derivation that made the entry (a new address, or the load's check of a
    // stored one), so that asking whether a key was revealed costs no key generation. An entry
    // built without its key (by hand) gets it at the first question (HDWallet::PublicKeyHash).
    std::optional<primitives::Hash256> key_hash;
};

// One watched address: the caller's exact text and what it decodes to.
struct WatchOnlyEntry {
    std::string address;
    crypto::Destination destination;
    primitives::Hash256 commitment;
};

// One output owned or watched by the wallet.
struct WalletUtxo {
    primitives::Hash256 txid;
    uint32_t vout = 0;
    primitives::Amount value = 0;
    std::vector<uint8_t> script_pubkey;
    uint32_t key_index = 0;  // 0 for a watched output
    crypto::SignatureAlgorithm policy = crypto::SignatureAlgorithm::MlDsa65;
    bool spent = false;
    bool is_change = false;
    bool coinbase = false;
    bool watch_only = false;
};

// One history line; never written to the wallet file.
struct HistoryEntry {
    std::string txid;
    primitives::Amount amount = 0;
    bool incoming = false;
    std::string label;
    int64_t timestamp = 0;
    primitives::Amount fee = 0;
    int32_t confirmations = 0;
    bool coinbase = false;
};

inline constexpr std::size_t kReservationChallengeBytes = 16;
// Bytes of one reservation in the wallet file.
inline constexpr std::size_t kReservationRecordBytes = 37;

// One address handed out for one payment-code resolution.
struct PaymentCodeReservation {
    uint32_t key_index = 0;
    uint64_t issued_time = 0;
    uint32_t issued_height = 0;
    uint32_t expiry_height = 0;
    std::array<uint8_t, kReservationChallengeBytes> challenge{};
    uint8_t status = 0;
};

// The result of deriving one key index. The key pair lives only as long as the operation that
// needs it; destroying the record wipes the secret key.
struct DerivedKey {
    crypto::SignatureAlgorithm algorithm = crypto::SignatureAlgorithm::MlDsa65;
    crypto::Destination destination;
    std::vector<uint8_t> reveal_payload;
    std::optional<crypto::BPqDilithiumKey> key;
};

// What an address entry keeps of a derived key: the key pair itself is wiped once this is taken.
struct PublicKeyRecord {
    crypto::Destination destination;
    primitives::Hash256 key_hash;  // SHA3-256 of the public key
};

// One key of a batch (HDWallet::GenerateKeys): its public side, or what its generation threw.
struct BatchKey {
    std::optional<PublicKeyRecord> key;
    std::exception_ptr failure;
};

// A copy of one derived key pair. The secret key is wiped when the record is destroyed or
// overwritten by assignment.
struct KeyMaterial {
    uint32_t key_index = 0;
    crypto::SignatureAlgorithm algorithm = crypto::SignatureAlgorithm::MlDsa65;
    crypto::Destination destination;
    std::vector<uint8_t> reveal_payload;
    std::vector<uint8_t> public_key;
    std::vector<uint8_t> secret_key;

    KeyMaterial() = default;
    KeyMaterial(const KeyMaterial&) = default;
    KeyMaterial(KeyMaterial&&) noexcept = default;
    KeyMaterial& operator=(const KeyMaterial& other);
    KeyMaterial& operator=(KeyMaterial&& other) noexcept;
    ~KeyMaterial();
};

}  // namespace brivane::wallet

#endif  // BRIVANE_WALLET_WALLET_RECORDS_H
