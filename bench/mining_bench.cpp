// The internal miner on regtest: blocks per second of "generatetoaddress" (through the
// dispatcher, in process) as the chain grows to 2,000 blocks, beside ProcessBlock alone on the
// very same blocks, and the miner's own steps timed one by one to show where the difference
// goes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/current_network.h"
#include "consensus/pow.h"
#include "crypto/address.h"
#include "node/chain_state.h"
#include "rpc/mining/block_template.h"
#include "rpc/rpc_server.h"

namespace {

using Clock = std::chrono::steady_clock;

// The double-based duration counts in seconds and keeps the fraction, so 1,500 microseconds comes
// back as 0.0015.
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct TempChain {
    // Members are initialised in declaration order, so dir has to stay above chain, whose two file
    // paths are built from it. The random suffix gives each instance a folder of its own.
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("brivo_mining_bench_" + std::to_string(std::random_device{}()));
    brivane::node::ChainState chain{(dir / "blocks.dat").string(), (dir / "utxo.dat").string()};
    TempChain() {
        std::string error;
        if (!chain.Initialize(&error)) throw std::runtime_error(error);
    }
    ~TempChain() { std::filesystem::remove_all(dir); }
    // A copy would share dir, and whichever object was destroyed first would delete the other's
    // files.
    TempChain(const TempChain&) = delete;
    TempChain& operator=(const TempChain&) = delete;
};

void BM_GenerateVersusProcessBlock(benchmark::State& state) {
    using namespace brivane;
    // Has to come before the address is encoded, since the prefix is read from the current
    // network's configuration.
    config::SelectNetwork(config::NetworkId::regtest);
    const auto count = static_cast<uint32_t>(state.range(0));
    // The chain length should be a multiple of this: generation proceeds in whole windows, so a
    // count of 2,100 would mine 2,250 blocks while only the first 2,100 are copied and replayed.
    constexpr uint32_t kWindow = 250;
    crypto::Destination payout;
    payout.commitment.bytes.fill(0x42);
    const std::string address = crypto::EncodeAddress(payout, config::CurrentNetworkConfig().hrp);

    for (auto _ : state) {
        // 1. generatetoaddress in windows of kWindow blocks.
        std::vector<primitives::CBlock> blocks;
        double generate_seconds = 0;
        double template_seconds = 0, fill_seconds = 0, search_seconds = 0;
        {
            // This scope destroys the server, then the chain it refers to, before the replay
            // starts. The copied blocks live outside it.
            TempChain mined;
            rpc::RpcServer server(nullptr, false, mined.chain, nullptr, nullptr, nullptr, nullptr, false, std::string(),
                                  true, false, uint64_t{300} << 20);
            for (uint32_t done = 0; done < count; done += kWindow) {
                const nlohmann::json request = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "generatetoaddress"},
                                                {"params", {kWindow, address}}};
                // The request is built before the clock starts, so the window covers the
                // dispatcher call alone. A window of 0.5 s prints as 500 blocks/s and 2.000
                // ms/block.
                const auto start = Clock::now();
                const nlohmann::json reply = server.Dispatch(request);
                const double window = Seconds(Clock::now() - start);
                generate_seconds += window;
                if (!reply.contains("result")) {
                    state.SkipWithError(reply.dump().c_str());
                    return;
                }
                std::fprintf(stderr, "generate  blocks %5u-%5u  %8.1f blocks/s  %.3f ms/block\n", done + 1,
                             done + kWindow, kWindow / window, window * 1000.0 / kWindow);
            }
            // The miner's steps on its own, on the grown chain (a block of each, not submitted).
            constexpr int kSteps = 200;
            // No block is submitted here, so the tip stays put and all 200 rounds build on the
            // same parent.
            for (int i = 0; i < kSteps; ++i) {
                rpc::BlockTemplate tmpl;
                auto t0 = Clock::now();
                rpc::CreateBlockTemplate(mined.chain, payout, &tmpl, nullptr);
                auto t1 = Clock::now();
                // No transaction was ever sent to this server, so this times the fill step with
                // nothing waiting in the pool.
                server.FillBlockFromMempool(&tmpl.block, tmpl.height);
                auto t2 = Clock::now();
                while (!consensus::HashMeetsTarget(tmpl.block.GetHash(), tmpl.target)) ++tmpl.block.nonce;
                auto t3 = Clock::now();
                template_seconds += Seconds(t1 - t0);
                fill_seconds += Seconds(t2 - t1);
                search_seconds += Seconds(t3 - t2);
            }
            // The sums become mean seconds per block here and milliseconds in the counters.
            template_seconds /= kSteps;
            fill_seconds /= kSteps;
            search_seconds /= kSteps;
            // Height 0 is skipped because a fresh chain state starts with the genesis block.
            // Height h lands at index h - 1, which keeps parents ahead of children for the replay.
            for (uint64_t h = 1; h <= count; ++h) {
                primitives::CBlock block;
                std::string error;
                mined.chain.GetBlock(mined.chain.GetBlockIndexAtHeight(h), &block, &error);
                blocks.push_back(std::move(block));
            }
        }

        // 2. ProcessBlock alone on the same blocks, into a fresh chain state.
        double process_seconds = 0;
        {
            TempChain replay;
            auto window_start = Clock::now();
            for (uint32_t i = 0; i < count; ++i) {
                std::string error;
                const auto start = Clock::now();
                if (!replay.chain.ProcessBlock(blocks[i], &error)) {
                    state.SkipWithError(error.c_str());
                    return;
                }
                // Sums the ProcessBlock calls alone, whereas the window printed below also
                // includes the loop around them.
                process_seconds += Seconds(Clock::now() - start);
                if ((i + 1) % kWindow == 0) {
                    const double window = Seconds(Clock::now() - window_start);
                    // At i = 249 this prints 1-250, at i = 499 it prints 251-500.
                    std::fprintf(stderr, "process   blocks %5u-%5u  %8.1f blocks/s  %.3f ms/block\n",
                                 i + 2 - kWindow, i + 1, kWindow / window, window * 1000.0 / kWindow);
                    // Restarted after the print, so its cost falls in no window.
                    window_start = Clock::now();
                }
            }
        }
        state.counters["generate_blocks_per_s"] = count / generate_seconds;
        state.counters["process_blocks_per_s"] = count / process_seconds;
        state.counters["generate_over_process_time"] = generate_seconds / process_seconds;
        // The three step times are sampled at the final height, while process_ms is an average
        // over the whole growth of the chain.
        state.counters["template_ms"] = template_seconds * 1000.0;
        state.counters["fill_ms"] = fill_seconds * 1000.0;
        state.counters["search_ms"] = search_seconds * 1000.0;
        state.counters["process_ms"] = process_seconds * 1000.0 / count;
    }
    // The network selection outlives this function, so it is set once all passes are done.
    config::SelectNetwork(config::NetworkId::mainnet);
}
// One iteration is a complete run of eight windows on new chains. The reported time spans both
// halves and the step sampling, so the counters carry the comparison.
BENCHMARK(BM_GenerateVersusProcessBlock)->Arg(2000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
