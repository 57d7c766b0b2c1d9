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

void RpcServer::CreateWalletFromMnemonic(const nlohmann::json& params) {
    // Every parameter is read (and a wrong JSON type refused) before anything changes.
    const std::string wallet_path = params.at("wallet_path").get<std::string>();
    const SecretParam passphrase(params, "passphrase");
    const SecretParam mnemonic(params, "mnemonic");
    const SecretParam mnemonic_passphrase(params, "mnemonic_passphrase");

    if (wallet == nullptr) {
        std::unique_ptr<wallet::HDWallet> created =
            wallet::HDWallet::Create(wallet_path, passphrase.get(), static_cast<int>(kPolicy));
        if (created == nullptr) throw std::runtime_error("failed to create wallet from mnemonic");
        wallet = std::move(created);
    }
    if (!wallet->RestoreFromMnemonic(wallet_path, passphrase.get(), mnemonic.get(), mnemonic_passphrase.get(),
                                     kPolicy)) {
        const std::string reason = wallet->last_error;
        throw std::runtime_error(reason.empty() ? "failed to create wallet from mnemonic"
                                                : "failed to create wallet from mnemonic: " + reason);
    }

    // Wallet mutex (held by the caller) before the chain lock, which the copy takes briefly.
    consensus::UTXOSet coins;
    consensus::RevealedPubkeySet revealed;
    chain.CopyCoinAndRevealedSets(&coins, &revealed);
    wallet::RecoverFromChain(*wallet, coins, revealed);
}

}  // namespace brivane::rpc
