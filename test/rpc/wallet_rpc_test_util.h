#ifndef BRIVANE_TEST_RPC_WALLET_RPC_TEST_UTIL_H
#define BRIVANE_TEST_RPC_WALLET_RPC_TEST_UTIL_H

// An RPC server on a regtest chain holding a wallet the test made, with a pointer to that wallet
// for direct checks (the tests are single-threaded, so nothing else uses it meanwhile).
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "crypto/signature_algorithm.h"
#include "rpc/rpc_test_util.h"
#include "wallet/hd_wallet.h"

namespace brivane::test {

class WalletRpcTest : public RpcChainTest {
protected:
    static constexpr int kPolicy = static_cast<int>(crypto::SignatureAlgorithm::MlDsa65);

    // A new server (wallet support on) that owns `made`; returns the wallet, or null for none.
    wallet::HDWallet* Install(std::unique_ptr<wallet::HDWallet> made) {
        wallet::HDWallet* raw = made.get();
        server = std::make_unique<rpc::RpcServer>(std::move(made), true, *chain, nullptr, nullptr, nullptr, nullptr,
                                                  false, std::string(), false, false, uint64_t{300} * 1'048'576,
                                                  std::string(), 0, 0, 0);
        return raw;
    }

    // A wallet without file (never saved, so cheap) whose seed is `fill` repeated.
    static std::unique_ptr<wallet::HDWallet> InMemoryWallet(uint8_t fill) {
        wallet::Seed seed{};
        seed.fill(fill);
        return wallet::HDWallet::CreateInMemory(seed, kPolicy);
    }

    // The message of a call that must fail with `code`.
    std::string FailureText(const std::string& method, const nlohmann::json& params, int code = -32603) {
        const nlohmann::json error = CallError(method, params);
        EXPECT_EQ(error.value("code", 0), code) << method << " " << params.dump() << " " << error.dump();
        return error.value("message", std::string());
    }

    TempDir files;
};

}  // namespace brivane::test

#endif  // BRIVANE_TEST_RPC_WALLET_RPC_TEST_UTIL_H
