// A follower whose honest peer is a relay, beside hostile peers that sit next to the miner, with
// real brivod processes on loopback. The miner M is handed a block every kSpacing; the relay B
// is a real node that reaches M through a link holding every M->B byte back kRelayLink (so that
// B holds each block some three link delays after M: 1.6, 3.1 or 6.1 s); the follower F is
// connected to B and to the hostile peers (hostile_peers.h), which learn each block as M does:
//  - late: one peer announces each block to F at once and answers F's request kLateAnswer later;
//  - silent with PINGs: one peer announces each block at once, never answers, and sends a PING
//    every kPingEvery;
//  - earned sitters: N peers; in each cycle each of them first announces one block alone and
//    serves it at once (earning a fast answer record), then all of them announce the next
//    kSitBlocks blocks (kLateAnswer of mining) and answer each at kLateAnswer; after the cycle
//    each returns from the same address with the same key (answers not yet sent are dropped);
//  - the announcer flood: a peer that announces each block first and never serves it, a peer
//    that has delivered a block (the trigger), and for each block a fresh withholder that shows
//    F a batch of 2,000 headers; once B holds the block, the withholder names every header it
//    showed in one INV and the trigger then announces a block nobody has. Beside it the same
//    peers without the withholder's INV.
// For each block the time from B holding it to F holding it is measured (F's lag behind B); each
// case reports its mean and longest beside the same topology with no attacker, B's own lag
// behind M, and the most blocks F was behind.
//
// Run: brivo_bench --benchmark_filter=BM_FollowBehindRelay (a case: BM_FollowBehindRelay/late_3.1).
// When BRIVO_BENCH_LOG_DIR names a folder, F's and B's standard error of each case is kept there,
// each line stamped with the time it was seen, beside the moments M, B and F held each block.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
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
#include "test_util/temp_dir.h"

namespace {

using namespace brivane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::RpcNode;

constexpr auto kSpacing = 2s;
// The flood cases wait for B to hold each block before the next is mined.
constexpr auto kFloodSpacing = 6s;
constexpr auto kLateAnswer = 28s;
constexpr auto kPingEvery = 2s;
// The sitters stay while blocks keep coming for as long as they sit on one (kLateAnswer).
constexpr std::size_t kSitBlocks = 14;
constexpr std::size_t kCycles = 2;
// How long F may take for the last block after B held it; blocks still missing then count as
// reached at that moment (and are reported as unreached).
constexpr auto kTailLimit = 40s;

enum class Kind { kNone, kLate, kSilentPings, kSitters, kFlood, kFloodWithoutInv };

struct Case {
    const char* name;
    Kind kind;
    std::chrono::milliseconds relay_link;  // M->B delay; B holds each block about three of these late
    std::size_t sitters = 0;
    uint32_t blocks = 6;
};

bool Attacked(const Case& c) { return c.kind != Kind::kNone; }

std::string Source(uint32_t group, uint32_t host) {
    return "127.0." + std::to_string(group) + "." + std::to_string(host);
}

// The three nodes: M, the link, B relaying from M through it, F connected to B.
struct Topology {
    explicit Topology(std::chrono::milliseconds relay_link)
        : miner({"--disable-wallet", "--rpc-submit-rate", "0"}),
          link(miner.p2p_port(), 0ms, relay_link),
          relay({"--disable-wallet"}),
          follower({"--disable-wallet"}) {
        (void)bench::Call(relay, "addnode", {{"address", "127.0.0.1:" + std::to_string(link.Port())}});
        (void)bench::Call(follower, "addnode", {{"address", "127.0.0.1:" + std::to_string(relay.p2p_port())}});
    }
    void Stop() {
        if (miner.Stop() != 0 || relay.Stop() != 0 || follower.Stop() != 0) {
            throw std::runtime_error("a node did not stop cleanly");
        }
    }

    RpcNode miner;
    bench::DelayRelay link;
    RpcNode relay;
    RpcNode follower;
};

// A hostile peer, or none when F refused the session (it is tried again later).
template <typename Peer, typename Make>
void Connect(std::unique_ptr<Peer>& slot, Make make) {
    try {
        slot = make();
    } catch (const std::runtime_error&) {
        slot.reset();
    }
}

// The hostile peers of one case, told of each block before M has it.
class Attackers {
public:
    Attackers(const Case& c, uint16_t port, const std::vector<primitives::CBlock>& blocks)
        : case_(c), port_(port), blocks_(blocks), identities_(c.sitters) {}

    std::size_t CycleLength() const { return case_.sitters + kSitBlocks; }

    // Before block 1 (F's first) is mined: the trigger delivers it.
    void BeforeFirst() {
        if (case_.kind != Kind::kFlood && case_.kind != Kind::kFloodWithoutInv) return;
        Connect(trigger_, [&] { return std::make_unique<bench::LatePeer>(Source(4, 2), port_, 0ms); });
        if (trigger_) trigger_->Announce(blocks_[0]);
    }

