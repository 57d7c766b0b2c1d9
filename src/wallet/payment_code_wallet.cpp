// The wallet's own payment code and the address reservations made for it.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/current_network.h"
#include "crypto/sha3.h"
#include "wallet/hd_wallet.h"
#include "wallet/payment_code.h"

namespace brivane::wallet {
namespace {

constexpr std::string_view kScanTag = "BRV-PAYCODE-SCAN-V1";
constexpr std::string_view kSpendRootTag = "BRV-PAYCODE-SPENDROOT-V1";

// SHA3-256 of tag || magic wire bytes || seed.
std::array<uint8_t, 32> TaggedSeedHash(std::string_view tag, uint32_t magic, const Seed& seed) {
    std::vector<uint8_t> data(tag.begin(), tag.end());
    for (int i = 0; i < 4; ++i) data.push_back(static_cast<uint8_t>(magic >> (8 * i)));
    data.insert(data.end(), seed.begin(), seed.end());
    const primitives::Hash256 digest = crypto::Sha3_256(data);
    SecureClear(data);
    return digest.bytes;
}

}  // namespace

// The code depends only on the seed and the network, so it works on a locked wallet and never
// changes for a wallet (a restore from the same phrase gives the same code).
std::string HDWallet::GetPaymentCode() const {
    const config::NetworkConfig& network = config::CurrentNetworkConfig();
    PaymentCode code;
    code.network_id = network.magic;
    code.kdf_id = kPaymentCodeKdfId;
    code.scan_pubkey = TaggedSeedHash(kScanTag, network.magic, seed);
    code.spend_root_commitment = TaggedSeedHash(kSpendRootTag, network.magic, seed);
    return EncodePaymentCode(code, network.hrp);
}

bool HDWallet::ReservePaymentCodeAddress(const PaymentCodeReservation& request, std::string* address,
                                         std::string* error) {
    if (address != nullptr) address->clear();
    if (error != nullptr) error->clear();
    if (locked) {
        if (error != nullptr) *error = "wallet is locked";
        return false;
    }
    const uint32_t taken = AppendNextAddress();
    const std::string text = addresses.back().address;

    PaymentCodeReservation reservation = request;
    reservation.key_index = taken;
    if (reservation.issued_time == 0) reservation.issued_time = static_cast<uint64_t>(UnixTimeSeconds());
    reservations.push_back(reservation);

    const bool memory_only = path.empty() && in_memory;
    if (!memory_only && !Save()) {
        // Take everything back: an address never written must not be handed out.
        reservations.pop_back();
        DropLastAddress(taken);
        if (error != nullptr) *error = last_error.empty() ? "wallet write failed" : last_error;
        return false;
    }
    if (address != nullptr) *address = text;
    return true;
}

}  // namespace brivane::wallet
