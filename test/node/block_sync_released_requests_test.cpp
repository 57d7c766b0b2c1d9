// Requests that block download lets go of before their peers answered: a further peer silent
// past its deadline, or the first peer past the stall time-out. Their late copies are still used
// while the block is wanted, their answer times are learnt, and a let-go further peer whose copy
// comes first has taken the request over from the peer asked before it. And a stall pass that
// times out several requests of one peer lets that peer go once.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "node/block_sync_test_util.h"
#include "test_util/manual_clock.h"

namespace brivane::node {
namespace {

using namespace std::chrono_literals;
using sync_test::BlockMessage;
using sync_test::Chain;
using sync_test::FakePeer;
using sync_test::ItemsOf;
using sync_test::SyncNode;
using test::ManualClock;

// The first peer announced the block and sits on it; the further peer asked for it had not
// shown it, sits past its own deadline and is let go; then its copy comes while the first
// peer's request still stands. The copy settles the request: the further peer's answer time is
// learnt and the first peer has been taken over. (Before, the copy was used but taught nothing.)
TEST(BlockSyncReleasedRequests, ALetGoFurtherPeersCopyIsLearntAndTakesTheRequestOver) {
    ManualClock clock;
    SyncNode node(clock);
    const std::vector<primitives::CBlock> blocks = Chain(node.Tip(), 1);
    const primitives::Hash256 hash = blocks[0].GetHash();

    FakePeer first(node, "127.0.0.1");
    const uint64_t first_id = node.OnlyPeerId();
    FakePeer further(node, "127.0.1.1");
    ASSERT_TRUE(sync_test::WaitFor([&] { return node.sync.GetPeerStats().size() == 2; }));
    uint64_t further_id = 0;
    for (const BlockSyncManager::PeerSyncStats& stats : node.sync.GetPeerStats()) {
        if (stats.id != first_id) further_id = stats.id;
    }

    BlockSyncTestAccess::StoreHeaders(node.sync, {blocks[0]}, 1, first_id);
    BlockSyncTestAccess::MarkRequested(node.sync, hash, first_id, true);
    // Past the first peer's deadline: the next slow-answer pass asks the other peer too.
    clock.Advance(AnswerPace::kMinDeadlineNanos + 100'000'000);
    BlockSyncTestAccess::SlowAnswerPasses(node.sync);
    const std::optional<net::Message> asked = further.Next(net::MessageType::GetData);
    ASSERT_TRUE(asked.has_value());
    ASSERT_EQ(ItemsOf(*asked).size(), 1U);
    EXPECT_EQ(ItemsOf(*asked).front().hash, hash);
    const int64_t asked_at = clock.NowNanos();
    // It never showed the block and sits past its own deadline: let go.
    ASSERT_TRUE(sync_test::RunPassesFor(clock, node.sync, 5 * BlockSyncManager::kSecondNanos,
                                        [&] { return BlockSyncTestAccess::FurtherPeers(node.sync, hash).empty(); }));
    ASSERT_TRUE(further.session->Send(BlockMessage(blocks[0])));
    ASSERT_TRUE(sync_test::WaitFor([&] { return node.chain.GetHeight() == 1; }));
    const int64_t answered_nanos = clock.NowNanos() - asked_at;

    const AnswerPace further_pace = BlockSyncTestAccess::Pace(node.sync, further_id);
    ASSERT_TRUE(further_pace.Pace().has_value());
    EXPECT_GT(*further_pace.Pace(), AnswerPace::kMinDeadlineNanos);
    EXPECT_LE(*further_pace.Pace(), answered_nanos + 500'000'000);
    const AnswerPace first_pace = BlockSyncTestAccess::Pace(node.sync, first_id);
    EXPECT_EQ(first_pace.TakenOver(), 1U);
    EXPECT_GT(first_pace.Pace().value_or(0), AnswerPace::kMinDeadlineNanos);
}

// The first peer was asked for a block it had not shown (a guess) and stays silent; the peer
// that sent the header, asked next, answers. The first peer simply may not have had the block:
// it is not charged a take-over, and learns no answer time.
TEST(BlockSyncReleasedRequests, AnUnansweredGuessIsNoTakeOver) {
    ManualClock clock;
    SyncNode node(clock);
    const std::vector<primitives::CBlock> blocks = Chain(node.Tip(), 1);
    const primitives::Hash256 hash = blocks[0].GetHash();
    FakePeer guessed(node, "127.0.0.1");
    const uint64_t guessed_id = node.OnlyPeerId();
    FakePeer announcer(node, "127.0.1.1");
    ASSERT_TRUE(sync_test::WaitFor([&] { return node.sync.GetPeerStats().size() == 2; }));
    uint64_t announcer_id = 0;
    for (const BlockSyncManager::PeerSyncStats& stats : node.sync.GetPeerStats()) {
        if (stats.id != guessed_id) announcer_id = stats.id;
    }

    BlockSyncTestAccess::StoreHeaders(node.sync, {blocks[0]}, 1, announcer_id);
    BlockSyncTestAccess::MarkRequested(node.sync, hash, guessed_id, false);
    clock.Advance(AnswerPace::kMinDeadlineNanos + 100'000'000);
    BlockSyncTestAccess::SlowAnswerPasses(node.sync);
    ASSERT_TRUE(announcer.Next(net::MessageType::GetData).has_value());
    ASSERT_TRUE(announcer.session->Send(BlockMessage(blocks[0])));
    ASSERT_TRUE(sync_test::WaitFor([&] { return node.chain.GetHeight() == 1; }));
    EXPECT_EQ(BlockSyncTestAccess::Pace(node.sync, guessed_id).TakenOver(), 0U);
    EXPECT_FALSE(BlockSyncTestAccess::Pace(node.sync, guessed_id).Pace().has_value());
    EXPECT_TRUE(BlockSyncTestAccess::Pace(node.sync, announcer_id).Pace().has_value());
}

// The only peer asked for a block it announced sits past the stall time-out; the block goes back
// to the queue, and its copy, coming late, is still used and tells its answer time.
TEST(BlockSyncReleasedRequests, ATimedOutPeersLateCopyIsUsedAndLearnt) {
    ManualClock clock;
    SyncNode node(clock);
    const std::vector<primitives::CBlock> blocks = Chain(node.Tip(), 1);
    const primitives::Hash256 hash = blocks[0].GetHash();
    FakePeer peer(node, "127.0.0.1");
    const uint64_t id = node.OnlyPeerId();

    BlockSyncTestAccess::StoreHeaders(node.sync, {blocks[0]}, 1, id);
    BlockSyncTestAccess::MarkRequested(node.sync, hash, id, true);
    clock.Advance(BlockSyncManager::kStallTimeoutNanos + 1'000'000'000);
    (void)BlockSyncTestAccess::TimeOutRequests(node.sync);
    ASSERT_TRUE(sync_test::WaitFor([&] { return node.sync.GetStats().stalls_detected == 1; }));
    EXPECT_FALSE(BlockSyncTestAccess::Pace(node.sync, id).Pace().has_value());

    ASSERT_TRUE(peer.session->Send(BlockMessage(blocks[0])));
    ASSERT_TRUE(sync_test::WaitFor([&] { return node.chain.GetHeight() == 1; }));
    const AnswerPace pace = BlockSyncTestAccess::Pace(node.sync, id);
    ASSERT_TRUE(pace.Pace().has_value());
    EXPECT_GT(*pace.Pace(), BlockSyncManager::kStallTimeoutNanos);
}

// In one stall pass, a peer several of whose announced requests time out past the limit of
// unanswered ones is listed for disconnection once (one line, one hand-off), and each of its
// requests still counts as a stall; a peer below the limit is not listed.
TEST(BlockSyncReleasedRequests, AStallPassChargesAPeerOnceAndListsItForDisconnectionOnce) {
    ManualClock clock;
    SyncNode node(clock);
    const std::vector<primitives::CBlock> blocks = Chain(node.Tip(), 6);
    FakePeer withholder(node, "127.0.0.1");
    const uint64_t withholder_id = node.OnlyPeerId();
    FakePeer slow(node, "127.0.1.1");
    ASSERT_TRUE(sync_test::WaitFor([&] { return node.sync.GetPeerStats().size() == 2; }));
    uint64_t slow_id = 0;
    for (const BlockSyncManager::PeerSyncStats& stats : node.sync.GetPeerStats()) {
        if (stats.id != withholder_id) slow_id = stats.id;
    }

    // Each pass times out all four of the withholder's requests (the first pass two of the other
    // peer's as well): one silence is one stall, so the withholder reaches the limit only at the
    // third pass, and is listed once then.
    for (uint64_t pass = 1; pass <= BlockDownload::kMaxAnnouncedStalls; ++pass) {
        for (std::size_t i = 0; i < BlockSyncManager::kMaxInFlightPerPeer; ++i) {
            BlockSyncTestAccess::MarkRequested(node.sync, blocks[i].GetHash(), withholder_id, true);
        }
        for (std::size_t i = BlockSyncManager::kMaxInFlightPerPeer; pass == 1 && i < blocks.size(); ++i) {
            BlockSyncTestAccess::MarkRequested(node.sync, blocks[i].GetHash(), slow_id, true);
        }
        clock.Advance(BlockSyncManager::kStallTimeoutNanos + 1'000'000'000);
        const BlockDownload::TimedOut timed_out = BlockSyncTestAccess::TimeOutRequests(node.sync);
        EXPECT_EQ(timed_out.stalled.size(), pass == 1 ? 2u : 1u) << "pass " << pass;
        const std::vector<uint64_t> listed =
            pass == BlockDownload::kMaxAnnouncedStalls ? std::vector<uint64_t>{withholder_id} : std::vector<uint64_t>{};
        EXPECT_EQ(timed_out.dropped, listed) << "pass " << pass;
    }
    EXPECT_EQ(node.sync.GetStats().stalls_detected,
              BlockDownload::kMaxAnnouncedStalls * BlockSyncManager::kMaxInFlightPerPeer + 2);
}

}  // namespace
}  // namespace brivane::node
