// Connecting a regtest chain through the chain state: blocks/s and time per connected block as
// the coin set grows, with the share spent rewriting the coin snapshot.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "config/current_network.h"
#include "node/chain_state.h"
#include "storage/utxo_snapshot.h"
// Shares the block builder of the chain processing tests (test/ is on the include path).
#include "node/chain_processing_util.h"

namespace {

using Clock = std::chrono::steady_clock;

double g_snapshot_seconds = 0;

// The real writer, timed.
bool TimedWriter(const brivane::consensus::UTXOSet& set, const std::string& path) {
    const auto start = Clock::now();
    const bool ok = brivane::storage::SaveUTXOSnapshot(set, path);
    g_snapshot_seconds += std::chrono::duration<double>(Clock::now() - start).count();
    return ok;
}

// Coinbase-only blocks with `outputs` outputs each, so the coin set grows by that much per block.
std::vector<brivane::primitives::CBlock> MineChain(uint32_t count, uint32_t outputs) {
    using namespace brivane;
    const auto& params = consensus::GetChainParameters(config::NetworkId::regtest);
    std::vector<primitives::CBlock> blocks;
    primitives::Hash256 prev = params.genesis_hash;
    uint64_t prev_time = params.genesis_block.time;
    for (uint32_t height = 1; height <= count; ++height) {
        primitives::CBlock block = test::BlockOn(prev, prev_time, height, /*tag=*/0, outputs);
        prev = block.GetHash();
        prev_time = block.time;
        blocks.push_back(std::move(block));
    }
    return blocks;
}

void BM_ConnectChain(benchmark::State& state) {
    using namespace brivane;
    config::SelectNetwork(config::NetworkId::regtest);
    const auto count = static_cast<uint32_t>(state.range(0));
    constexpr uint32_t kOutputs = 16;
    constexpr uint32_t kWindow = 100;
    const auto blocks = MineChain(count, kOutputs);
    const auto dir = std::filesystem::temp_directory_path() / ("brivo_chain_bench_" + std::to_string(std::random_device{}()));

    for (auto _ : state) {
        std::filesystem::remove_all(dir);
        node::ChainState chain((dir / "blocks.dat").string(), (dir / "utxo.dat").string());
        chain.SetUTXOSnapshotWriter(&TimedWriter);
        std::string error;
        if (!chain.Initialize(&error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        g_snapshot_seconds = 0;
        const auto start = Clock::now();
        auto window_start = start;
        double window_snapshot = 0;
        for (uint32_t i = 0; i < count; ++i) {
            if (!chain.ProcessBlock(blocks[i], &error)) {
                state.SkipWithError(error.c_str());
                return;
            }
            if ((i + 1) % kWindow == 0) {
                const auto now = Clock::now();
                const double window = std::chrono::duration<double>(now - window_start).count();
                std::fprintf(stderr,
                             "blocks %5u-%5u  coins %6llu  %.2f ms/block  (coin snapshot %.2f ms/block)\n",
                             i + 2 - kWindow, i + 1, static_cast<unsigned long long>(chain.GetUTXOCount()),
                             window * 1000.0 / kWindow, (g_snapshot_seconds - window_snapshot) * 1000.0 / kWindow);
                window_start = now;
                window_snapshot = g_snapshot_seconds;
            }
        }
        const double total = std::chrono::duration<double>(Clock::now() - start).count();
        state.counters["blocks_per_s"] = count / total;
        state.counters["ms_per_block"] = total * 1000.0 / count;
        state.counters["coin_snapshot_share"] = g_snapshot_seconds / total;
        state.counters["final_coins"] = static_cast<double>(chain.GetUTXOCount());
    }
    std::filesystem::remove_all(dir);
    config::SelectNetwork(config::NetworkId::mainnet);
}
BENCHMARK(BM_ConnectChain)->Arg(600)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
