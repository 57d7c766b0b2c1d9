#ifndef BRIVANE_BENCH_BENCH_SUPPORT_H
#define BRIVANE_BENCH_BENCH_SUPPORT_H

// Set-up shared by the benchmarks that run a chain state or the RPC server.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "config/network_config.h"
#include "consensus/chain_params.h"
#include "node/chain_processing_util.h"
#include "node/chain_state.h"
#include "rpc/http/http_server.h"
#include "rpc/rpc_server.h"
#include "test_util/chain_fixture.h"

namespace brivane::bench {

// A path in the temporary folder named `prefix` and a random number, not present yet.
inline std::filesystem::path FreshDir(const std::string& prefix) {
    const auto dir = std::filesystem::temp_directory_path() / (prefix + std::to_string(std::random_device{}()));
    std::filesystem::remove_all(dir);
    return dir;
}

// `count` regtest blocks on the genesis block, two transactions each; `tag` tells chains apart.
inline std::vector<primitives::CBlock> MineRegtestChain(uint32_t count, uint8_t tag) {
    const auto& params = consensus::GetChainParameters(config::NetworkId::regtest);
    std::vector<primitives::CBlock> blocks;
    primitives::Hash256 prev = params.genesis_hash;
    uint64_t prev_time = params.genesis_block.time;
    for (uint32_t height = 1; height <= count; ++height) {
        primitives::CBlock block = test::BlockOn(prev, prev_time, height, tag, 2);
        prev = block.GetHash();
        prev_time = block.time;
        blocks.push_back(std::move(block));
    }
    return blocks;
}

// Regtest's P2P settings for a node on 127.0.0.1:`port` (0: the kernel picks) with no seeds and
// encryption not required; `transport_mode` as the daemon's option, `data_dir` empty for none.
inline config::NetworkConfig LoopbackNetworkConfig(uint16_t port, int32_t transport_mode, std::string data_dir) {
    config::NetworkConfig config = config::NetworkConfigFor(config::NetworkId::regtest);
    config.listen_address = "127.0.0.1";
    config.p2p_port = port;
    config.transport_mode = transport_mode;
    config.require_encryption = false;
    config.require_authenticated_transport = false;
    config.data_dir = std::move(data_dir);
    config.static_seeds.clear();
    config.dns_seeds.clear();
    return config;
}

// A chain state in `dir` holding the fixture's blocks 1 to its height; throws when one is refused.
inline std::unique_ptr<node::ChainState> ChainStateHolding(const test::ChainFixture& fixture,
                                                           const std::filesystem::path& dir) {
    auto chain = std::make_unique<node::ChainState>((dir / "blocks.dat").string(), (dir / "utxo.dat").string());
    std::string error;
    if (!chain->Initialize(&error)) throw std::runtime_error("chain init failed: " + error);
    for (uint32_t h = 1; h <= fixture.Height(); ++h) {
        bool connected = false;
        if (!chain->ProcessBlock(fixture.Blocks()[h], &error, &connected) || !connected)
            throw std::runtime_error("block " + std::to_string(h) + " refused: " + error);
    }
    return chain;
}

// The HTTP server's settings for a benchmark: loopback on a port the kernel picks, Basic
// authentication with `user` and `password`, the daemon's body and I/O limits.
inline rpc::HttpServerConfig LoopbackHttpConfig(std::string_view user, std::string_view password) {
    rpc::HttpServerConfig config;
    config.bind_address = "127.0.0.1";
    config.port = 0;
    config.rpc_user = user;
    config.rpc_password = password;
    config.require_auth = true;
    config.allowed_clients = {"127.0.0.1", "::1"};
    config.max_body_bytes = 2'097'152;
    config.io_timeout_ms = 5'000;
    return config;
}

// An HTTP server on LoopbackHttpConfig that hands every request to `server`, started.
inline std::unique_ptr<rpc::HttpServer> StartLoopbackHttp(rpc::RpcServer& server, std::string_view user,
                                                          std::string_view password) {
    auto http = std::make_unique<rpc::HttpServer>(
        LoopbackHttpConfig(user, password), [&server](const nlohmann::json& request) { return server.Dispatch(request); });
    http->Start();
    return http;
}

}  // namespace brivane::bench

#endif  // BRIVANE_BENCH_BENCH_SUPPORT_H
