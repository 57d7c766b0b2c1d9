// A follower whose honest peer is 50 ms away (each way, through a relay that holds every byte
// back that long) follows blocks that peer finds every few seconds, next to peers close by that
// announce every block first (INV, then its header when asked) and answer each request for it
// late: undisturbed; with one peer answering 28 s later, just inside the 30 s stall limit; with
// three such peers, which are each other's second choice unless speed decides; and with one peer
// answering just after the lowest slow-answer deadline (2.3 s). Reports each case's mean and worst
// lag behind the block's finding beside the undisturbed one, the ratio of the means, and how
// many times per block the late peers were asked (each request draws one more copy of the block).
// Then a follower 100 blocks behind catches up, once from the honest peer alone and once with the
// 2.3 s peer beside it: both times and their ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "config/current_network.h"
#include "follow_support.h"
#include "hostile_peers.h"
#include "net/message.h"
#include "node/block_sync.h"

namespace {

using namespace brivane;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Scaled down from a block every 10 s: the late answers are what matter, and they are not scaled.
constexpr uint32_t kFollowed = 6;
constexpr uint32_t kCatchUp = 100;
constexpr auto kMiningInterval = 5s;
constexpr auto kOneWayDelay = 50ms;
constexpr auto kLateAnswer = 28s;
constexpr auto kJustAfterDeadline = 2300ms;
constexpr uint32_t kInvBlock = static_cast<uint32_t>(net::InvType::Block);
// Each late peer connects from its own /24, as distinct hosts would.
constexpr const char* kLateSources[] = {"127.0.2.2", "127.0.3.2", "127.0.4.2"};

struct Lags {
    double mean_s = 0;
    double worst_s = 0;
    // Requests the late peers received, per block followed.
    double late_requests_per_block = 0;
};

// The late peers of one run: how many, and how late they answer.
struct Attack {
    std::size_t peers = 0;
    std::chrono::milliseconds delay{0};
};

std::vector<std::unique_ptr<bench::LatePeer>> ConnectLatePeers(bench::FollowNode& follower, const Attack& attack) {
    std::vector<std::unique_ptr<bench::LatePeer>> late;
    for (std::size_t i = 0; i < attack.peers; ++i) {
        late.push_back(std::make_unique<bench::LatePeer>(
            kLateSources[i], net::PeerManagerTestAccess::ListenPort(follower.peers), attack.delay));
    }
    return late;
}

void WaitForSessions(bench::FollowNode& source, bench::FollowNode& follower, std::size_t peers) {
    const auto settle = Clock::now() + 10s;
    while (follower.sync.GetPeerStats().size() < peers || source.sync.GetPeerStats().empty()) {
        if (Clock::now() > settle) throw std::runtime_error("no session");
        std::this_thread::sleep_for(1ms);
    }
}

// The honest peer finds a block every kMiningInterval and announces it (the late peers, when
// there are any, a moment before); the follower's lag behind each block's finding.
Lags Follow(const std::vector<primitives::CBlock>& blocks, const Attack& attack) {
    bench::FollowNode source("brivo_late_answer_bench_source_");
    bench::FollowNode follower("brivo_late_answer_bench_follower_");
    bench::DelayRelay relay(net::PeerManagerTestAccess::ListenPort(source.peers), kOneWayDelay);
    std::string error;
    if (!follower.peers.Connect("127.0.0.1", relay.Port(), &error, false)) throw std::runtime_error("connect: " + error);
    const std::vector<std::unique_ptr<bench::LatePeer>> late = ConnectLatePeers(follower, attack);
    WaitForSessions(source, follower, 1 + attack.peers);
    // The opening header exchange crosses the relay before the first block.
    std::this_thread::sleep_for(4 * kOneWayDelay);

    std::vector<Clock::time_point> found(blocks.size());
    std::vector<Clock::time_point> followed(blocks.size());
    std::size_t next_found = 0;
    std::size_t next_followed = 0;
    const auto start = Clock::now();
    // Every late answer may hold a block up to the stall limit and more.
    const auto deadline = start + blocks.size() * (kMiningInterval + 60s);
    while (next_followed < blocks.size()) {
        const auto now = Clock::now();
        if (now > deadline) throw std::runtime_error("the follower did not keep up at all");
        if (next_found < blocks.size() && now >= start + next_found * kMiningInterval) {
            for (const auto& peer : late) peer->Announce(blocks[next_found]);
            if (!source.chain.ProcessBlock(blocks[next_found], &error)) throw std::runtime_error(error);
            source.peers.BroadcastInv({net::InvItem{kInvBlock, blocks[next_found].GetHash()}});
            found[next_found++] = now;
        }
        while (next_followed < next_found && follower.chain.GetHeight() >= next_followed + 1) {
            followed[next_followed++] = now;
        }
        std::this_thread::sleep_for(1ms);
    }
    std::vector<double> lags;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        lags.push_back(std::chrono::duration<double>(followed[i] - found[i]).count());
    }
    uint64_t late_requests = 0;
    for (const auto& peer : late) late_requests += peer->Requests();
    return Lags{std::accumulate(lags.begin(), lags.end(), 0.0) / static_cast<double>(lags.size()),
                *std::max_element(lags.begin(), lags.end()),
                static_cast<double>(late_requests) / static_cast<double>(blocks.size())};
}

