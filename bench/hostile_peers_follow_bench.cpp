// A follower keeping up with an honest miner beside hostile peers, with real brivod processes on
// loopback: the miner A finds a block every kSpacing (the benchmark hands it each block), the
// follower F reaches A through a relay that holds every byte back kOneWayDelay each way, and the
// hostile peers (the benchmark's own, hostile_peers.h) connect to F from addresses of their own:
//  - late peers, which learn each block before A has it, announce it to F first and answer F's
//    requests for it kLateAnswer later, just inside the stall limit;
//  - withholders, which show F a full batch of headers on its tip, serve none of the blocks, and
//    return with a fresh batch every kSessionLength, from one address or from a new one of ten;
//  - store fillers, which show F as many withheld headers as it keeps from one peer, and
//    return like the withholders.
// A late peer F cuts returns at the next block. For each block the time from A holding it
// to F holding it is measured; each case reports the mean and longest lag, the most blocks F
// was behind, the blocks it never reached, and the ratio of its mean lag to the undisturbed
// one. Scaled down five times from a block every 10 s and a return every 60 s; the late answer
// is not scaled.
//
// Then a follower 100 blocks behind catches up from A, once alone and once with a peer beside A
// that has every block, announces the tip first and answers each request kJustAfterDeadline
// later (just after the lowest slow-answer deadline): both times and their ratio.
//
// When BRIVO_BENCH_LOG_DIR names a folder, F's standard error of each case is kept there, each
// line stamped with the time it was seen, beside the moments A and F held each block.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "config/current_network.h"
#include "delay_relay.h"
#include "follower_watch.h"
#include "hostile_peers.h"
#include "util/hex.h"
// The end-to-end tests' process and RPC helpers (test/ is on the include path).
#include "daemon/brivod_process.h"
#include "daemon/e2e_util.h"

namespace {

using namespace brivane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::RpcNode;

constexpr uint32_t kBlocks = 15;
constexpr auto kSpacing = 2s;
constexpr auto kOneWayDelay = 50ms;
constexpr auto kLateAnswer = 28s;
constexpr auto kJustAfterDeadline = 2300ms;
constexpr auto kSessionLength = 12s;
constexpr std::size_t kFilledHeaders = 4096;
constexpr uint32_t kCatchUpBlocks = 100;
// How long F may take for the last block after it was found; blocks still missing then count as
// reached at that moment (and are reported as unreached).
constexpr auto kTailLimit = 60s;
constexpr auto kCatchUpLimit = 300s;

// The honest miner: submissions unthrottled, so a whole chain can be handed over at once.
std::unique_ptr<RpcNode> StartMiner() {
    return std::make_unique<RpcNode>(std::vector<std::string>{"--disable-wallet", "--rpc-submit-rate", "0"});
}

// The follower, with no peer of its own until ConnectToRelay.
std::unique_ptr<RpcNode> StartFollower() {
    return std::make_unique<RpcNode>(std::vector<std::string>{"--disable-wallet"});
}

void ConnectToRelay(const RpcNode& follower, const bench::DelayRelay& relay) {
    (void)bench::Call(follower, "addnode", {{"address", "127.0.0.1:" + std::to_string(relay.Port())}});
}

// Who attacks in one case.
struct Attack {
    std::size_t late = 0;         // late peers
    std::size_t withholders = 0;  // withholders returning every kSessionLength
    bool rotate = false;          // each withholder's return from a new address of ten
    std::size_t fillers = 0;      // store fillers, each from an address of its own
};

// Each hostile peer connects from a /24 of its own, as distinct hosts would, none A's (the
// relay's connection to A, and F's to the relay, come from 127.0.0.1).
std::string LateSource(std::size_t k) { return "127.0." + std::to_string(2 + k) + ".2"; }
std::string FillerSource(std::size_t k) { return "127.0." + std::to_string(30 + k) + ".1"; }
// The address of a withholder's `session`th session (counted over all of them): one host for
// all, or ten taken in turn.
std::string WithholderSource(const Attack& attack, uint64_t session) {
    if (!attack.rotate) return "127.0.1.1";
    return "127.0." + std::to_string(10 + session % 10) + ".1";
}

// The hostile peers of one case. A late peer that F cut returns at the next block; withholders
// and store fillers return every kSessionLength (or at the next block once F cut them), their
// first sessions a block apart. A session F refuses (its address banned, or throttled) is tried
// again at the next block.
class HostilePeers {
public:
    HostilePeers(const Attack& attack, uint16_t port)
        : attack_(attack), port_(port), late_(attack.late), withholders_(attack.withholders + attack.fillers),
          withholder_start_(withholders_.size()) {}

