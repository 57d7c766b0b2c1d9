// The real block sync on a simulated network: one node on a test clock, its peers played by the
// test over loopback sessions, honest ones (answering within 0-400 ms, some having each block
// up to 6 s after the miner) beside hostile ones of every kind met so far, all drawn from a seed.
// Every run checks that the node reaches the honest tip within a bound taken from its own
// constants, that no block is asked of more than 1 + 3 peers at once and the copies served stay
// about one per block, and that the node's tables stay within their bounds. Following, it prints
// how long after the best honest path each block came, and checks it where hostile peers do not
// hold the first blocks they are asked for (see kSimMaxLate). A failing run prints
// its seed and scenario, so that it can become a test of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "net/peer_test_util.h"
#include "node/block_sync_test_util.h"
#include "node/sim_network.h"
#include "test_util/manual_clock.h"
#include "test_util/sanitized.h"

namespace brivane::node::simnet {
namespace {

constexpr int64_t kSimSecond = BlockSyncManager::kSecondNanos;
constexpr int64_t kSimMilli = kSimSecond / 1000;

// ---- Scenarios ----

struct SimScenario {
    uint64_t seed = 0;
    // Following blocks mined one by one (else catching up on a chain the honest peers hold).
    bool follow = false;
    uint32_t blocks = 0;
    // Following: when each block is mined, from the start.
    std::vector<int64_t> mined_at;
    // In the order they connect; the honest ones first in the plan's list of honest peers.
    std::vector<SimPeerPlan> peers;
    // Withholders: the length of each one's branch from the genesis block (in plan order).
    std::vector<uint32_t> withheld_lengths;

