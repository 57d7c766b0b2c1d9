#ifndef BRIVANE_TEST_RPC_RPC_TEST_UTIL_H
#define BRIVANE_TEST_RPC_RPC_TEST_UTIL_H

// A regtest chain state in a temporary directory with an RPC server on it, and short ways to
// call a method through the dispatcher.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "config/current_network.h"
#include "node/chain_processing_util.h"
#include "node/chain_state.h"
#include "rpc/rpc_server.h"
#include "test_util/chain_fixture.h"

namespace brivane::test {

struct RpcOptions {
    bool wallet_enabled = true;
    bool read_only = false;
};

class RpcChainTest : public ::testing::Test {
protected:
    void SetUp() override {
        config::SelectNetwork(config::NetworkId::regtest);
        chain = std::make_unique<node::ChainState>(dir.blocks, dir.utxo);
        std::string error;
        ASSERT_TRUE(chain->Initialize(&error)) << error;
        server = MakeServer({});
    }
    void TearDown() override {
        server.reset();
        chain.reset();
        config::SelectNetwork(config::NetworkId::mainnet);
    }

    std::unique_ptr<rpc::RpcServer> MakeServer(const RpcOptions& options) {
        return std::make_unique<rpc::RpcServer>(nullptr, options.wallet_enabled, *chain, nullptr, nullptr, nullptr,
                                                nullptr, false, std::string(), false, options.read_only,
                                                uint64_t{300} * 1'048'576, std::string(), 0, 0, 0);
    }

    // Submits every fixture block above the chain's height; each must become the tip.
    void Feed(const ChainFixture& fixture) {
        for (uint64_t h = chain->GetHeight() + 1; h <= fixture.Height(); ++h) {
            std::string error;
            bool connected = false;
            ASSERT_TRUE(chain->ProcessBlock(fixture.Blocks()[h], &error, &connected)) << h << ": " << error;
            ASSERT_TRUE(connected) << h;
        }
    }

    static nlohmann::json Request(const std::string& method, const nlohmann::json& params) {
        return {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
    }

    // The result of a call that must succeed.
    nlohmann::json Call(const std::string& method, const nlohmann::json& params = nlohmann::json::object()) {
        const nlohmann::json reply = server->Dispatch(Request(method, params));
        EXPECT_FALSE(reply.contains("error")) << reply.dump();
        return reply.value("result", nlohmann::json());
    }

    // The error object of a call that must fail.
    nlohmann::json CallError(const std::string& method, const nlohmann::json& params = nlohmann::json::object()) {
        const nlohmann::json reply = server->Dispatch(Request(method, params));
        EXPECT_TRUE(reply.contains("error")) << reply.dump();
        EXPECT_FALSE(reply.contains("result")) << reply.dump();
        return reply.value("error", nlohmann::json());
    }

    ChainDir dir;
    std::unique_ptr<node::ChainState> chain;
    std::unique_ptr<rpc::RpcServer> server;
};

}  // namespace brivane::test

#endif  // BRIVANE_TEST_RPC_RPC_TEST_UTIL_H
