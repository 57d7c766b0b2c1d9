// The wallet's lifecycle over RPC: create, load, back up, re-encrypt, lock and unlock. The work
// is the wallet's own; these handlers read the parameters, choose between installing a wallet
// and changing the loaded one in place, set the heights, start the rescan and shape the reply.
// "createwallet" builds its new wallet beside the loaded one and installs it in its place only
// once it exists on disk.
//
// Every handler holds wallet_mutex from before it first touches the wallet pointer until its
// result is built (the rescan of "loadwallet" included), so that no block scan or miner ever
// sees a wallet half-way through one of these changes.
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>

#include "crypto/signature_algorithm.h"
#include "node/chain_state.h"
#include "rpc/json_params.h"
#include "rpc/rpc_server.h"
#include "util/secure_wipe.h"
#include "wallet/hd_wallet.h"

namespace brivane::rpc {
namespace {

using Json = nlohmann::json;

constexpr int kWalletPolicy = static_cast<int>(crypto::SignatureAlgorithm::MlDsa65);

// A params value that is not an object counts as one without any member.
bool Has(const Json& params, const char* key) { return params.is_object() && params.contains(key); }

// The file name of the path's parent directory: "a" for w/a/wallet.dat; empty when the parent
// is empty, a root, or ends in a separator.
std::string WalletNameFromPath(const std::string& path) {
    return std::filesystem::path(path).parent_path().filename().string();
}

// Whether anything at all (a file, a directory, a dangling link) is at `path`.
bool AnythingAt(const std::string& path) {
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::symlink_status(path, ec);
    return std::filesystem::exists(status);
}

// A new wallet with a random seed, saved at `path`, not installed. In place of none it starts
// with its pool of addresses; in place of a loaded wallet it starts without any, as a wallet
// turned into a new one does. Throws the "failed to create wallet" texts.
std::unique_ptr<wallet::HDWallet> NewRandomWallet(const std::string& path, const std::string& passphrase,
                                                  bool replacing) {
    if (!replacing) {
        std::unique_ptr<wallet::HDWallet> created = wallet::HDWallet::Create(path, passphrase, kWalletPolicy);
        if (created == nullptr) throw std::runtime_error("failed to create wallet");
        return created;
    }
    auto created = std::make_unique<wallet::HDWallet>(std::string(), std::string(), kWalletPolicy, wallet::Seed{});
    if (!created->Recreate(path, passphrase, kWalletPolicy)) {
        const std::string reason = created->last_error;
        throw std::runtime_error(reason.empty() ? "failed to create wallet" : "failed to create wallet: " + reason);
    }
    return created;
}

// The wallet's heights are 32-bit block counts.
uint32_t BlockCountForWallet(const node::ChainState& chain) {
    const uint64_t count = chain.GetBlockCount();
    constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(count > kMax ? kMax : count);
}

// The passphrase of a "passphrase" request after the shared checks. The caller wipes it.
std::string RequiredPassphrase(const Json& params) {
    std::string passphrase = params.at("passphrase").get<std::string>();
    if (passphrase.empty()) throw std::runtime_error("passphrase cannot be empty");
    return passphrase;
}

// "rescan_start" read as a signed 64-bit number (a real truncated); a value below 1 or one that
// is not a number gives 0. A real beyond the 64-bit range is clamped before it is converted.
uint64_t RescanStart(const Json& value) {
    if (value.is_number_float()) {
        const double real = value.get<double>();
        if (!(real >= 1.0)) return 0;
        if (real >= 9.2e18) return static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    }
    try {
        const int64_t requested = ParamSigned(value);
        return requested >= 1 ? static_cast<uint64_t>(requested) : 0;
    } catch (const nlohmann::json::exception&) {
        return 0;
    }
}

Json LockState(bool locked, const char* status) {
    Json result = Json::object();
    result["locked"] = locked;
    result["status"] = status;
    return result;
}

}  // namespace

Json RpcServer::HandleCreateWallet(const Json& params) {
    if (!Has(params, "wallet_path") || !Has(params, "passphrase")) {
        throw std::runtime_error("wallet_path and passphrase are required");
    }
    const std::string wallet_path = params.at("wallet_path").get<std::string>();
    std::string passphrase = params.at("passphrase").get<std::string>();
    util::ScopedWipe<std::string> wipe_passphrase(passphrase);
    if (passphrase.empty()) throw std::runtime_error("passphrase cannot be empty");
    if (params.contains("policy") || params.contains("hybrid_policy")) {
        throw std::runtime_error("wallet policy selection has been removed; Dilithium3 is mandatory");
    }
    const bool from_mnemonic = params.contains("mnemonic");
    // Read before anything is created, so that a wrong type changes nothing.
    const std::string wallet_name =
        params.contains("wallet_name") ? params["wallet_name"].get<std::string>() : WalletNameFromPath(wallet_path);

    std::lock_guard<std::mutex> lock(wallet_mutex);
    // Never over an existing wallet: whatever is at the path (a wallet, any other file, a
    // directory, a link) stays as it is, and the loaded wallet is not touched.
    if (AnythingAt(wallet_path)) {
        throw std::runtime_error(from_mnemonic ? "failed to create wallet from mnemonic: wallet file already exists"
                                               : "failed to create wallet: wallet file already exists");
    }
    // The new wallet is made beside the loaded one and takes its place only once it is saved at
    // its path, so a refusal at any step (a refused phrase, a path that cannot be written)
    // leaves the server with the wallet it had, or with none.
    std::unique_ptr<wallet::HDWallet> created = from_mnemonic
                                                    ? CreateWalletFromMnemonic(params)
                                                    : NewRandomWallet(wallet_path, passphrase, wallet != nullptr);
    const uint32_t count = BlockCountForWallet(chain);
    created->birth_height = count;
    created->last_scan_height = count;
    wallet = std::move(created);
    // The wallet was saved once already by its creation; this save only adds the heights. A
    // failure is warned about: the file then lacks them and its next load rescans from the start.
    SaveWalletLocked();

    Json result = Json::object();
    result["default_policy"] = "DIL";
    result["path"] = wallet_path;
    result["status"] = "created";
    result["wallet_name"] = wallet_name;
    return result;
}

Json RpcServer::HandleLoadWallet(const Json& params) {
    if (!Has(params, "path")) throw std::runtime_error("path parameter required");
    const std::string path = params.at("path").get<std::string>();

    std::lock_guard<std::mutex> lock(wallet_mutex);
    std::string passphrase;
    util::ScopedWipe<std::string> wipe_passphrase(passphrase);
    if (params.contains("passphrase")) {
        passphrase = params.at("passphrase").get<std::string>();
    } else if (wallet != nullptr) {
        // Empty while that wallet is locked: the reload then fails on the empty passphrase.
        passphrase = wallet->passphrase;
    } else {
        throw std::runtime_error("passphrase parameter required");
    }

    if (wallet != nullptr) {
        if (!wallet->LoadFromFile(path, passphrase)) {
            const std::string reason = wallet->last_error;
            throw std::runtime_error(reason.empty() ? "failed to load wallet" : "failed to load wallet: " + reason);
        }
    } else {
        std::string error;
        std::unique_ptr<wallet::HDWallet> loaded = wallet::HDWallet::Load(path, passphrase, &error);
        if (loaded == nullptr) {
            throw std::runtime_error(error.empty() ? "failed to load wallet" : "failed to load wallet: " + error);
        }
        wallet = std::move(loaded);
    }

    // Only a JSON false switches the rescan off; any other value leaves it on.
    const bool rescan = !params.contains("rescan") || !params["rescan"].is_boolean() || params["rescan"].get<bool>();
    const uint64_t rescan_start = params.contains("rescan_start") ? RescanStart(params["rescan_start"]) : 0;
    // The stored heights win over the requested start: it counts only for a file without them.
    if (rescan) RescanWallet(rescan_start, /*use_start=*/false);

    Json result = Json::object();
    result["path"] = path;
    result["status"] = "loaded";
    result["wallet_name"] = WalletNameFromPath(path);
    return result;
}

Json RpcServer::HandleBackupWallet(const Json& params) {
    if (!Has(params, "destination")) throw std::runtime_error("destination parameter required");
    std::lock_guard<std::mutex> lock(wallet_mutex);
    const wallet::HDWallet* held = RequireWallet();
    const std::string destination = params.at("destination").get<std::string>();
    if (!held->Backup(destination)) throw std::runtime_error("failed to backup wallet");
    Json result = Json::object();
    result["destination"] = destination;
    result["status"] = "ok";
    return result;
}

Json RpcServer::HandleEncryptWallet(const Json& params) {
    if (!Has(params, "passphrase")) throw std::runtime_error("passphrase parameter required");
    std::lock_guard<std::mutex> lock(wallet_mutex);
    wallet::HDWallet* held = RequireWallet();
    std::string passphrase = RequiredPassphrase(params);
    util::ScopedWipe<std::string> wipe_passphrase(passphrase);
    // No old passphrase is asked for: a locked wallet refuses the change.
    if (!held->ChangePassphrase(passphrase)) throw std::runtime_error("failed to encrypt wallet");
    held->Lock();
    return LockState(true, "encrypted");
}

Json RpcServer::HandleWalletLock(const Json& /*params*/) {
    std::lock_guard<std::mutex> lock(wallet_mutex);
    // A wallet under the empty passphrase locked here stays locked until "createwallet" or a
    // restart: Unlock refuses the empty passphrase.
    RequireWallet()->Lock();
    return LockState(true, "locked");
}

Json RpcServer::HandleWalletPassphrase(const Json& params) {
    if (!Has(params, "passphrase")) throw std::runtime_error("passphrase parameter required");
    std::lock_guard<std::mutex> lock(wallet_mutex);
    wallet::HDWallet* held = RequireWallet();
    std::string passphrase = RequiredPassphrase(params);
    util::ScopedWipe<std::string> wipe_passphrase(passphrase);
    if (!held->Unlock(passphrase)) throw std::runtime_error("invalid passphrase");
    return LockState(false, "unlocked");
}

}  // namespace brivane::rpc