    std::string Describe() const {
        std::ostringstream text;
        text << "seed " << seed << ": " << (follow ? "following " : "catching up on ") << blocks << " blocks";
        if (follow) text << " mined over " << mined_at.back() / kSimMilli << " ms";
        text << "; peers:";
        std::size_t withholder = 0;
        for (const SimPeerPlan& plan : peers) {
            text << ' ' << SimKindName(plan.kind) << '(';
            switch (plan.kind) {
                case SimKind::kHonest:
                case SimKind::kLate:
                    text << "answer " << plan.answer_nanos / kSimMilli << " ms, lag " << plan.lag_nanos / kSimMilli
                         << " ms";
                    break;
                case SimKind::kSitter: text << "earned " << plan.earned; break;
                case SimKind::kWithholder: text << "branch " << withheld_lengths[withholder++]; break;
                default: text << "lag " << plan.lag_nanos / kSimMilli << " ms"; break;
            }
            text << ')';
        }
        return text.str();
    }
};

SimScenario MakeSimScenario(uint64_t seed) {
    std::mt19937_64 rng(seed);
    const auto pick = [&](int64_t low, int64_t high) { return std::uniform_int_distribution<int64_t>(low, high)(rng); };
    SimScenario scenario;
    scenario.seed = seed;
    scenario.follow = pick(0, 1) == 1;
    scenario.blocks = static_cast<uint32_t>(pick(10, 60));
    if (scenario.follow) {
        int64_t at = kSimSecond;
        for (uint32_t i = 0; i < scenario.blocks; ++i) {
            scenario.mined_at.push_back(at);
            at += pick(250, 3000) * kSimMilli;
        }
    }
    const int64_t honest = pick(1, 4);
    for (int64_t k = 0; k < honest; ++k) {
        SimPeerPlan plan;
        plan.kind = SimKind::kHonest;
        plan.answer_nanos = pick(0, 400) * kSimMilli;
        // Half of them have each block as the miner does, the others up to 6 s later.
        plan.lag_nanos = pick(0, 1) == 0 ? 0 : pick(0, 6000) * kSimMilli;
        scenario.peers.push_back(plan);
    }
    const int64_t hostile = pick(0, 8);
    constexpr SimKind kHostileKinds[] = {SimKind::kLate, SimKind::kSilentAnnouncer, SimKind::kInvOnly,
                                         SimKind::kSitter, SimKind::kWithholder};
    for (int64_t k = 0; k < hostile; ++k) {
        SimPeerPlan plan;
        plan.kind = kHostileKinds[pick(0, static_cast<int64_t>(std::size(kHostileKinds)) - 1)];
        switch (plan.kind) {
            case SimKind::kLate:
                plan.answer_nanos = pick(2000, 8000) * kSimMilli;
                plan.lag_nanos = pick(0, 1000) * kSimMilli;
                break;
            case SimKind::kSitter:
                plan.answer_nanos = 50 * kSimMilli;
                plan.earned = static_cast<uint32_t>(pick(0, 2));
                plan.lag_nanos = pick(0, 500) * kSimMilli;
                break;
            case SimKind::kWithholder:
                // More work than the honest chain when catching up; than the start's tip when
                // following (the honest chain overtakes it).
                scenario.withheld_lengths.push_back(
                    static_cast<uint32_t>(scenario.follow ? pick(2, 4) : scenario.blocks + pick(1, 3)));
                break;
            default: break;
        }
        scenario.peers.push_back(plan);
    }
    return scenario;
}

// ---- Bounds ----

// (a) Nothing stuck. Catching up, the node holds the honest tip within this long of the first
// honest peer showing it: a stall time-out and the stall pass that finds it (what a block asked of
// a peer that never answers may cost before it is asked elsewhere with no further peer at hand),
// the longest slow-answer deadline and its pass (the step after which a further peer is asked),
// and per block the slowest honest answer and one slow-answer pass.
int64_t CatchUpBound(const SimScenario& scenario) {
    int64_t slowest = 0;
    for (const SimPeerPlan& plan : scenario.peers) {
        if (plan.kind == SimKind::kHonest) slowest = std::max(slowest, plan.answer_nanos);
    }
    return BlockSyncManager::kStallTimeoutNanos + BlockSyncManager::kStallPassNanos + BlockDownload::kMaxSlowAnswerNanos +
           BlockDownload::kSlowAnswerPassNanos +
           static_cast<int64_t>(scenario.blocks) * (slowest + BlockDownload::kSlowAnswerPassNanos);
}
// Following, each block is connected within this long of the first honest peer having it: the
// same stall and slow-answer terms and one honest answer.
int64_t FollowBlockBound() {
    return BlockSyncManager::kStallTimeoutNanos + BlockSyncManager::kStallPassNanos + BlockDownload::kMaxSlowAnswerNanos +
           BlockDownload::kSlowAnswerPassNanos + 400 * kSimMilli + BlockDownload::kSlowAnswerPassNanos;
}
// (b) Copies: at most 1 + kMaxHelpersPerBlock peers asked for one block within any span shorter
// than the lowest slow-answer deadline (every peer asked in it is still within its own deadline,
// so all of them hold a place), and at most this many copies served per block of the honest chain
// on average (requests that honest and late peers received for it and answer).
constexpr std::size_t kSimMaxAskedAtOnce = 1 + BlockDownload::kMaxHelpersPerBlock;
// (c) Following beside hostile peers that never hold a block they are asked for before the honest
// peers do (INV-only showers, withholders) or none, each block reaches the node within this long
// after the best honest path (the earliest any honest peer could have delivered it), and within
// kSimMaxMeanLate on average. Late peers, sitters and silent announcers each hold the first blocks
// they are asked for, before their records show it, for a deadline or more; beside them the node
// does not yet meet these figures, and only the loose bound above is checked.
constexpr int64_t kSimMaxLate = 3 * kSimSecond;
constexpr int64_t kSimMaxMeanLate = kSimSecond;
bool HoldsNoBlockFirst(const SimScenario& scenario) {
    return std::none_of(scenario.peers.begin(), scenario.peers.end(), [](const SimPeerPlan& plan) {
        return plan.kind == SimKind::kLate || plan.kind == SimKind::kSitter || plan.kind == SimKind::kSilentAnnouncer;
    });
}
constexpr double kSimMaxMeanCopies = 1.2;

// ---- One run ----

struct SimFigures {
    double seconds = 0;       // from the first honest showing of the tip to the node holding it
    double worst_block = 0;   // following: the slowest block after an honest peer had it
    // Following: how long after the best honest path each block reached the node, mean and most.
    // The best honest path of a block is the earliest any honest peer could have delivered it:
    // when it has the block plus its answer time, the least over the honest peers.
    double mean_late = 0;
    double worst_late = 0;
    double copies = 0;        // served copies per block
    std::size_t most_asked = 0;
};

class SimRun {
public:
    explicit SimRun(const SimScenario& scenario) : scenario_(scenario), node_(clock_) {
        const primitives::CBlock genesis = node_.Tip();
        chain_ = sync_test::Chain(genesis, scenario.blocks);
        for (std::size_t w = 0; w < scenario.withheld_lengths.size(); ++w) {
            std::vector<primitives::CBlock> branch;
            const primitives::CBlock* previous = &genesis;
            for (uint32_t height = 1; height <= scenario.withheld_lengths[w]; ++height) {
                branch.push_back(test::BlockOn(previous->GetHash(), previous->time, height, 1000 + w));
                previous = &branch.back();
            }
            branches_.push_back(std::move(branch));
        }
        for (const primitives::CBlock& block : chain_) all_blocks_.push_back(block.GetHash());
        for (const auto& branch : branches_) {
            for (const primitives::CBlock& block : branch) all_blocks_.push_back(block.GetHash());
        }
        peers_.resize(scenario.peers.size());
        reached_at_.assign(scenario.blocks + 1, 0);
    }

