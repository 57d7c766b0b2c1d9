// Block synchronisation over the encrypted transport on loopback: blocks per second a fresh node
// downloads and connects from a peer, beside connecting the same blocks with ProcessBlock alone
// in the same run. The ratio of the two is what synchronisation adds over block processing.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "config/current_network.h"
#include "net/peer_manager.h"
#include "node/block_sync.h"
#include "node/chain_state.h"
// Shares the block builder of the chain processing tests (test/ is on the include path).
#include "node/chain_processing_util.h"

namespace brivane::net {
// The kernel-chosen port of a listening manager.
struct PeerManagerTestAccess {
    // Call this after Start() has succeeded, as BM_SyncFromPeer does: the kernel assigns a port
    // only when the socket is bound.
    static uint16_t ListenPort(PeerManager& manager) { return manager.listener_.GetSocket().GetLocalPort(); }
};
}  // namespace brivane::net

namespace {

using namespace brivane;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kBlocks = 400;

// The chain is mined once, on the first call, and both benchmarks then share it, so they process
// identical blocks whichever runs first. The first call also selects regtest, so each benchmark
// calls this before it creates a ChainState.
const std::vector<primitives::CBlock>& Blocks() {
    static const std::vector<primitives::CBlock> blocks = [] {
        config::SelectNetwork(config::NetworkId::regtest);
        return bench::MineRegtestChain(kBlocks, /*tag=*/0);
    }();
    return blocks;
}


config::NetworkConfig Loopback(const std::filesystem::path& dir) { return bench::LoopbackNetworkConfig(0, 0, dir.string()); }

// The baseline for BM_SyncFromPeer: the same blocks go straight into a fresh chain, with no
// network. The clock starts after Initialize and stops after the last block, which leaves folder
// setup and removal out of the figure.
void BM_ProcessBlockOnly(benchmark::State& state) {
    const auto& blocks = Blocks();
    for (auto _ : state) {
        const auto dir = bench::FreshDir("brivo_sync_bench_process_");
        node::ChainState chain((dir / "blocks.dat").string(), (dir / "utxo.dat").string());
        std::string error;
        if (!chain.Initialize(&error)) throw std::runtime_error(error);
        const auto start = Clock::now();
        for (const auto& block : blocks) {
            if (!chain.ProcessBlock(block, &error)) throw std::runtime_error(error);
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        std::filesystem::remove_all(dir);
    }
    // kIsRate divides the total by the measured time, here the manual one: 400 blocks in 2 s would
    // show as 200.
    state.counters["blocks_per_s"] =
        benchmark::Counter(static_cast<double>(blocks.size()) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}

// The source node gets the whole chain before it starts listening, so a follower finds every block
// available when it connects. Each pass then syncs a new, empty follower from that one source, and
// only the span from Connect to the last connected block is timed.
void BM_SyncFromPeer(benchmark::State& state) {
    const auto& blocks = Blocks();
    const auto source_dir = bench::FreshDir("brivo_sync_bench_source_");
    node::ChainState source((source_dir / "blocks.dat").string(), (source_dir / "utxo.dat").string());
    std::string error;
    if (!source.Initialize(&error)) throw std::runtime_error(error);
    for (const auto& block : blocks) {
        if (!source.ProcessBlock(block, &error)) throw std::runtime_error(error);
    }
    net::PeerManager source_peers(Loopback(source_dir / "p2p"));
    node::BlockSyncManager source_sync(source, &source_peers);
    // On both nodes the sync manager starts before a connection can exist: here before the source
    // listens, below before the follower dials.
    source_sync.Start();
    if (!source_peers.Start()) throw std::runtime_error("source peer manager did not start");
    const uint16_t port = net::PeerManagerTestAccess::ListenPort(source_peers);

    for (auto _ : state) {
        const auto dir = bench::FreshDir("brivo_sync_bench_follower_");
        {
            // The inner scope destroys the sync manager, then the peer manager, then the chain,
            // before the folder holding their files is removed. The declaration order matters,
            // since the sync manager is given both of the others.
            node::ChainState chain((dir / "blocks.dat").string(), (dir / "utxo.dat").string());
            if (!chain.Initialize(&error)) throw std::runtime_error(error);
            net::PeerManager peers(Loopback(dir / "p2p"));
            node::BlockSyncManager sync(chain, &peers);
            sync.Start();
            // Started before Connect, so setting up the connection counts as part of the
            // synchronisation time.
            const auto start = Clock::now();
            if (!peers.Connect("127.0.0.1", port, &error, false)) throw std::runtime_error("connect: " + error);
            // Genesis has height 0, so the follower is done at height 400, the number of blocks.
            // Polling every millisecond adds about that much at most to the result, little against
            // a whole sync, and a stalled sync ends in an exception after five minutes instead of
            // hanging.
            while (chain.GetHeight() < blocks.size()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                if (Clock::now() - start > std::chrono::minutes(5)) throw std::runtime_error("sync did not finish");
            }
            state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
            sync.Stop();
            peers.Stop();
        }
        std::filesystem::remove_all(dir);
    }
    state.counters["blocks_per_s"] =
        benchmark::Counter(static_cast<double>(blocks.size()) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
    // The source outlives every pass and is stopped in the same order as a follower, sync manager
    // first and then its peers.
    source_sync.Stop();
    source_peers.Stop();
    std::filesystem::remove_all(source_dir);
}

}  // namespace

// Manual time makes the reported figure the one given to SetIterationTime, and a single iteration
// keeps the library from repeating a run over the whole chain.
BENCHMARK(BM_ProcessBlockOnly)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SyncFromPeer)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