    // Before the block of `index` (0-based) is found; `known` is the chain so far, for a late
    // peer that returns.
    void Renew(uint32_t index, const std::vector<primitives::CBlock>& known) {
        for (std::size_t k = 0; k < late_.size(); ++k) {
            if (late_[k] && !late_[k]->Ended()) continue;
            if (late_[k]) late_requests_ += late_[k]->Requests();
            late_[k].reset();
            Connect(late_[k], [&] {
                auto peer = std::make_unique<bench::LatePeer>(LateSource(k), port_, kLateAnswer);
                peer->AnnounceChain(known);
                return peer;
            });
        }
        for (std::size_t k = 0; k < withholders_.size(); ++k) {
            const bool staying = withholders_[k] && !withholders_[k]->Ended() &&
                                 Clock::now() - withholder_start_[k] < kSessionLength;
            if (index < k || staying) continue;
            withholders_[k].reset();
            withholder_start_[k] = Clock::now();
            // Withholders first, then the store fillers.
            const bool filler = k >= attack_.withholders;
            const std::string source =
                filler ? FillerSource(k - attack_.withholders) : WithholderSource(attack_, sessions_);
            const std::size_t headers = filler ? kFilledHeaders : bench::Withholder::kBatch;
            const auto tag = static_cast<uint32_t>(sessions_ + 1);
            Connect(withholders_[k], [&] { return std::make_unique<bench::Withholder>(source, port_, tag, headers); });
        }
    }

    // Late peers learn the block before A finds it.
    void Announce(const primitives::CBlock& block) {
        for (const auto& peer : late_) {
            if (peer) peer->Announce(block);
        }
    }

    // Block requests the late peers received, over all their sessions.
    uint64_t LateRequests() const {
        uint64_t requests = late_requests_;
        for (const auto& peer : late_) {
            if (peer) requests += peer->Requests();
        }
        return requests;
    }
    uint64_t Sessions() const { return sessions_; }

private:
    template <typename Peer, typename Make>
    void Connect(std::unique_ptr<Peer>& slot, Make make) {
        try {
            slot = make();
            ++sessions_;
        } catch (const std::runtime_error&) {
            slot.reset();
        }
    }