    SimFigures Run() {
        start_ = clock_.NowNanos();
        Schedule();
        const int64_t end = scenario_.follow ? honest_has_at_.back() + FollowBlockBound()
                                             : start_ + FirstHonestConnect() + CatchUpBound(scenario_);
        int64_t next_pass = start_ + BlockDownload::kSlowAnswerPassNanos;
        int64_t last_stall_pass = start_;
        bool done = false;
        while (!done) {
            int64_t next = next_pass;
            if (!events_.empty()) next = std::min(next, events_.begin()->first);
            for (SimPeer* peer : live_) {
                if (const std::optional<int64_t> due = peer->NextDueNanos()) next = std::min(next, *due);
            }
            if (next > end) break;
            if (next > clock_.NowNanos()) clock_.Set(next);
            const int64_t now = clock_.NowNanos();
            bool fired = false;
            while (!events_.empty() && events_.begin()->first <= now) {
                fired = true;
                const std::function<void()> event = std::move(events_.begin()->second);
                events_.erase(events_.begin());
                event();
            }
            bool quiet_pass = false;
            if (now >= next_pass) {
                // A pass with no block pending and no GETHEADERS sent has sent nothing: when
                // nothing else happens at this moment, there is nothing to settle.
                const BlockSyncManager::SyncStats before = node_.sync.GetStats();
                next_pass += BlockDownload::kSlowAnswerPassNanos;
                BlockSyncTestAccess::SlowAnswerPasses(node_.sync);
                if (now - last_stall_pass >= BlockSyncManager::kStallPassNanos) {
                    last_stall_pass = now;
                    BlockSyncTestAccess::StallPass(node_.sync);
                }
                const BlockSyncManager::SyncStats after = node_.sync.GetStats();
                quiet_pass = before.pending_blocks == 0 && after.pending_blocks == 0 &&
                             before.getheaders_sent == after.getheaders_sent;
            }
            if (fired || !quiet_pass || AnswersDue(now)) SimSettle(node_.sync, live_);
            Sample();
            done = AtHonestTip();
        }
        return Check(done);
    }

    // Following, one line per block of the honest chain: when each peer (by plan index) was asked
    // for it and how many copies it served, counted from when the block was mined, and when the
    // node's chain reached it. For BRIVO_SIM_VERBOSE=2.
    void PrintBlocks() const {
        for (uint32_t i = 0; scenario_.follow && i < scenario_.blocks; ++i) {
            const int64_t mined = start_ + scenario_.mined_at[i];
            std::ostringstream line;
            line << "block " << i + 1 << " mined at " << scenario_.mined_at[i] / kSimMilli << " ms: honest has it +"
                 << (honest_has_at_[i] - mined) / kSimMilli << " ms, best honest path +"
                 << (BestHonestPath(i) - mined) / kSimMilli << " ms, reached +" << (reached_at_[i + 1] - mined) / kSimMilli
                 << " ms; asked";
            for (std::size_t k = 0; k < peers_.size(); ++k) {
                if (!peers_[k]) continue;
                for (const int64_t at : peers_[k]->AskTimes(chain_[i].GetHash())) {
                    line << ' ' << SimKindName(scenario_.peers[k].kind) << '#' << k << "@+" << (at - mined) / kSimMilli;
                }
                if (const std::size_t copies = peers_[k]->Copies(chain_[i].GetHash()); copies != 0) {
                    line << " [" << copies << " copies]";
                }
            }
            std::printf("[ simnet   ]   %s\n", line.str().c_str());
        }
    }

private:
    bool AnswersDue(int64_t now) const {
        for (const SimPeer* peer : live_) {
            if (const std::optional<int64_t> due = peer->NextDueNanos(); due && *due <= now) return true;
        }
        return false;
    }

