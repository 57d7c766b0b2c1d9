// A follower keeping up with an honest miner, real brivod processes on loopback: once
// undisturbed, and beside peers that each show the follower a full batch of 2,000 headers on its
// tip (with real proof of work), never serve their blocks, and come back with a fresh batch every
// kSessionLength: one such peer, three from one address, and three that take a new address
// (of ten) at every return. The miner finds a block every kSpacing; for each block the time until
// the follower holds it is measured. Scaled down five times from a block every 10 s and a
// reconnection every 60 s. Reports, for each run, the longest and the mean lag, the most blocks
// the follower was behind and the blocks it never reached, with the attacked runs' mean lag
// beside the undisturbed one.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "chosen_brivod.h"
#include "config/current_network.h"
#include "counting_peers.h"
#include "follower_watch.h"
#include "hostile_peers.h"
// Header branches whose blocks exist nowhere (test/ is on the include path).
#include "node/chain_processing_util.h"
// The end-to-end tests' process and RPC helpers (test/ is on the include path).
#include "daemon/brivod_process.h"
#include "daemon/e2e_util.h"

namespace {

using namespace brivane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::RpcNode;

constexpr uint64_t kBlocks = 24;
constexpr auto kSpacing = 2s;
constexpr auto kSessionLength = 12s;
// How long the follower may take for the last block; blocks still missing then count as
// reached at that moment (and are reported as unreached).
constexpr auto kCatchUpLimit = 120s;

uint64_t Height(const RpcNode& node) {
    const nlohmann::json reply =
        test::CallRpc(node.rpc_port(), node.CookieCredentials(), "getblockcount", nlohmann::json::array());
    return reply.is_object() && reply.contains("result") ? reply["result"].get<uint64_t>() : 0;
}

void MineOne(const RpcNode& node) {
    const nlohmann::json reply = test::CallRpc(node.rpc_port(), node.CookieCredentials(), "generatetoaddress",
                                               nlohmann::json::array({1, test::RegtestAddress(7)}));
    if (!reply.is_object() || !reply.contains("result")) throw std::runtime_error("generatetoaddress: " + reply.dump());
}

struct Lag {
    double longest_s = 0;
    double mean_s = 0;
    uint64_t most_behind = 0;
    uint64_t sessions = 0;
    uint64_t unreached = 0;
};

// Who withholds: how many peers at once, and whether each return comes from a fresh address.
struct Attack {
    std::size_t withholders = 0;
    bool rotate = false;
};

// The address of a withholder's `session`th session (counted over all of them): one host for
// all, or ten taken in turn, each in a /24 group of its own, none the miner's.
std::string WithholderSource(const Attack& attack, uint64_t session) {
    if (!attack.rotate) return "127.0.1.1";
    return "127.0." + std::to_string(10 + session % 10) + ".1";
}

Lag Follow(const Attack& attack) {
    RpcNode miner({"--disable-wallet", "--allow-generate"});
    RpcNode follower({"--disable-wallet", "--connect-peer", "127.0.0.1:" + std::to_string(miner.p2p_port())});
    MineOne(miner);
    if (!test::WaitUntil([&] { return Height(follower) == 1; }, 30s)) {
        throw std::runtime_error("the follower did not get the first block");
    }

    // Polls both heights: when each block reached the follower, and how far behind it was.
    std::vector<Clock::time_point> mined(kBlocks + 2);
    std::vector<Clock::time_point> reached(kBlocks + 2);
    std::atomic<uint64_t> mined_height{1};
    std::atomic<uint64_t> most_behind{0};
    std::atomic<bool> stop{false};
    std::mutex times_mutex;
    std::thread poller([&] {
        uint64_t seen = 1;
        while (!stop.load()) {
            const uint64_t height = Height(follower);
            const auto now = Clock::now();
            {
                std::lock_guard lock(times_mutex);
                for (; seen < height && seen <= kBlocks; ++seen) reached[seen + 1] = now;
            }
            const uint64_t top = mined_height.load();
            if (top > height) most_behind = std::max(most_behind.load(), top - height);
            std::this_thread::sleep_for(20ms);
        }
    });

    // Each withholder returns every kSessionLength; their sessions start a block apart.
    std::vector<std::unique_ptr<bench::Withholder>> withholders(attack.withholders);
    std::vector<Clock::time_point> session_start(attack.withholders);
    uint64_t sessions = 0;
    const auto start = Clock::now();
    for (uint64_t i = 0; i < kBlocks; ++i) {
        const auto due = start + i * kSpacing;
        while (Clock::now() < due) std::this_thread::sleep_for(10ms);
        for (std::size_t k = 0; k < withholders.size(); ++k) {
            if (i < k || (withholders[k] && Clock::now() - session_start[k] < kSessionLength)) continue;
            withholders[k].reset();
            // A session refused (its address banned, or throttled) is tried again at the next block.
            try {
                withholders[k] = std::make_unique<bench::Withholder>(WithholderSource(attack, sessions),
                                                              follower.p2p_port(), static_cast<uint32_t>(sessions + 1));
                ++sessions;
            } catch (const std::runtime_error&) {
                withholders[k].reset();
            }
            session_start[k] = Clock::now();
        }
        MineOne(miner);
        {
            std::lock_guard lock(times_mutex);
            mined[i + 2] = Clock::now();
        }
        mined_height = i + 2;
    }
    (void)test::WaitUntil([&] { return Height(follower) == kBlocks + 1; }, kCatchUpLimit);
    stop = true;
    poller.join();
    const auto end = Clock::now();
    withholders.clear();
    if (miner.Stop() != 0 || follower.Stop() != 0) throw std::runtime_error("a node did not stop cleanly");

    Lag lag;
    double total = 0;
    for (uint64_t height = 2; height <= kBlocks + 1; ++height) {
        // A block the follower never reached counts as reached when the run gave up.
        if (reached[height] == Clock::time_point{}) {
            reached[height] = end;
            ++lag.unreached;
        }
        const double seconds = std::max(0.0, std::chrono::duration<double>(reached[height] - mined[height]).count());
        lag.longest_s = std::max(lag.longest_s, seconds);
        total += seconds;
    }
    lag.mean_s = total / kBlocks;
    lag.most_behind = most_behind.load();
    lag.sessions = sessions;
    return lag;
}

void BM_FollowBesideWithheldHeaders(benchmark::State& state) {
    struct Run {
        const char* name;
        Attack attack;
    };
    constexpr Run kRuns[] = {
        {"none", {0, false}}, {"one", {1, false}}, {"three", {3, false}}, {"three_rotating", {3, true}}};
    for (auto _ : state) {
        double plain_mean = 0;
        double longest = 0;
        for (const Run& run : kRuns) {
            const Lag lag = Follow(run.attack);
            const std::string name = run.name;
            if (run.attack.withholders == 0) plain_mean = lag.mean_s;
            longest = std::max(longest, lag.longest_s);
            state.counters[name + "_longest_s"] = lag.longest_s;
            state.counters[name + "_mean_s"] = lag.mean_s;
            state.counters[name + "_most_behind"] = static_cast<double>(lag.most_behind);
            state.counters[name + "_unreached"] = static_cast<double>(lag.unreached);
            if (run.attack.withholders != 0) {
                state.counters[name + "_sessions"] = static_cast<double>(lag.sessions);
                state.counters[name + "_mean_over_none_s"] = lag.mean_s - plain_mean;
            }
        }
        state.SetIterationTime(longest);
    }
}

}  // namespace

