// Peers that earn a fast answer record by serving a block at once and then sit on the next one,
// coming back in a fresh session to earn again, against an honest peer that announces each block
// a moment after them: the honest announcer is asked within about a second whatever their
// number once its record is established, and within a bounded time even while it is new.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "node/block_sync_test_util.h"
#include "node/scripted_peer.h"
#include "test_util/manual_clock.h"

namespace brivane::node {
namespace {

using namespace std::chrono_literals;
using sync_test::Chain;
using sync_test::FakePeer;
using sync_test::ScriptedPeer;
using sync_test::SyncNode;

using OwnScriptedPeer = sync_test::OwnConnectionPeer;

double Seconds(std::chrono::nanoseconds duration) { return std::chrono::duration<double>(duration).count(); }
double Seconds(int64_t nanos) { return Seconds(std::chrono::nanoseconds(nanos)); }

void WaitForPeers(SyncNode& node, std::size_t count) {
    ASSERT_TRUE(sync_test::WaitFor([&] { return node.sync.GetPeerStats().size() == count; }))
        << "peers: " << node.sync.GetPeerStats().size() << ", wanted " << count;
}

// One source address per sitter, each in a /24 of its own (the node admits a few connections per
// group at a time), the same one in every cycle.
std::string SitterSource(std::size_t index) { return "127.0." + std::to_string(10 + index) + ".1"; }

constexpr std::chrono::milliseconds kHonestAnswer = 150ms;

struct Lag {
    // From the honest peer's announcement to its request, and to the block joining the chain.
    double asked = 0;
    double connected = 0;
};

// Drives the node through `cycles` cycles: `sitters` fresh sessions connect, each announces and
// serves one block alone (a record of a few milliseconds); then all of them announce the next
// block first and sit on it, and the honest peer announces it 20 ms after the first of them. The
// sitters then leave, to come back from the same addresses in the next cycle. `warm_up` blocks
// are first announced and served by the honest peer alone (its record). The node runs on a clock
// the test moves: to each answer's due time and each pass of the stall thread in turn.
std::vector<Lag> RunCycles(std::size_t sitters, std::size_t cycles, std::size_t warm_up) {
    test::ManualClock clock;
    SyncNode node(clock);
    const std::vector<primitives::CBlock> blocks =
        Chain(node.Tip(), static_cast<uint32_t>(warm_up + cycles * (sitters + 1)));
    std::vector<primitives::CBlock> known;
    // A relay a little farther away than the sitters: its answers take longer than theirs.
    OwnScriptedPeer honest(node, clock, "127.0.0.1", kHonestAnswer);
    std::vector<std::unique_ptr<OwnScriptedPeer>> sitting;
    // Every peer connected now.
    const auto everyone = [&] {
        std::vector<ScriptedPeer*> all{&honest};
        for (auto& sitter : sitting) all.push_back(sitter.get());
        return all;
    };
    // Runs the clock until the chain reaches `height` or `span` has passed on it.
    const auto run_until_height = [&](std::size_t height, int64_t span) {
        return sync_test::RunWithPeersFor(clock, node.sync, everyone(), span,
                                          [&] { return node.chain.GetHeight() >= height; });
    };
    std::size_t next = 0;
    // A block only the peer that announces it has until it joins the chain: a request the node
    // makes of another peer meanwhile (a guess, as it may make of a peer with no announced block
    // pending) goes unanswered, and the announcer is asked after all. Then every peer has it, so
    // that the headers each serves run on.
    const auto serve_block = [&](OwnScriptedPeer& announcer) {
        const std::size_t b = next++;
        announcer.Announce(blocks[b]);
        const bool connected = run_until_height(b + 1, 5 * BlockSyncManager::kSecondNanos);
        known.push_back(blocks[b]);
        honest.Learn({blocks[b]});
        for (auto& sitter : sitting) sitter->Learn({blocks[b]});
        return connected && announcer.AskedAt(blocks[b]).has_value();
    };
    for (std::size_t i = 0; i < warm_up; ++i) EXPECT_TRUE(serve_block(honest)) << "warm-up block " << i;
    std::vector<Lag> lags;
    for (std::size_t cycle = 0; cycle < cycles; ++cycle) {
        for (std::size_t k = 0; k < sitters; ++k) {
            sitting.push_back(std::make_unique<OwnScriptedPeer>(node, clock, SitterSource(k)));
            sitting.back()->Learn(known);
        }
        WaitForPeers(node, sitters + 1);
        // Each earns its record on a block of its own.
        for (std::size_t k = 0; k < sitters; ++k) {
            EXPECT_TRUE(serve_block(*sitting[k])) << "cycle " << cycle << " sitter " << k;
        }
        const std::size_t b = next++;
        known.push_back(blocks[b]);
        for (auto& sitter : sitting) sitter->Sit();
        sitting.front()->Announce(blocks[b]);
        sync_test::SettleWithPeers(node.sync, everyone());
        EXPECT_TRUE(BlockSyncTestAccess::HeaderStored(node.sync, blocks[b].GetHash()) ||
                    node.chain.FindBlockIndex(test::HexOf(blocks[b])) != nullptr);
        for (std::size_t k = 1; k < sitters; ++k) sitting[k]->Announce(blocks[b]);
        sync_test::SettleWithPeers(node.sync, everyone());
        clock.Advance(20ms);
        const int64_t announced = clock.NowNanos();
        honest.Announce(blocks[b]);
        EXPECT_TRUE(run_until_height(b + 1, 25 * BlockSyncManager::kSecondNanos)) << "cycle " << cycle;
        Lag lag;
        lag.connected = Seconds(clock.NowNanos() - announced);
        const std::optional<int64_t> asked = honest.AskedAtNanos(blocks[b]);
        EXPECT_TRUE(asked.has_value()) << "cycle " << cycle;
        if (asked) lag.asked = Seconds(*asked - announced);
        lags.push_back(lag);
        std::printf("[ figures  ] %zu sitters, honest peer served %zu blocks first, cycle %zu: honest peer asked "
                    "after %.2f s, block after %.2f s\n",
                    sitters, warm_up, cycle, lag.asked, lag.connected);
        sitting.clear();
        WaitForPeers(node, 1);
    }
    EXPECT_EQ(node.Score(), 0);
    return lags;
}

// The honest peer has answered two blocks, one more than each sitter, and the sitters come back
// every cycle: whatever their number, the honest announcer is asked as the first further peer,
// once the wait is clearly longer than its answers take, and the block comes within 3 s.
// (Before, the sitters' records of a few milliseconds put all of them before it, and once three
// further peers were asked no more were, so it was not asked until the first sitter timed out.)
TEST(BlockSyncEarnedSitters, AnHonestAnnouncerWithALongerRecordIsAskedWithinASecond) {
    for (const std::size_t sitters : {4U, 8U, 16U}) {
        SCOPED_TRACE(std::to_string(sitters) + " sitters");
        const std::vector<Lag> lags = RunCycles(sitters, 2, 2);
        for (const Lag& lag : lags) {
            EXPECT_LT(lag.asked, 1.5);
            EXPECT_LT(lag.connected, 3.0);
        }
    }
}

// An honest peer new to the node ranks behind the sitters' records, so each sitter is asked
// first, about one step (half a second, rounded up to the pass) apart, with at most three
// within their deadlines at once, and the honest peer after the last of them has sat past its
// deadline: about 0.75 s per sitter plus one 2 s deadline, far below the stall time-out even with
// 16 of them. (Before, with three asked no more were.)
TEST(BlockSyncEarnedSitters, ANewHonestAnnouncerIsAskedAfterOneStepPerSitterAtMost) {
    constexpr std::size_t kSitters = 16;
    const std::vector<Lag> lags = RunCycles(kSitters, 1, 0);
    ASSERT_EQ(lags.size(), 1U);
    // The block must come before the first sitter's request would time out.
    const double stall_limit = Seconds(BlockSyncManager::kStallTimeoutNanos);
    const double bound = 0.8 * kSitters + Seconds(AnswerPace::kMinDeadlineNanos) + 1.0;
    EXPECT_LT(lags.front().asked, std::min(bound, stall_limit));
    EXPECT_LT(lags.front().connected, stall_limit);
}

}  // namespace
}  // namespace brivane::node