    // Block blocks_[i] (height i + 1) is about to be mined; i >= 1.
    void Announce(std::size_t i) {
        const std::vector<primitives::CBlock> known(blocks_.begin(), blocks_.begin() + static_cast<long>(i));
        const primitives::CBlock& block = blocks_[i];
        switch (case_.kind) {
            case Kind::kNone:
                return;
            case Kind::kLate:
            case Kind::kSilentPings:
            case Kind::kFlood:
            case Kind::kFloodWithoutInv: {
                if (!near_ || near_->Ended()) {
                    near_.reset();
                    bench::LateStyle style{kLateAnswer, 0ms, {}};
                    if (case_.kind != Kind::kLate) style.answer_after = bench::LateStyle::kNever;
                    if (case_.kind == Kind::kSilentPings) style.ping_every = kPingEvery;
                    Connect(near_, [&] { return std::make_unique<bench::LatePeer>(Source(2, 2), port_, style); });
                    if (near_) near_->Learn(known);
                }
                if (case_.kind == Kind::kFlood || case_.kind == Kind::kFloodWithoutInv) {
                    // A withholder of its own for each block, from an address of its own.
                    flooder_.reset();
                    const auto tag = static_cast<uint32_t>(i);
                    Connect(flooder_, [&] {
                        return std::make_unique<bench::Withholder>(Source(40 + static_cast<uint32_t>(i), 1), port_, tag);
                    });
                }
                if (near_) near_->Announce(block);
                return;
            }
            case Kind::kSitters:
                AnnounceToSitters(i - 1, known, block);
                return;
        }
    }

    // B holds blocks_[i]: the flood and its trigger.
    void RelayHolds(std::size_t i) {
        if (case_.kind != Kind::kFlood && case_.kind != Kind::kFloodWithoutInv) return;
        // B's announcement reaches F first.
        std::this_thread::sleep_for(100ms);
        if (case_.kind == Kind::kFlood && flooder_) named_ += flooder_->AnnounceShown();
        if (trigger_) trigger_->AnnounceUnknown(static_cast<uint32_t>(i));
    }

    // Heights of the blocks the sitters sat on.
    const std::vector<uint64_t>& SatOn() const { return sat_on_; }
    uint64_t Named() const { return named_; }

private:
    // `n`: the block's place among the attacked ones (0 for height 2).
    void AnnounceToSitters(std::size_t n, const std::vector<primitives::CBlock>& known, const primitives::CBlock& block) {
        const std::size_t place = n % CycleLength();
        if (place == 0) {
            // A new cycle: every sitter returns, from the same address with the same key.
            sitters_.clear();
            sitters_.resize(case_.sitters);
            for (std::size_t k = 0; k < case_.sitters; ++k) {
                const bench::LateStyle style{kLateAnswer, 0ms, identities_[k].path()};
                Connect(sitters_[k], [&] {
                    return std::make_unique<bench::LatePeer>(Source(60 + static_cast<uint32_t>(k), 1), port_, style);
                });
            }
        }
        for (const auto& sitter : sitters_) {
            if (sitter) sitter->Learn(known);
        }
        if (place < case_.sitters) {
            // The sitter's earning block: it alone announces it and serves it at once.
            if (sitters_[place]) sitters_[place]->Announce(block, 0ms);
            return;
        }
        sat_on_.push_back(known.size() + 1);
        for (const auto& sitter : sitters_) {
            if (sitter) sitter->Announce(block, kLateAnswer);
        }
    }