    // The connections and what each peer learns and announces, on the clock.
    void Schedule() {
        std::vector<std::size_t> honest;
        for (std::size_t k = 0; k < scenario_.peers.size(); ++k) {
            const SimPeerPlan& plan = scenario_.peers[k];
            if (plan.kind == SimKind::kHonest) honest.push_back(k);
            if (!scenario_.follow) {
                // Catching up: hostile peers are there first; honest ones come at their lag.
                if (plan.kind == SimKind::kHonest) {
                    events_.emplace(start_ + plan.lag_nanos, [this, k] { Connect(k); });
                } else {
                    Connect(k);
                }
                if (plan.kind == SimKind::kInvOnly) {
                    // Names the chain again every few seconds (the headers come from others).
                    for (int64_t at = kSimSecond; at < 200 * kSimSecond; at += 5 * kSimSecond) {
                        events_.emplace(start_ + at, [this, k] {
                            if (peers_[k]) peers_[k]->Announce(chain_);
                        });
                    }
                }
                continue;
            }
            Connect(k);
            for (uint32_t i = 0; i < scenario_.blocks; ++i) {
                const int64_t mined = start_ + scenario_.mined_at[i];
                const primitives::CBlock* block = &chain_[i];
                switch (plan.kind) {
                    case SimKind::kHonest:
                    case SimKind::kLate:
                    case SimKind::kSitter:
                        events_.emplace(mined + plan.lag_nanos, [this, k, block] {
                            peers_[k]->Learn(*block);
                            peers_[k]->Announce({block, 1});
                        });
                        break;
                    case SimKind::kSilentAnnouncer:
                    case SimKind::kInvOnly:
                        // Next to the miner: first to announce each block.
                        events_.emplace(mined, [this, k, block] {
                            peers_[k]->Learn(*block);
                            peers_[k]->Announce({block, 1});
                        });
                        break;
                    case SimKind::kWithholder: break;
                }
            }
        }
        for (uint32_t i = 0; scenario_.follow && i < scenario_.blocks; ++i) {
            int64_t first = INT64_MAX;
            for (const std::size_t k : honest) first = std::min(first, scenario_.mined_at[i] + scenario_.peers[k].lag_nanos);
            honest_has_at_.push_back(start_ + first);
        }
    }

    // Following: the earliest any honest peer could have delivered block `i` (0-based): when it
    // has the block plus its answer time, the least over the honest peers.
    int64_t BestHonestPath(uint32_t i) const {
        int64_t best = INT64_MAX;
        for (const SimPeerPlan& plan : scenario_.peers) {
            if (plan.kind != SimKind::kHonest) continue;
            best = std::min(best, start_ + scenario_.mined_at[i] + plan.lag_nanos + plan.answer_nanos);
        }
        return best;
    }

    int64_t FirstHonestConnect() const {
        int64_t first = INT64_MAX;
        for (const SimPeerPlan& plan : scenario_.peers) {
            if (plan.kind == SimKind::kHonest) first = std::min(first, plan.lag_nanos);
        }
        return first;
    }

    void Connect(std::size_t k) {
        const SimPeerPlan& plan = scenario_.peers[k];
        std::span<const primitives::CBlock> known;
        std::size_t withholder = 0;
        for (std::size_t j = 0; j < k; ++j) withholder += scenario_.peers[j].kind == SimKind::kWithholder ? 1U : 0U;
        if (plan.kind == SimKind::kWithholder) {
            known = branches_[withholder];
        } else if (!scenario_.follow) {
            known = chain_;
        }
        // Each from a /24 of its own: the node admits a few connections per group at a time.
        peers_[k] = std::make_unique<SimPeer>(node_, clock_, "127.0." + std::to_string(10 + k) + ".1", plan, known);
        ASSERT_TRUE(net::test::WaitFor([&] {
            for (const BlockSyncManager::PeerSyncStats& stats : node_.sync.GetPeerStats()) {
                if (!seen_ids_.contains(stats.id)) {
                    seen_ids_.insert(stats.id);
                    return true;
                }
            }
            return false;
        })) << "peer " << k << " has no sync state";
        live_.push_back(peers_[k].get());
        if (plan.kind == SimKind::kInvOnly && !scenario_.follow) peers_[k]->Announce(chain_);
        SimSettle(node_.sync, live_);
    }