    Attack attack_;
    uint16_t port_;
    std::vector<std::unique_ptr<bench::LatePeer>> late_;
    std::vector<std::unique_ptr<bench::Withholder>> withholders_;
    std::vector<Clock::time_point> withholder_start_;
    uint64_t sessions_ = 0;
    uint64_t late_requests_ = 0;
};

// One case's lag, and what its hostile peers did.
struct Outcome {
    bench::Lag lag;
    double late_requests_per_block = 0;
    uint64_t sessions = 0;
};

Outcome Follow(const Attack& attack, const std::string& name) {
    // Block 1 makes F synced before any attack; kBlocks follow.
    const std::vector<primitives::CBlock> blocks = bench::MineRegtestChain(kBlocks + 1, /*tag=*/21);
    const std::unique_ptr<RpcNode> miner = StartMiner();
    bench::DelayRelay relay(miner->p2p_port(), kOneWayDelay);
    const std::unique_ptr<RpcNode> follower = StartFollower();
    bench::FollowerLog log(*follower, name);
    ConnectToRelay(*follower, relay);
    bench::Submit(*miner, blocks[0]);
    if (!test::WaitUntil([&] { return bench::Height(*follower) == 1; }, 30s)) {
        throw std::runtime_error("the follower did not get the first block");
    }

    HostilePeers hostile(attack, follower->p2p_port());
    bench::HeightWatch watch(*follower, 1, log);
    const auto start = Clock::now();
    for (uint32_t i = 0; i < kBlocks; ++i) {
        const auto due = start + i * kSpacing;
        while (Clock::now() < due) std::this_thread::sleep_for(5ms);
        hostile.Renew(i, {blocks.begin(), blocks.begin() + i + 1});
        const primitives::CBlock& block = blocks[i + 1];
        hostile.Announce(block);
        bench::Submit(*miner, block);
        watch.Found(i + 2);
        log.Note("A holds " + std::to_string(i + 2) + " " + util::HexEncode(block.GetHash().span()));
    }
    (void)test::WaitUntil([&] { return watch.Reached(kBlocks + 1); }, kTailLimit);
    watch.Stop();
    const Outcome outcome{watch.Measure(Clock::now()), static_cast<double>(hostile.LateRequests()) / kBlocks,
                          hostile.Sessions()};
    if (miner->Stop() != 0 || follower->Stop() != 0) throw std::runtime_error("a node did not stop cleanly");
    return outcome;
}

// The undisturbed lag, measured once per run of the program: every attacked case is reported
// beside it.
const Outcome& Plain() {
    static const Outcome plain = Follow(Attack{}, "none");
    return plain;
}

void Report(benchmark::State& state, const Outcome& outcome, const Attack& attack) {
    const bench::Lag& lag = outcome.lag;
    state.counters["mean_s"] = lag.mean_s;
    state.counters["longest_s"] = lag.longest_s;
    state.counters["most_behind"] = static_cast<double>(lag.most_behind);
    state.counters["unreached"] = static_cast<double>(lag.unreached);
    if (attack.late + attack.withholders + attack.fillers == 0) return;
    const bench::Lag& plain = Plain().lag;
    state.counters["none_mean_s"] = plain.mean_s;
    state.counters["ratio_to_none"] = plain.mean_s > 0 ? lag.mean_s / plain.mean_s : 0;
    state.counters["sessions"] = static_cast<double>(outcome.sessions);
    if (attack.late != 0) state.counters["late_requests_per_block"] = outcome.late_requests_per_block;
}

struct Case {
    const char* name;
    Attack attack;
};
// late, withholders, rotate, fillers.
constexpr Case kCases[] = {
    {"none", {}},
    {"one_late", {1, 0, false, 0}},
    {"three_late", {3, 0, false, 0}},
    {"one_withholder", {0, 1, false, 0}},
    {"three_withholders", {0, 3, false, 0}},
    {"three_withholders_rotating", {0, 3, true, 0}},
    {"two_fillers", {0, 0, false, 2}},
    {"three_fillers", {0, 0, false, 3}},
    {"mix", {3, 3, false, 2}},
};

void BM_FollowBesideHostilePeers(benchmark::State& state, Case c) {
    config::SelectNetwork(config::NetworkId::regtest);
    for (auto _ : state) {
        const bool plain = c.attack.late + c.attack.withholders + c.attack.fillers == 0;
        const Outcome outcome = plain ? Plain() : Follow(c.attack, c.name);
        Report(state, outcome, c.attack);
        state.SetIterationTime(std::max(outcome.lag.mean_s, 1e-3));
    }
}

// Seconds F, `blocks.size()` blocks behind A, takes to reach A's tip from the moment it
// connects to A, with a peer beside A answering every block `late_delay` late (none when not
// given), which connected first and announced the tip. Also the block requests that peer got.
struct CatchUp {
    double seconds = 0;
    uint64_t late_requests = 0;
};
CatchUp CatchUpFrom(const std::vector<primitives::CBlock>& blocks, std::optional<std::chrono::milliseconds> late_delay,
                    const std::string& name) {
    const std::unique_ptr<RpcNode> miner = StartMiner();
    for (const primitives::CBlock& block : blocks) bench::Submit(*miner, block);
    bench::DelayRelay relay(miner->p2p_port(), kOneWayDelay);
    const std::unique_ptr<RpcNode> follower = StartFollower();
    bench::FollowerLog log(*follower, name);
    std::unique_ptr<bench::LatePeer> late;
    if (late_delay) {
        late = std::make_unique<bench::LatePeer>(LateSource(0), follower->p2p_port(), *late_delay);
        late->AnnounceChain(blocks);
    }
    const auto start = Clock::now();
    ConnectToRelay(*follower, relay);
    log.Note("F connects to A");
    const bool reached = test::WaitUntil([&] { return bench::Height(*follower) >= blocks.size(); }, kCatchUpLimit);
    CatchUp result{std::chrono::duration<double>(Clock::now() - start).count(), late ? late->Requests() : 0};
    log.Note("F holds every block");
    late.reset();
    if (miner->Stop() != 0 || follower->Stop() != 0) throw std::runtime_error("a node did not stop cleanly");
    if (!reached) throw std::runtime_error("the follower did not catch up");
    return result;
}

void BM_CatchUpBesideJustLatePeer(benchmark::State& state) {
    config::SelectNetwork(config::NetworkId::regtest);
    const std::vector<primitives::CBlock> blocks = bench::MineRegtestChain(kCatchUpBlocks, /*tag=*/22);
    for (auto _ : state) {
        const CatchUp alone = CatchUpFrom(blocks, std::nullopt, "catch_up_alone");
        const CatchUp beside = CatchUpFrom(blocks, kJustAfterDeadline, "catch_up_beside");
        state.counters["alone_s"] = alone.seconds;
        state.counters["beside_s"] = beside.seconds;
        state.counters["ratio"] = beside.seconds / alone.seconds;
        state.counters["late_requests_per_block"] = static_cast<double>(beside.late_requests) / kCatchUpBlocks;
        state.SetIterationTime(alone.seconds + beside.seconds);
    }
}

// One benchmark per case, so that --benchmark_filter can pick cases; the undisturbed one runs
// first and once.
[[maybe_unused]] const bool kRegistered = [] {
    for (const Case& c : kCases) {
        benchmark::RegisterBenchmark((std::string("BM_FollowBesideHostilePeers/") + c.name).c_str(),
                                     BM_FollowBesideHostilePeers, c)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kSecond);
    }
    return true;
}();

}  // namespace

BENCHMARK(BM_CatchUpBesideJustLatePeer)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