    const Case& case_;
    uint16_t port_;
    const std::vector<primitives::CBlock>& blocks_;
    std::vector<test::TempDir> identities_;
    std::unique_ptr<bench::LatePeer> near_;
    std::unique_ptr<bench::LatePeer> trigger_;
    std::unique_ptr<bench::Withholder> flooder_;
    std::vector<std::unique_ptr<bench::LatePeer>> sitters_;
    std::vector<uint64_t> sat_on_;
    uint64_t named_ = 0;
};

// One case's figures.
struct Outcome {
    bench::Lag behind_relay;  // F behind B, every attacked block
    bench::Lag sat;           // F behind B, the blocks the sitters sat on
    double relay_lag_s = 0;   // B behind M
    uint64_t named = 0;       // hashes the flood named
};

uint32_t BlockCount(const Case& c) {
    if (c.kind != Kind::kSitters) return c.blocks;
    return static_cast<uint32_t>(kCycles * (c.sitters + kSitBlocks));
}

Outcome Follow(const Case& c) {
    const uint32_t attacked = BlockCount(c);
    // Block 1 makes F synced before any attack.
    const std::vector<primitives::CBlock> blocks = bench::MineRegtestChain(attacked + 1, /*tag=*/23);
    Topology nodes(c.relay_link);
    bench::FollowerLog log(nodes.follower, c.name);
    bench::FollowerLog relay_log(nodes.relay, std::string(c.name) + "_relay");
    Attackers attackers(c, nodes.follower.p2p_port(), blocks);
    attackers.BeforeFirst();
    bench::Submit(nodes.miner, blocks[0]);
    if (!test::WaitUntil([&] { return bench::Height(nodes.follower) == 1; }, 60s)) {
        throw std::runtime_error("the follower did not get the first block");
    }

    bench::HeightWatch follower(nodes.follower, 1, log);
    bench::HeightWatch relay(nodes.relay, 1, relay_log, "B");
    const bool flood = c.kind == Kind::kFlood || c.kind == Kind::kFloodWithoutInv;
    const auto spacing = flood ? kFloodSpacing : kSpacing;
    std::vector<uint64_t> heights;
    const auto start = Clock::now();
    for (uint32_t i = 1; i <= attacked; ++i) {
        const auto due = start + (i - 1) * spacing;
        while (Clock::now() < due) std::this_thread::sleep_for(5ms);
        attackers.Announce(i);
        bench::Submit(nodes.miner, blocks[i]);
        const uint64_t height = i + 1;
        heights.push_back(height);
        follower.Found(height);
        relay.Found(height);
        log.Note("M holds " + std::to_string(height) + " " + util::HexEncode(blocks[i].GetHash().span()));
        if (flood && test::WaitUntil([&] { return relay.Reached(height); }, spacing - 500ms)) {
            attackers.RelayHolds(i);
            log.Note("flood after B holds " + std::to_string(height));
        }
    }
    const uint64_t top = attacked + 1;
    (void)test::WaitUntil([&] { return relay.Reached(top); }, 30s);
    (void)test::WaitUntil([&] { return follower.Reached(top); }, kTailLimit);
    follower.Stop();
    relay.Stop();
    const auto end = Clock::now();
    Outcome outcome;
    outcome.behind_relay = bench::LagBehind(follower, relay, heights, end);
    outcome.sat = bench::LagBehind(follower, relay, attackers.SatOn(), end);
    outcome.relay_lag_s = relay.Measure(end).mean_s;
    outcome.named = attackers.Named();
    nodes.Stop();
    return outcome;
}

// The undisturbed lag for each relay link, measured once per run of the program: every attacked
// case is reported beside the one with its link.
const Outcome& Plain(std::chrono::milliseconds relay_link) {
    static std::map<std::chrono::milliseconds::rep, Outcome> plain;
    const auto known = plain.find(relay_link.count());
    if (known != plain.end()) return known->second;
    const Case none{"none", Kind::kNone, relay_link};
    return plain.emplace(relay_link.count(), Follow(none)).first->second;
}

void BM_FollowBehindRelay(benchmark::State& state, Case c) {
    config::SelectNetwork(config::NetworkId::regtest);
    for (auto _ : state) {
        const Outcome outcome = Attacked(c) ? Follow(c) : Plain(c.relay_link);
        const bench::Lag& lag = outcome.behind_relay;
        state.counters["mean_s"] = lag.mean_s;
        state.counters["longest_s"] = lag.longest_s;
        state.counters["most_behind"] = static_cast<double>(lag.most_behind);
        state.counters["unreached"] = static_cast<double>(lag.unreached);
        state.counters["relay_lag_s"] = outcome.relay_lag_s;
        if (c.kind == Kind::kSitters) {
            state.counters["sat_mean_s"] = outcome.sat.mean_s;
            state.counters["sat_longest_s"] = outcome.sat.longest_s;
        }
        if (c.kind == Kind::kFlood) state.counters["named_per_block"] = static_cast<double>(outcome.named) / c.blocks;
        if (Attacked(c)) {
            const bench::Lag& plain = Plain(c.relay_link).behind_relay;
            state.counters["none_mean_s"] = plain.mean_s;
            state.counters["none_longest_s"] = plain.longest_s;
        }
        state.SetIterationTime(std::max(lag.mean_s, 1e-3));
    }
}

// Link delays that put B 1.6, 3.1 and 6.1 s behind M.
constexpr auto kNear = 500ms;
constexpr auto kMid = 1000ms;
constexpr auto kFar = 2000ms;

const Case kCases[] = {
    {"none_1.6", Kind::kNone, kNear},
    {"none_3.1", Kind::kNone, kMid},
    {"none_6.1", Kind::kNone, kFar},
    {"late_1.6", Kind::kLate, kNear},
    {"late_3.1", Kind::kLate, kMid},
    {"late_6.1", Kind::kLate, kFar},
    {"silent_pings_3.1", Kind::kSilentPings, kMid},
    {"sitters_4_3.1", Kind::kSitters, kMid, 4},
    {"sitters_8_3.1", Kind::kSitters, kMid, 8},
    {"sitters_16_3.1", Kind::kSitters, kMid, 16},
    {"flood_3.1", Kind::kFlood, kMid, 0, 5},
    {"flood_without_inv_3.1", Kind::kFloodWithoutInv, kMid, 0, 5},
};

// One benchmark per case, so that --benchmark_filter can pick cases; each undisturbed one runs
// once, first where its cases are picked.
[[maybe_unused]] const bool kRegistered = [] {
    for (const Case& c : kCases) {
        benchmark::RegisterBenchmark((std::string("BM_FollowBehindRelay/") + c.name).c_str(), BM_FollowBehindRelay, c)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kSecond);
    }
    return true;
}();

}  // namespace