    bool AtHonestTip() {
        return node_.chain.GetHeight() >= scenario_.blocks && node_.Tip().GetHash() == chain_.back().GetHash();
    }

    // What is looked at after every step: the chain's progress, the tables, the requests.
    void Sample() {
        const uint64_t height = std::min<uint64_t>(node_.chain.GetHeight(), scenario_.blocks);
        for (uint64_t h = 1; h <= height; ++h) {
            if (reached_at_[h] == 0) reached_at_[h] = clock_.NowNanos();
        }
        std::size_t sim_headers = 0;
        for (const auto& branch : branches_) sim_headers += branch.size();
        sim_headers += chain_.size();
        const std::map<std::string, std::size_t> bounds = {
            {"peers", scenario_.peers.size()},
            {"download queue", sim_headers},
            {"blocks in flight", BlockSyncManager::kMaxBlocksInFlight},
            {"orphans", BlockDownload::kMaxAheadWorkingSet},
            {"faster holds", BlockDownload::kMaxFasterHolds},
            {"first shown", BlockDownload::kMaxFirstShown},
            {"block announcers", sim_headers * scenario_.peers.size()},
            {"released asks", BlockDownload::kMaxReleasedAsks},
            {"stored headers", std::min<std::size_t>(sim_headers, BlockSyncManager::kMaxStoredHeaders)},
            {"transaction requests", 0},
        };
        for (const auto& [name, size] : BlockSyncTestAccess::SessionTableSizes(node_.sync)) {
            const auto bound = bounds.find(name);
            if (bound == bounds.end()) continue;
            EXPECT_LE(size, bound->second) << name << " at " << (clock_.NowNanos() - start_) / kSimMilli << " ms";
        }
        for (const primitives::Hash256& hash : all_blocks_) {
            const std::vector<uint64_t> further = BlockSyncTestAccess::FurtherPeers(node_.sync, hash);
            const std::set<uint64_t> distinct(further.begin(), further.end());
            EXPECT_EQ(distinct.size(), further.size()) << "a peer asked twice as a further peer";
        }
    }

    SimFigures Check(bool done) {
        SimFigures figures;
        const int64_t honest_shown =
            scenario_.follow ? honest_has_at_.back() : start_ + FirstHonestConnect();
        EXPECT_TRUE(done) << "the node did not reach the honest tip: height " << node_.chain.GetHeight() << " of "
                          << scenario_.blocks << " after " << (clock_.NowNanos() - start_) / kSimMilli << " ms";
        figures.seconds = static_cast<double>(clock_.NowNanos() - honest_shown) / 1e9;
        if (done && scenario_.follow) {
            int64_t late_sum = 0;
            for (uint32_t i = 0; i < scenario_.blocks; ++i) {
                const int64_t late = reached_at_[i + 1] - honest_has_at_[i];
                figures.worst_block = std::max(figures.worst_block, static_cast<double>(late) / 1e9);
                EXPECT_LE(late, FollowBlockBound()) << "block " << i + 1;
                const int64_t behind_path = reached_at_[i + 1] - BestHonestPath(i);
                late_sum += behind_path;
                figures.worst_late = std::max(figures.worst_late, static_cast<double>(behind_path) / 1e9);
            }
            figures.mean_late = static_cast<double>(late_sum) / 1e9 / scenario_.blocks;
            if (HoldsNoBlockFirst(scenario_)) {
                EXPECT_LE(figures.worst_late, static_cast<double>(kSimMaxLate) / 1e9)
                    << "a block reached the node that long after the best honest path";
                EXPECT_LE(figures.mean_late, static_cast<double>(kSimMaxMeanLate) / 1e9)
                    << "blocks reached the node that long after the best honest path on average";
            }
        }
        if (done && !scenario_.follow) {
            EXPECT_LE(clock_.NowNanos() - honest_shown, CatchUpBound(scenario_));
        }
        // Copies, and how many peers were asked for one block at once.
        std::size_t copies = 0;
        for (std::size_t b = 0; b < all_blocks_.size(); ++b) {
            std::vector<std::pair<int64_t, std::size_t>> asks;
            for (std::size_t k = 0; k < peers_.size(); ++k) {
                if (!peers_[k]) continue;
                for (const int64_t at : peers_[k]->AskTimes(all_blocks_[b])) asks.emplace_back(at, k);
                if (b < chain_.size()) copies += peers_[k]->Copies(all_blocks_[b]);
            }
            std::sort(asks.begin(), asks.end());
            for (std::size_t first = 0; first < asks.size(); ++first) {
                std::set<std::size_t> at_once;
                for (std::size_t next = first;
                     next < asks.size() && asks[next].first - asks[first].first < BlockDownload::kMinSlowAnswerNanos;
                     ++next) {
                    at_once.insert(asks[next].second);
                }
                figures.most_asked = std::max(figures.most_asked, at_once.size());
                EXPECT_LE(at_once.size(), kSimMaxAskedAtOnce)
                    << "block " << b << " asked of " << at_once.size() << " peers within "
                    << BlockDownload::kMinSlowAnswerNanos / kSimMilli << " ms from "
                    << (asks[first].first - start_) / kSimMilli << " ms";
            }
        }
        figures.copies = static_cast<double>(copies) / scenario_.blocks;
        EXPECT_LE(figures.copies, kSimMaxMeanCopies) << copies << " copies of " << scenario_.blocks << " blocks";
        // Honest peers are never blamed nor let go.
        for (std::size_t k = 0; k < peers_.size(); ++k) {
            if (scenario_.peers[k].kind != SimKind::kHonest || !peers_[k]) continue;
            EXPECT_FALSE(peers_[k]->Closed()) << "honest peer " << k << " was let go";
            EXPECT_EQ(net::PeerManagerTestAccess::Score(node_.peers, "127.0." + std::to_string(10 + k) + ".1").value_or(0),
                      0)
                << "honest peer " << k;
        }
        return figures;
    }

