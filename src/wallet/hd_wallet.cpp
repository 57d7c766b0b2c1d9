/*
 * Keeps the wallet's secrets from outliving their use in memory, and lets one wallet object take
 * over another's state. Lock, SetPassphrase and the destructor all drop the passphrase through
 * SecureClear, so its bytes are zeroed before the buffer goes. The seed and the secret key in
 * KeyMaterial are zeroed in place instead.
 */
#include "wallet/hd_wallet.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "util/hex.h"
#include "util/secure_wipe.h"

namespace brivane::wallet {

void SecureClear(std::vector<uint8_t>& bytes) {
    util::SecureWipe(bytes.data(), bytes.size());
    // Swapping with a temporary frees the buffer at the end of this statement, while clear() would
    // keep the capacity. The wipe has to come first, since afterwards the old bytes are out of
    // reach.
    std::vector<uint8_t>().swap(bytes);
}

void SecureClear(std::string& text) {
    util::SecureWipe(text.data(), text.size());
    std::string().swap(text);
}

int64_t UnixTimeSeconds() {
    // The cast truncates: 1.9 s after the epoch gives 1. The system clock can be set back, so
    // later calls may return smaller values.
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

KeyMaterial& KeyMaterial::operator=(const KeyMaterial& other) {
    // Without this check a self-assignment would wipe the very key it is about to copy.
    if (this == &other) return *this;
    util::SecureWipe(secret_key.data(), secret_key.size());
    key_index = other.key_index;
    algorithm = other.algorithm;
    destination = other.destination;
    reveal_payload = other.reveal_payload;
    public_key = other.public_key;
    secret_key = other.secret_key;
    return *this;
}

KeyMaterial& KeyMaterial::operator=(KeyMaterial&& other) noexcept {
    if (this == &other) return *this;
    util::SecureWipe(secret_key.data(), secret_key.size());
    key_index = other.key_index;
    algorithm = other.algorithm;
    destination = other.destination;
    reveal_payload = std::move(other.reveal_payload);
    public_key = std::move(other.public_key);
    // Whatever the move leaves in `other` is wiped by its own destructor.
    secret_key = std::move(other.secret_key);
    return *this;
}

KeyMaterial::~KeyMaterial() { util::SecureWipe(secret_key.data(), secret_key.size()); }

HDWallet::HDWallet(std::string path_in, std::string passphrase_in, int default_policy_in, Seed seed_in)
    : path(std::move(path_in)),
      passphrase(std::move(passphrase_in)),
      seed(seed_in),
      default_policy(default_policy_in) {
    // The parameter is this constructor's own copy, so the caller's seed stays intact.
    util::SecureWipe(seed_in.data(), seed_in.size());
}

HDWallet::~HDWallet() {
    SecureClear(passphrase);
    util::SecureWipe(seed.data(), seed.size());
}

void HDWallet::Lock() {
    locked = true;
    SecureClear(passphrase);
}

// Works on a locked wallet too. The result is the seed in clear, which the caller has to wipe.
std::string HDWallet::GetSeedHex() const { return util::HexEncode(seed); }

std::size_t HDWallet::ReservationCount() const { return reservations.size(); }

bool HDWallet::HasReservationForKeyIndex(uint32_t key_index) const {
    return std::any_of(reservations.begin(), reservations.end(),
                       [key_index](const PaymentCodeReservation& r) { return r.key_index == key_index; });
}

void HDWallet::SetPassphrase(const std::string& value) {
    // Clears before copying, so `value` must not refer to `passphrase` itself: it would be empty
    // by the next line.
    SecureClear(passphrase);
    passphrase = value;
}

void HDWallet::TakeStateFrom(const HDWallet& other) {
    path = other.path;
    SetPassphrase(other.passphrase);
    format_version = other.format_version;
    last_error = other.last_error;
    seed = other.seed;
    next_key_index = other.next_key_index;
    default_policy = other.default_policy;
    in_memory = other.in_memory;
    addresses = other.addresses;
    utxos = other.utxos;
    burned_key_indices = other.burned_key_indices;
    // The indexes hold positions, not pointers, so they stay valid beside the copied lists.
    address_index = other.address_index;
    commitment_index = other.commitment_index;
    watch_only = other.watch_only;
    watch_only_index = other.watch_only_index;
    watch_only_commitment_index = other.watch_only_commitment_index;
    history = other.history;
    reservations = other.reservations;
    locked = other.locked;
    birth_height = other.birth_height;
    last_scan_height = other.last_scan_height;
    scan_tip = other.scan_tip;
    scan_unsaved = other.scan_unsaved;
    file_digest = other.file_digest;
    locked_save_reported = other.locked_save_reported;
    unchecked_scan_tip = other.unchecked_scan_tip;
    scan_record_warnings = other.scan_record_warnings;
    scan_record_problem_reported = other.scan_record_problem_reported;
    unmined_payments = other.unmined_payments;
    awaiting_chain = other.awaiting_chain;
}

}  // namespace brivane::wallet
