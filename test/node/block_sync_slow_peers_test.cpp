// Peers that answer block requests late or not at all: the block the chain needs next is asked
// of a second peer once the first is slow, and a peer overtaken again and again is no longer
// asked first; a late copy of a block still wanted is used; blame for a request that times out
// is settled when it is made; and what a peer cost follows its address into its next session.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "node/block_sync_test_util.h"
#include "test_util/manual_clock.h"
#include "test_util/time_scale.h"

namespace brivane::node {
namespace {

using namespace std::chrono_literals;
using sync_test::BlockMessage;
using sync_test::Chain;
using sync_test::FakePeer;
using sync_test::ItemsOf;
using sync_test::SyncNode;
using test::ManualClock;

net::Message HeadersMessage(const primitives::CBlock& block) {
    return net::MakeHeadersMessage({static_cast<const primitives::CBlockHeader&>(block)});
}

// The peer announces `block` as a node does: INV, then its header when asked.
void Announce(FakePeer& peer, const primitives::CBlock& block) {
    peer.Send(net::MakeInvMessage({net::InvItem{static_cast<uint32_t>(net::InvType::Block), block.GetHash()}}));
    ASSERT_TRUE(peer.Next(net::MessageType::GetHeaders).has_value());
    peer.Send(HeadersMessage(block));
}

// The id of the one peer with sync state that is not among `known`, once there is one.
uint64_t NewPeerId(SyncNode& node, const std::set<uint64_t>& known) {
    uint64_t found = 0;
    EXPECT_TRUE(sync_test::WaitFor([&] {
        for (const BlockSyncManager::PeerSyncStats& stats : node.sync.GetPeerStats()) {
            if (!known.contains(stats.id)) found = stats.id;
        }
        return found != 0;
    }));
    return found;
}

std::optional<BlockSyncManager::PeerSyncStats> StatsOf(SyncNode& node, uint64_t id) {
    for (const BlockSyncManager::PeerSyncStats& stats : node.sync.GetPeerStats()) {
        if (stats.id == id) return stats;
    }
    return std::nullopt;
}

using sync_test::ExpectAskedFor;

// The blocks asked of `peer` (id `id`): those its messages so far drew at once (the node handles
// a peer's messages in order, so they come before the PONG to a PING sent now), or else those the
// stall thread's passes ask of it within `span` on the node's clock, moved step by step.
std::vector<primitives::Hash256> AskedOf(ManualClock& clock, SyncNode& node, FakePeer& peer, uint64_t id,
                                         int64_t span, uint64_t nonce) {
    std::vector<net::Message> asks = peer.CollectBeforePong(net::MessageType::GetData, nonce);
    if (asks.empty() && sync_test::RunPassesFor(clock, node.sync, span, [&] {
            const std::optional<BlockSyncManager::PeerSyncStats> stats = StatsOf(node, id);
            return stats && stats->in_flight > 0;
        })) {
        if (std::optional<net::Message> ask = peer.Next(net::MessageType::GetData)) asks.push_back(std::move(*ask));
    }
    std::vector<primitives::Hash256> hashes;
    for (const net::Message& ask : asks) {
        for (const net::InvItem& item : ItemsOf(ask)) hashes.push_back(item.hash);
    }
    return hashes;
}

// A peer that shows each block first and then sits on its request: after the slow-answer
// deadline the other peer is asked too and its copy is used; once that peer has answered, it is
// asked as soon as the wait is clearly longer than it takes, without waiting for the deadline;
// after two such take-overs the other peer is asked first, at once, for a block both announced.
TEST(BlockSyncSlowAnswer, AnotherPeerIsAskedAfterTheDeadlineAndTheSlowPeerLosesFirstPlace) {
    ManualClock clock;
    SyncNode node(clock);
    const std::vector<primitives::CBlock> blocks = Chain(node.Tip(), 3);

    FakePeer other(node, "127.0.0.1");
    ASSERT_TRUE(other.Next(net::MessageType::GetHeaders).has_value());
    const uint64_t other_id = node.OnlyPeerId();
    FakePeer slow(node, "127.0.1.1");
    ASSERT_TRUE(slow.Next(net::MessageType::GetHeaders).has_value());
    const uint64_t slow_id = NewPeerId(node, {other_id});

    testing::internal::CaptureStderr();
    for (std::size_t i = 0; i < 2; ++i) {
        Announce(slow, blocks[i]);
        // Once it answered late, its block may be held back a while for a faster peer's
        // announcement.
        ASSERT_EQ(AskedOf(clock, node, slow, slow_id, 5 * BlockSyncManager::kSecondNanos, 10 + i),
                  std::vector<primitives::Hash256>{blocks[i].GetHash()});
        const int64_t asked = clock.NowNanos();
        // The first time not before the deadline, and soon after it; then as soon as the wait is
        // clearly longer than the other peer takes.
        const auto other_asked = [&] {
            const std::vector<uint64_t> further = BlockSyncTestAccess::FurtherPeers(node.sync, blocks[i].GetHash());
            return std::find(further.begin(), further.end(), other_id) != further.end();
        };
        ASSERT_TRUE(sync_test::RunPassesFor(clock, node.sync, 6 * BlockSyncManager::kSecondNanos, other_asked));
        ExpectAskedFor(other, blocks[i]);
        const int64_t waited = clock.NowNanos() - asked;
        if (i == 0) {
            EXPECT_GE(waited, BlockSyncManager::kMinSlowAnswerNanos);
        } else {
            EXPECT_LT(waited, BlockSyncManager::kMinSlowAnswerNanos);
        }
        other.Send(BlockMessage(blocks[i]));
        ASSERT_TRUE(sync_test::WaitFor([&] { return node.chain.GetHeight() == i + 1; }));
        // The slow copy that follows is no longer wanted, and costs nothing.
        slow.Send(BlockMessage(blocks[i]));
    }
    EXPECT_TRUE(sync_test::PingAnswered(slow, 1));

    // Now, once the other peer shows the block too, it is asked at once, and the slow one not
    // at all.
    Announce(slow, blocks[2]);
    // (Its header is stored already: the node does not ask for it again.)
    ASSERT_TRUE(sync_test::WaitFor([&] { return BlockSyncTestAccess::HeaderStored(node.sync, blocks[2].GetHash()); }));
    other.Send(net::MakeInvMessage({net::InvItem{static_cast<uint32_t>(net::InvType::Block), blocks[2].GetHash()}}));
    EXPECT_EQ(AskedOf(clock, node, other, other_id, 1500 * 1'000'000, 3),
              std::vector<primitives::Hash256>{blocks[2].GetHash()});
    EXPECT_TRUE(slow.CollectBeforePong(net::MessageType::GetData, 2).empty());
    other.Send(BlockMessage(blocks[2]));
    ASSERT_TRUE(sync_test::WaitFor([&] { return node.chain.GetHeight() == 3; }));
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_NE(log.find("[sync] block " + test::HexOf(blocks[0]) + " asked of peer " + std::to_string(slow_id)),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("has not come; asking peer " + std::to_string(other_id) + " too\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[sync] peer " + std::to_string(slow_id) +
                       ": 2 of its block requests were answered first by other peers; they are asked before it "
                       "from now on\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(node.Score(), 0);
    EXPECT_EQ(StatsOf(node, slow_id)->stall_count, 0U);
}

// The only peer takes longer than the stall limit to send a block: the request times out and
// the peer is in back-off, but the copy it sends then is still wanted and is used.
TEST(BlockSyncSlowAnswer, ALateCopyOfABlockStillWantedIsUsed) {
    ManualClock clock;
    SyncNode node(clock);
    const std::vector<primitives::CBlock> blocks = Chain(node.Tip(), 2);

    FakePeer peer(node);
    ASSERT_TRUE(peer.Next(net::MessageType::GetHeaders).has_value());
    peer.Send(net::MakeHeadersMessage({blocks[0], blocks[1]}));
    ExpectAskedFor(peer, blocks[0]);
    // The second block was asked for ahead of the first: both time out, one stall of the peer's.
    clock.Advance(BlockSyncManager::kStallTimeoutNanos + 1);
    BlockSyncTestAccess::StallPass(node.sync);
    ASSERT_EQ(node.sync.GetStats().stalls_detected, 2U);
    ASSERT_EQ(node.Score(), 1);

    testing::internal::CaptureStderr();
    peer.Send(BlockMessage(blocks[0]));
    const bool connected = sync_test::WaitFor([&] { return node.chain.GetHeight() == 1; });
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(connected) << log;
    EXPECT_NE(log.find(" delivered block " + test::HexOf(blocks[0]) +
                       " after its request timed out; the block is still wanted and used\n"),
              std::string::npos)
        << log;
    // A second copy is not wanted any more: dropped, and nothing is asked for it.
    peer.Send(BlockMessage(blocks[0]));
    EXPECT_TRUE(sync_test::PingAnswered(peer, 1));
    EXPECT_EQ(node.chain.GetHeight(), 1U);
}

// A peer whose block bytes keep arriving is still sending (a large block over a slow link, or
// blocks asked before it): past the time-out its request is not a stall while block bytes came
// since the last look, and is one once they stop, or once the request has waited the longest a
// sending peer is given. Other messages are no block on its way: a peer that merely answers
// PINGs stalls at the first look past the time-out.
TEST(BlockSyncSlowAnswer, BytesStillArrivingHoldOffTheStallUpToItsBound) {
    struct Case {
        const char* name;
        bool block_bytes;        // block bytes arrive before the first pass past the time-out
        int64_t second_age;      // how much older the request is at the second pass
        bool bytes_before_second_pass;
    };
    const Case cases[] = {
        {"bytes stopped", true, 0, false},
        {"past the bound", true, BlockSyncManager::kMaxReceivingStallNanos, true},
        {"only PINGs", false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        SyncNode node(clock);
        const std::vector<primitives::CBlock> blocks = Chain(node.Tip(), 3);
        FakePeer peer(node);
        const uint64_t id = node.OnlyPeerId();
        ASSERT_TRUE(peer.Next(net::MessageType::GetHeaders).has_value());
        peer.Send(net::MakeHeadersMessage({blocks[0]}));
        ExpectAskedFor(peer, blocks[0]);
        // Blocks that come while the first is awaited: asked of the peer too, each cached as an
        // orphan when it comes (which shows it was read).
        const auto send_block = [&](const primitives::CBlock& block) {
            BlockSyncTestAccess::MarkRequested(node.sync, block.GetHash(), id);
            peer.Send(BlockMessage(block));
            ASSERT_TRUE(sync_test::WaitFor(
                [&] { return BlockSyncTestAccess::Orphans(node.sync).cached.contains(block.GetHash()); }));
        };

        // Past the time-out, bytes came since the last look.
        clock.Advance(BlockSyncManager::kStallTimeoutNanos + 1);
        if (c.block_bytes) {
            send_block(blocks[1]);
        } else {
            ASSERT_TRUE(sync_test::PingAnswered(peer, 1));
        }
        BlockSyncTestAccess::StallPass(node.sync);
        EXPECT_EQ(node.sync.GetStats().stalls_detected, c.block_bytes ? 0U : 1U);
        if (!c.block_bytes) continue;

        clock.Advance(c.second_age);
        if (c.bytes_before_second_pass) send_block(blocks[2]);
        BlockSyncTestAccess::StallPass(node.sync);
        EXPECT_EQ(node.sync.GetStats().stalls_detected, 1U);
    }
}

// Blame is settled when a request is made: a peer asked for a block it never announced is not
// blamed when the request times out, even after the header's only sender left (the header is
// gone then, and used to count as announced by anyone).
TEST(BlockSyncBlame, APeerIsNotBlamedForABlockWhoseHeaderLeftWithAnotherPeer) {
    ManualClock clock;
    SyncNode node(clock);
    const std::vector<primitives::CBlock> blocks = Chain(node.Tip(), 1);

    FakePeer honest(node, "127.0.0.1");
    ASSERT_TRUE(honest.Next(net::MessageType::GetHeaders).has_value());
    const uint64_t honest_id = node.OnlyPeerId();
    {
        FakePeer announcer(node, "127.0.1.1");
        ASSERT_TRUE(announcer.Next(net::MessageType::GetHeaders).has_value());
        const uint64_t announcer_id = NewPeerId(node, {honest_id});
        // The announcer takes no request itself: its block is offered to the honest peer.
        BlockSyncTestAccess::SetBackoff(node.sync, announcer_id, 600 * BlockSyncManager::kSecondNanos);
        announcer.Send(HeadersMessage(blocks[0]));
        ASSERT_TRUE(sync_test::WaitFor([&] { return BlockSyncTestAccess::HeaderStored(node.sync, blocks[0].GetHash()); }));
        BlockSyncTestAccess::OfferAsOutbound(node.sync, {honest_id});
        ExpectAskedFor(honest, blocks[0]);
    }
    ASSERT_TRUE(sync_test::WaitFor([&] { return node.sync.GetPeerStats().size() == 1; }));
    ASSERT_FALSE(BlockSyncTestAccess::HeaderStored(node.sync, blocks[0].GetHash()));

    for (int round = 0; round < 3; ++round) {
        // Past the stall time-out and the back-off a stall starts.
        clock.Advance(BlockSyncManager::kStallTimeoutNanos + 1);
        BlockSyncTestAccess::StallPass(node.sync);
    }
    ASSERT_TRUE(StatsOf(node, honest_id).has_value());
    EXPECT_EQ(StatsOf(node, honest_id)->stall_count, 0U);
    EXPECT_EQ(node.Score(), 0);
}

// A peer that shows a block, never sends it and closes its session after each stall is cut on
// its third stall all the same: the count belongs to its address, not to the session.
TEST(BlockSyncBlame, UnansweredRequestsFollowTheAddressIntoTheNextSession) {
    ManualClock clock;
    SyncNode node(clock);
    const std::vector<primitives::CBlock> blocks = Chain(node.Tip(), 1);

    testing::internal::CaptureStderr();
    std::string farewell;
    std::set<uint64_t> seen;
    for (uint64_t session = 1; session <= BlockSyncManager::kMaxAnnouncedStalls; ++session) {
        // The previous session is over before the next begins.
        ASSERT_TRUE(sync_test::WaitFor([&] { return node.sync.GetPeerStats().empty(); }));
        FakePeer withholder(node, "127.0.1.1");
        ASSERT_TRUE(withholder.Next(net::MessageType::GetHeaders).has_value());
        const uint64_t id = NewPeerId(node, seen);
        seen.insert(id);
        withholder.Send(HeadersMessage(blocks[0]));
        ExpectAskedFor(withholder, blocks[0]);
        clock.Advance(BlockSyncManager::kStallTimeoutNanos + 1);
        BlockSyncTestAccess::StallPass(node.sync);
        farewell = "[sync] disconnecting peer " + std::to_string(id) + ": " +
                   std::to_string(BlockSyncManager::kMaxAnnouncedStalls) +
                   " requests for blocks it announced went unanswered\n";
        if (session < BlockSyncManager::kMaxAnnouncedStalls) {
            EXPECT_EQ(StatsOf(node, id)->stall_count, session);
        }
        // It leaves (or is cut), and comes back from the same address.
    }
    ASSERT_TRUE(sync_test::WaitFor([&] { return node.sync.GetPeerStats().empty(); }));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(farewell), std::string::npos) << log;
    EXPECT_NE(log.find(" from 127.0.1.1 resumes with 2 unanswered requests for blocks it announced in earlier "
                       "sessions\n"),
              std::string::npos)
        << log;
}

}  // namespace
}  // namespace brivane::node