    const SimScenario& scenario_;
    test::ManualClock clock_;
    sync_test::SyncNode node_;
    std::vector<primitives::CBlock> chain_;
    std::vector<std::vector<primitives::CBlock>> branches_;
    std::vector<primitives::Hash256> all_blocks_;
    // By plan index; null until connected. Declared after the node: they leave first.
    std::vector<std::unique_ptr<SimPeer>> peers_;
    std::vector<SimPeer*> live_;
    std::set<uint64_t> seen_ids_;
    std::multimap<int64_t, std::function<void()>> events_;
    int64_t start_ = 0;
    // Following: when the first honest peer has each block.
    std::vector<int64_t> honest_has_at_;
    // When the node's chain first reached each height (index 0 unused).
    std::vector<int64_t> reached_at_;
};

SimFigures RunSimSeed(uint64_t seed) {
    const SimScenario scenario = MakeSimScenario(seed);
    SCOPED_TRACE(scenario.Describe());
    const auto wall = std::chrono::steady_clock::now();
    SimRun run(scenario);
    const SimFigures figures = run.Run();
    const double wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
    std::printf("[ simnet   ] seed %llu: %s %u blocks, %zu peers: tip %.2f s after shown, worst block %.2f s, "
                "behind the best honest path %.2f s mean %.2f s most, "
                "%.2f copies/block, at most %zu asked at once; %.2f s wall\n",
                static_cast<unsigned long long>(seed), scenario.follow ? "follow" : "catch-up", scenario.blocks,
                scenario.peers.size(), figures.seconds, figures.worst_block, figures.mean_late, figures.worst_late,
                figures.copies, figures.most_asked, wall_seconds);
    if (const char* verbose = std::getenv("BRIVO_SIM_VERBOSE"); verbose != nullptr) {
        std::printf("[ simnet   ] %s\n", scenario.Describe().c_str());
        if (std::string(verbose) == "2") run.PrintBlocks();
    }
    return figures;
}

// The seeds run by default: 26 of them, each a second or two of wall time (the runs step a real
// node and its loopback sessions, and mostly wait on their threads); with a sanitizer, which
// makes the node's own work several times slower, eight short ones. BRIVO_SIM_SEEDS=N (from
// BRIVO_SIM_FIRST_SEED, default 1) runs N consecutive seeds instead.
//
// Seeds 9 and 88: late peers announce each block first and the only honest peer has it 4.5-4.9 s
// after the miner. A block was held for the honest peer's announcement as long as asking the late
// peer was expected to cost more (2-3.5 s for the faster late peers), which ended before the
// announcement: the late peer was asked late, and the honest one too once it announced the block
// (1.06-1.23 copies per block in seed 9, by thread order, 1.34-1.46 in seed 88). So no block is
// held for a peer known to announce blocks after the hold would end.
std::vector<uint64_t> SimSeeds() {
    const char* count_text = std::getenv("BRIVO_SIM_SEEDS");
    if (count_text == nullptr) {
        if (test::kSanitized) return {1, 3, 5, 14, 16, 17, 21, 23};
        return {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 88};
    }
    const uint64_t count = std::strtoull(count_text, nullptr, 10);
    uint64_t first = 1;
    if (const char* text = std::getenv("BRIVO_SIM_FIRST_SEED")) first = std::strtoull(text, nullptr, 10);
    std::vector<uint64_t> seeds;
    for (uint64_t seed = first; seed < first + count; ++seed) seeds.push_back(seed);
    return seeds;
}

TEST(BlockSyncSimNet, SeededNetworksReachTheHonestTipWithFewCopiesAndBoundedTables) {
    for (const uint64_t seed : SimSeeds()) RunSimSeed(seed);
}

// Seed 7: one honest peer 316 ms away that has each block 1.8 s after the miner, and a late peer
// (6 s answers) that announces it first. The node held the block for the honest peer's
// announcement only a second, then asked the late peer and, a second later, the honest one too:
// 1.72 copies per block. Now the hold lasts as long as asking the late peer is expected to cost
// over asking the honest one, and the honest peer is asked alone.
TEST(BlockSyncSimNet, ALatePeerAnnouncingFirstCostsNoSecondCopy) { RunSimSeed(7); }

// Seed 114: an honest peer that answers in 45 ms has each block 3.5 s after the miner, a late
// peer (2 s answers) shows it 0.45 s after. The honest peer, asked for a block before it showed
// it, was past its deadline a few hundred milliseconds before its usual showing, and the late
// peer was asked then: its copy came 1.5 s after the honest one (1.24-1.26 copies per block).
// Now no further peer is asked while one clearly faster than it is about to show the block.
TEST(BlockSyncSimNet, NoSlowerPeerIsAskedJustBeforeAFastOneShowsTheBlock) { RunSimSeed(114); }

// Seed 163: three honest peers show each block 1.4 s (answering in 85 ms), 1.8 s and 2.2 s
// (316 ms) after the miner, beside five late peers and a silent announcer that show it sooner. The
// third, asked for the first blocks as it showed them just past the silent announcer's deadline,
// became the established peer, and every later block was held for its showing: the first honest
// peer, never asked, was never heard from, and each block came 1.05 s after the best honest path.
// Now a session older than the established peer that shows a block clearly before it is asked,
// and from then on it serves the blocks. Late peers are present, so the general run checks no
// lateness here; this one does.
TEST(BlockSyncSimNet, AnOlderPeerShowingBlocksSoonerThanTheEstablishedOneIsAsked) {
    const SimFigures figures = RunSimSeed(163);
    EXPECT_LE(figures.mean_late, static_cast<double>(kSimMaxMeanLate) / 1e9);
    EXPECT_LE(figures.worst_late, static_cast<double>(kSimMaxLate) / 1e9);
}

// Seed 98: one honest peer (343 ms answers) shows each block 2.4 s after the miner, beside two
// silent announcers, two sitters that earned one or two answers, and a withholder. At start-up a
// block waited on the sitters in turn, and then on a silent announcer that had sat 0.9 s on
// another block before another peer's copy settled it: ranked by that wait, as if it answered in
// 0.9 s, it came before the honest peer, which had no record yet and ranked at the lowest
// deadline (2 s). The block came 4.6 s after the best honest path. Now a peer that only ever sat
// ranks no sooner than one not heard from, and the older session (the honest peer) is asked first.
TEST(BlockSyncSimNet, APeerThatOnlySatRanksNoFasterThanOneNotHeardFrom) {
    const SimFigures figures = RunSimSeed(98);
    EXPECT_LE(figures.worst_late, static_cast<double>(kSimMaxLate) / 1e9);
    EXPECT_LE(figures.mean_late, static_cast<double>(kSimMaxMeanLate) / 1e9);
}

}  // namespace
}  // namespace brivane::node::simnet
