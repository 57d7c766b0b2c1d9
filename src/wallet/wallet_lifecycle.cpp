// How a wallet comes into being and how its file is kept.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "util/atomic_file.h"
#include "util/atomic_temp_cleanup.h"
#include "util/process_exists.h"
#include "util/random.h"
#include "util/secure_wipe.h"
#include "wallet/hd_wallet.h"
#include "wallet/wallet_reconcile.h"

namespace brivane::wallet {
namespace {

Seed RandomSeed() {
    std::vector<uint8_t> bytes = util::RandomBytes(kSeedBytes);
    Seed out{};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    SecureClear(bytes);
    return out;
}

// Tops up, saves, and hands the wallet out only when the save succeeded.
std::unique_ptr<HDWallet> FinishCreate(std::unique_ptr<HDWallet> wallet) {
    wallet->locked = false;
    wallet->TopUpAddressPool();
    if (!wallet->Save()) return nullptr;
    return wallet;
}

}  // namespace

std::unique_ptr<HDWallet> HDWallet::Create(std::string path, std::string passphrase, int policy) {
    Seed fresh = RandomSeed();
    auto wallet = std::make_unique<HDWallet>(std::move(path), std::move(passphrase), policy, fresh);
    util::SecureWipe(fresh.data(), fresh.size());
    return FinishCreate(std::move(wallet));
}

std::unique_ptr<HDWallet> HDWallet::CreateFromSeedHex(std::string path, std::string passphrase,
                                                      const std::string& seed_hex, int policy) {
    // Byte i comes from the two characters at 2i; missing groups stay 0, an odd last character
    // and anything past the 64th character are ignored. std::stoi throws for a group that is
    // not a number.
    Seed parsed{};
    for (std::size_t i = 0; i < kSeedBytes && 2 * i + 2 <= seed_hex.size(); ++i) {
        std::string group = seed_hex.substr(2 * i, 2);
        const int value = std::stoi(group, nullptr, 16);
        util::SecureWipe(group);
        parsed[i] = static_cast<uint8_t>(value & 0xFF);
    }
    auto wallet = std::make_unique<HDWallet>(std::move(path), std::move(passphrase), policy, parsed);
    util::SecureWipe(parsed.data(), parsed.size());
    return FinishCreate(std::move(wallet));
}

std::unique_ptr<HDWallet> HDWallet::CreateInMemory(const Seed& seed_in, int policy) {
    auto wallet = std::make_unique<HDWallet>(std::string(), std::string(), policy, seed_in);
    wallet->in_memory = true;
    wallet->locked = false;
    wallet->TopUpAddressPool();
    return wallet;
}

std::unique_ptr<HDWallet> HDWallet::Load(std::string path, std::string passphrase, std::string* error) {
    if (error != nullptr) error->clear();
    auto wallet = std::make_unique<HDWallet>(std::move(path), std::move(passphrase), 0, Seed{});
    std::vector<uint8_t> payload;
    uint16_t version = 0;
    bool ok = wallet->ReadEncryptedFile(&payload, &version);
    if (ok) {
        try {
            ok = wallet->ParsePayload(payload, version);
        } catch (...) {
            SecureClear(payload);
            throw;
        }
    }
    SecureClear(payload);
    if (!ok) {
        if (error != nullptr) *error = wallet->last_error;
        return nullptr;
    }
    wallet->ReadScanRecordOfFile();
    wallet->TopUpAddressPool();
    wallet->locked = false;
    // The file does not say which of its payments are still unmined: the first reconciliation
    // with the chain and the pool sorts them out.
    RecallUnminedPayments(*wallet);
    return wallet;
}

std::unique_ptr<HDWallet> HDWallet::Load(std::string path, std::string passphrase) {
    return Load(std::move(path), std::move(passphrase), nullptr);
}

bool HDWallet::LoadFromFile(const std::string& path_in, const std::string& passphrase_in) {
    if (!CheckPathAndPassphrase(path_in, passphrase_in)) return false;
    std::string error;
    std::unique_ptr<HDWallet> loaded = Load(path_in, passphrase_in, &error);
    if (!loaded) {
        last_error = error.empty() ? "failed to read wallet" : error;
        return false;
    }
    SecureClear(passphrase);
    util::SecureWipe(seed.data(), seed.size());
    TakeStateFrom(*loaded);
    last_error.clear();
    return true;
}

bool HDWallet::Recreate(const std::string& path_in, const std::string& passphrase_in, int policy) {
    last_error.clear();
    if (passphrase_in.empty()) {
        last_error = "passphrase cannot be empty";
        return false;
    }
    ResetToEmpty(path_in, passphrase_in, policy);
    seed = RandomSeed();
    locked = false;
    if (!Save()) {
        if (last_error.empty()) last_error = "failed to write wallet file";
        return false;
    }
    last_error.clear();
    return true;
}

bool HDWallet::CheckPathAndPassphrase(const std::string& path_in, const std::string& passphrase_in) {
    last_error.clear();
    if (path_in.empty()) {
        last_error = "wallet path is empty";
        return false;
    }
    if (passphrase_in.empty()) {
        last_error = "passphrase cannot be empty";
        return false;
    }
    return true;
}

void HDWallet::ResetToEmpty(const std::string& path_in, const std::string& passphrase_in, int policy) {
    SecureClear(passphrase);
    util::SecureWipe(seed.data(), seed.size());
    path = path_in;
    passphrase = passphrase_in;
    default_policy = policy;
    format_version = kWalletFormatVersion;
    next_key_index = 0;
    addresses.clear();
    address_index.clear();
    commitment_index.clear();
    utxos.clear();
    burned_key_indices.clear();
    history.clear();
    watch_only.clear();
    watch_only_index.clear();
    watch_only_commitment_index.clear();
    reservations.clear();
    unmined_payments.clear();
    awaiting_chain = false;
    in_memory = false;
    scan_tip.reset();
    unchecked_scan_tip.reset();
    scan_unsaved = false;
    file_digest.reset();
}

bool HDWallet::Unlock(const std::string& passphrase_in) {
    if (path.empty() || passphrase_in.empty()) return false;
    // The passphrase is tested by a full load of the file, whose result is thrown away.
    if (!Load(path, passphrase_in)) return false;
    SetPassphrase(passphrase_in);
    locked = false;
    locked_save_reported = false;
    return true;
}

bool HDWallet::ChangePassphrase(const std::string& new_passphrase) {
    if (new_passphrase.empty()) return false;
    if (locked) {
        last_error = "wallet is locked";
        return false;
    }
    std::string previous = passphrase;
    util::ScopedWipe<std::string> wipe_previous(previous);
    SetPassphrase(new_passphrase);
    if (Save()) return true;
    // The file is still under the old passphrase: keep using it, so that a later save cannot
    // re-encrypt under a passphrase the caller was told did not take. last_error keeps the
    // save's reason.
    SetPassphrase(previous);
    return false;
}

bool HDWallet::Save() {
    if (locked) {
        last_error = "wallet is locked";
        return false;
    }
    std::vector<uint8_t> payload = SerializePayload();
    bool ok = false;
    try {
        ok = WriteEncryptedFile(payload);
    } catch (...) {
        SecureClear(payload);
        throw;
    }
    SecureClear(payload);
    if (!ok) return false;
    // The file now holds every scan result; the record follows it. A record that cannot be
    // written leaves the old one, whose digest no longer matches: the next load then rescans
    // from the stored heights, which is slower but never misses a block.
    scan_unsaved = false;
    StoreScanRecord();
    return true;
}

bool HDWallet::Backup(const std::string& destination) const {
    try {
        const std::filesystem::path target(destination);
        const std::filesystem::path parent = target.parent_path();
        std::error_code ec;
        if (!parent.empty()) {
            std::filesystem::create_directories(parent, ec);
            if (ec) return false;
        }
        // A backup killed mid-write leaves its temporary beside the destination, in a folder no
        // start-up clean-up looks in; each backup to the folder removes those whose writer is gone,
        // so they cannot pile up. A writer that still runs keeps its file: this node's own saves
        // when the folder is the data directory, or another node's.
        util::RemoveAtomicTemporaries(parent.empty() ? std::filesystem::path(".") : parent,
                                      [](const util::AtomicTempName& name) { return !util::ProcessExists(name.pid); });
        std::ifstream in(path, std::ios::binary);
        if (!in) return false;
        const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (in.bad()) return false;
        // A copy of the wallet holds the seed as well: owner-only from its first byte, and a
        // file already at the destination is replaced, never written through.
        return util::AtomicWriteFileBytes(target, bytes, nullptr, util::FilePermissions::kOwnerOnly);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace brivane::wallet
