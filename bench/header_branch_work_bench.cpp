// The work one HEADERS message costs under the sync mutex while many peers each back a branch
// that cannot beat the active tip: a chain of 1,100 blocks, a 1,000-header branch on genesis
// that every peer sent, and then each peer in turn adding one header to a branch of its own, as
// a peer looping INV, GETHEADERS and a one-header answer would. Reports the mean and the
// longest time one message held the manager, for 8 and for 64 such peers.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "config/current_network.h"
#include "net/peer_manager.h"
#include "net/peer_session_clock.h"
#include "node/block_sync.h"
#include "node/chain_state.h"
// Shares the block and header builders of the chain processing tests (test/ is on the path).
#include "node/chain_processing_util.h"

namespace brivane::node {
// Feeds HEADERS to the manager as the receive loop of a peer that owes an answer would.
struct HeaderWorkBenchAccess {
    static void AddPeer(BlockSyncManager& sync, uint64_t id) {
        std::lock_guard lock(sync.sync_mutex);
        sync.peer_states[id].id = id;
    }
    static void Headers(BlockSyncManager& sync, uint64_t id, const std::vector<primitives::CBlockHeader>& headers) {
        {
            std::lock_guard lock(sync.sync_mutex);
            sync.peer_states.at(id).header.header_requests.Add(net::SteadyClockNanos() +
                                                        BlockSyncManager::kHeadersTimeoutNanos);
        }
        sync.header_sync.HandleHeaders(net::PeerManager::PeerInfo{id, true, "127.0.0.1"}, nullptr, headers);
    }
    static std::size_t Stored(BlockSyncManager& sync) {
        std::lock_guard lock(sync.sync_mutex);
        return sync.header_sync.StoredCountLocked();
    }
};
}  // namespace brivane::node

namespace {

using namespace brivane;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kChainHeight = 1100;
constexpr std::size_t kSharedBranch = 1000;
// Messages measured per run, spread evenly over the peers.
constexpr std::size_t kMessages = 256;

void BM_HeaderWorkWithLowWorkBranches(benchmark::State& state) {
    config::SelectNetwork(config::NetworkId::regtest);
    const auto peers = static_cast<uint64_t>(state.range(0));
    const std::size_t per_peer = kMessages / peers;
    const std::filesystem::path dir = bench::FreshDir("brivo_header_work_bench_");
    {
        node::ChainState chain((dir / "blocks.dat").string(), (dir / "utxo.dat").string());
        std::string error;
        if (!chain.Initialize(&error)) throw std::runtime_error(error);
        const std::vector<primitives::CBlock> blocks = bench::MineRegtestChain(kChainHeight, /*tag=*/3);
        for (const primitives::CBlock& block : blocks) {
            if (!chain.ProcessBlock(block, &error)) throw std::runtime_error(error);
        }
        primitives::CBlock genesis;
        if (!chain.GetBlock(chain.GetBlockIndexAtHeight(0), &genesis, &error)) throw std::runtime_error(error);
        const std::vector<primitives::CBlockHeader> shared = test::HeaderBranch(genesis, kSharedBranch, 1);
        std::vector<std::vector<primitives::CBlockHeader>> own;
        for (uint64_t peer = 1; peer <= peers; ++peer) {
            own.push_back(test::HeaderBranch(shared.back(), per_peer, static_cast<uint32_t>(100 + peer)));
        }

        node::BlockSyncManager sync(chain, nullptr);
        sync.Start();
        for (uint64_t peer = 1; peer <= peers; ++peer) {
            node::HeaderWorkBenchAccess::AddPeer(sync, peer);
            node::HeaderWorkBenchAccess::Headers(sync, peer, shared);
        }
        double longest_ms = 0;
        std::size_t sent = 0;
        for (auto _ : state) {
            const uint64_t peer = 1 + sent % peers;
            const std::size_t index = sent / peers;
            const auto start = Clock::now();
            node::HeaderWorkBenchAccess::Headers(sync, peer, {own[peer - 1][index]});
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            state.SetIterationTime(seconds);
            longest_ms = std::max(longest_ms, seconds * 1000);
            ++sent;
        }
        if (node::HeaderWorkBenchAccess::Stored(sync) != kSharedBranch + sent) {
            throw std::runtime_error("a header was not stored");
        }
        state.counters["peers"] = static_cast<double>(peers);
        state.counters["longest_ms"] = longest_ms;
        sync.Stop();
    }
    std::filesystem::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_HeaderWorkWithLowWorkBranches)
    ->Arg(8)
    ->Arg(64)
    ->Iterations(kMessages)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