// Seconds a follower `blocks.size()` blocks behind takes to reach the honest peer's tip, with
// the late peers beside it (which have every block too and announce the tip first).
double CatchUp(const std::vector<primitives::CBlock>& blocks, const Attack& attack) {
    bench::FollowNode source("brivo_late_answer_bench_source_");
    bench::FollowNode follower("brivo_late_answer_bench_follower_");
    std::string error;
    for (const primitives::CBlock& block : blocks) {
        if (!source.chain.ProcessBlock(block, &error)) throw std::runtime_error(error);
    }
    bench::DelayRelay relay(net::PeerManagerTestAccess::ListenPort(source.peers), kOneWayDelay);
    const std::vector<std::unique_ptr<bench::LatePeer>> late = ConnectLatePeers(follower, attack);
    for (const auto& peer : late) peer->AnnounceChain(blocks);
    const auto start = Clock::now();
    if (!follower.peers.Connect("127.0.0.1", relay.Port(), &error, false)) throw std::runtime_error("connect: " + error);
    const auto deadline = start + 600s;
    while (follower.chain.GetHeight() < blocks.size()) {
        if (Clock::now() > deadline) throw std::runtime_error("the follower did not catch up");
        std::this_thread::sleep_for(1ms);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_FollowWithLateAnsweringPeers(benchmark::State& state) {
    config::SelectNetwork(config::NetworkId::regtest);
    const std::vector<primitives::CBlock> blocks = bench::MineRegtestChain(kFollowed, /*tag=*/11);
    const std::vector<primitives::CBlock> behind = bench::MineRegtestChain(kCatchUp, /*tag=*/12);
    struct Case {
        const char* name;
        Attack attack;
    };
    const Case cases[] = {
        {"one_late", {1, std::chrono::duration_cast<std::chrono::milliseconds>(kLateAnswer)}},
        {"three_late", {3, std::chrono::duration_cast<std::chrono::milliseconds>(kLateAnswer)}},
        {"just_after_deadline", {1, kJustAfterDeadline}},
    };
    for (auto _ : state) {
        const Lags plain = Follow(blocks, Attack{});
        double total = plain.mean_s;
        state.counters["plain_mean_lag_ms"] = plain.mean_s * 1000;
        state.counters["plain_worst_lag_ms"] = plain.worst_s * 1000;
        for (const Case& c : cases) {
            const Lags lags = Follow(blocks, c.attack);
            total += lags.mean_s;
            const std::string name = c.name;
            state.counters[name + "_mean_lag_ms"] = lags.mean_s * 1000;
            state.counters[name + "_worst_lag_ms"] = lags.worst_s * 1000;
            state.counters[name + "_ratio"] = lags.mean_s / plain.mean_s;
            state.counters[name + "_late_requests_per_block"] = lags.late_requests_per_block;
        }
        const double alone = CatchUp(behind, Attack{});
        const double beside = CatchUp(behind, Attack{1, kJustAfterDeadline});
        state.counters["catch_up_alone_s"] = alone;
        state.counters["catch_up_beside_just_after_deadline_s"] = beside;
        state.counters["catch_up_ratio"] = beside / alone;
        state.SetIterationTime(total + alone + beside);
    }
}

}  // namespace

BENCHMARK(BM_FollowWithLateAnsweringPeers)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
