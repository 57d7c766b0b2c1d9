// The mnemonic branch of "createwallet": the wallet of a 24-word phrase, then a recovery pass
// over the chain, so that the restored wallet holds the outputs its keys already have and never
// hands out a key that was used before.
#include <memory>
#include <stdexcept>
#include <string>

#include "consensus/coins.h"
#include "crypto/signature_algorithm.h"
#include "node/chain_state.h"
#include "rpc/rpc_server.h"
#include "util/secure_wipe.h"
#include "wallet/hd_wallet.h"
#include "wallet/wallet_recovery.h"

namespace brivane::rpc {
namespace {

constexpr auto kPolicy = crypto::SignatureAlgorithm::MlDsa65;

// A secret read from the parameters, wiped when it goes.
class SecretParam {
public:
    SecretParam(const nlohmann::json& params, const char* name)
        : value_(params.contains(name) ? params.at(name).get<std::string>() : std::string()) {}
    SecretParam(const SecretParam&) = delete;
    SecretParam& operator=(const SecretParam&) = delete;
    ~SecretParam() { util::SecureWipe(value_); }
    const std::string& get() const { return value_; }

private:
    std::string value_;
};

}  // namespace

std::unique_ptr<wallet::HDWallet> RpcServer::CreateWalletFromMnemonic(const nlohmann::json& params) {
    // Every parameter is read (and a wrong JSON type refused) before anything changes.
    const std::string wallet_path = params.at("wallet_path").get<std::string>();
    const SecretParam passphrase(params, "passphrase");
    const SecretParam mnemonic(params, "mnemonic");
    const SecretParam mnemonic_passphrase(params, "mnemonic_passphrase");

    // A blank object becomes the phrase's wallet. The restore judges the phrase before it
    // writes anything, so a refused phrase leaves neither a file nor a wallet behind.
    auto restored =
        std::make_unique<wallet::HDWallet>(std::string(), std::string(), static_cast<int>(kPolicy), wallet::Seed{});
    if (!restored->RestoreFromMnemonic(wallet_path, passphrase.get(), mnemonic.get(), mnemonic_passphrase.get(),
                                       kPolicy)) {
        const std::string reason = restored->last_error;
        throw std::runtime_error(reason.empty() ? "failed to create wallet from mnemonic"
                                                : "failed to create wallet from mnemonic: " + reason);
    }

    // Wallet mutex (held by the caller) before the chain lock, which the copy takes briefly.
    consensus::UTXOSet coins;
    consensus::RevealedPubkeySet revealed;
    chain.CopyCoinAndRevealedSets(&coins, &revealed);
    wallet::RecoverFromChain(*restored, coins, revealed);
    return restored;
}

}  // namespace brivane::rpc