BENCHMARK(BM_FollowBesideWithheldHeaders)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The header-store freeze: a follower F (BRIVO_BENCH_BRIVOD, or this tree's brivod) follows an
// honest miner M (F dials it). Once F holds M's first block, five peers fill F's header store
// (kMaxStoredHeaders entries) with branches of more work than F's tip, forking at it, and never
// serve a block; in one case a sixth session, which never sends a header, names the five branch
// tips by INV every kTipsEvery. M then finds kFreezeBlocks blocks kSpacing apart. Reported: the
// seconds from M's first new block to F holding it ("first_s"), the mean lag per block, the
// blocks F never reached within kFreezeLimit, and whether the fillers were still connected.
//
//   brivo_bench --benchmark_filter=BM_StoreFreeze
namespace {

constexpr std::size_t kFillers = 5;
constexpr std::size_t kStoreEntries = 8192;
constexpr uint32_t kFreezeBlocks = 5;
constexpr auto kTipsEvery = 5s;
constexpr auto kFreezeLimit = 180s;

struct FreezeOutcome {
    double first_s = 0;
    double mean_s = 0;
    uint64_t unreached = 0;
    uint64_t fillers_left = 0;
};

FreezeOutcome FollowThroughFullStore(bool with_tips_shower) {
    const std::vector<primitives::CBlock> blocks = bench::MineRegtestChain(1 + kFreezeBlocks, /*tag=*/35);
    RpcNode miner({"--disable-wallet", "--rpc-submit-rate", "0"});
    bench::ChosenNode follower({"--disable-wallet"});
    (void)follower.Call("addnode", {{"address", "127.0.0.1:" + std::to_string(miner.p2p_port())}});
    bench::Submit(miner, blocks[0]);
    if (!test::WaitUntil([&] { return follower.Height() == 1; }, 30s)) {
        throw std::runtime_error("the follower did not get the first block");
    }
    std::vector<std::unique_ptr<bench::BranchShower>> fillers;
    std::vector<primitives::Hash256> tips;
    std::size_t left = kStoreEntries;
    for (std::size_t k = 0; k < kFillers; ++k) {
        const std::size_t size = left / (kFillers - k);
        left -= size;
        std::vector<primitives::CBlockHeader> branch = test::HeaderBranch(blocks[0], size, static_cast<uint32_t>(40 + k));
        tips.push_back(branch.back().GetHash());
        fillers.push_back(std::make_unique<bench::BranchShower>("127.0." + std::to_string(k + 1) + ".1",
                                                                follower.p2p_port(), std::move(branch)));
    }
    if (!test::WaitUntil([&] {
            return std::all_of(fillers.begin(), fillers.end(), [](const auto& filler) { return filler->Shown(); });
        }, 30s)) {
        throw std::runtime_error("the follower did not ask every filler for headers");
    }
    std::unique_ptr<bench::InvShower> shower;
    if (with_tips_shower) shower = std::make_unique<bench::InvShower>("127.0.9.1", follower.p2p_port(), tips, kTipsEvery);
    // The store is full and the branches are taken before the honest blocks come.
    std::this_thread::sleep_for(1s);

    std::vector<Clock::time_point> mined(kFreezeBlocks);
    std::vector<Clock::time_point> held(kFreezeBlocks);
    std::size_t next_held = 0;
    const auto note_held = [&] {
        const uint64_t height = follower.Height();
        const auto now = Clock::now();
        for (; next_held + 2 <= height && next_held < kFreezeBlocks; ++next_held) held[next_held] = now;
    };
    const auto start = Clock::now();
    for (uint32_t i = 0; i < kFreezeBlocks; ++i) {
        while (Clock::now() < start + i * kSpacing) {
            note_held();
            std::this_thread::sleep_for(5ms);
        }
        bench::Submit(miner, blocks[i + 1]);
        mined[i] = Clock::now();
    }
    while (next_held < kFreezeBlocks && Clock::now() - start < kFreezeLimit) {
        note_held();
        std::this_thread::sleep_for(20ms);
    }
    const auto end = Clock::now();
    FreezeOutcome outcome;
    double total = 0;
    for (std::size_t i = 0; i < kFreezeBlocks; ++i) {
        if (i >= next_held) {
            held[i] = end;
            ++outcome.unreached;
        }
        total += std::chrono::duration<double>(held[i] - mined[i]).count();
    }
    outcome.first_s = std::chrono::duration<double>(held[0] - mined[0]).count();
    outcome.mean_s = total / kFreezeBlocks;
    for (const auto& filler : fillers) outcome.fillers_left += filler->Ended() ? 0U : 1U;
    follower.KeepLog(with_tips_shower ? "store_freeze_with_tips_shower" : "store_freeze_without");
    shower.reset();
    fillers.clear();
    if (miner.Stop() != 0 || !follower.Stop()) throw std::runtime_error("a node did not stop cleanly");
    return outcome;
}

void BM_StoreFreeze(benchmark::State& state, bool with_tips_shower) {
    config::SelectNetwork(config::NetworkId::regtest);
    state.SetLabel(bench::ChosenBrivod());
    for (auto _ : state) {
        const FreezeOutcome outcome = FollowThroughFullStore(with_tips_shower);
        state.counters["first_s"] = outcome.first_s;
        state.counters["mean_s"] = outcome.mean_s;
        state.counters["unreached"] = static_cast<double>(outcome.unreached);
        state.counters["fillers_left"] = static_cast<double>(outcome.fillers_left);
        state.SetIterationTime(std::max(outcome.mean_s, 1e-3));
    }
}

}  // namespace

BENCHMARK_CAPTURE(BM_StoreFreeze, without_inv_session, false)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_StoreFreeze, with_inv_session, true)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
