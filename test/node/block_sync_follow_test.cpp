// The block sync manager following a peer: a block announced after a GETHEADERS that drew
// silence is asked for at once, every answer within its deadline counts as solicited while one
// more does not, and a block whose request stalled is asked for again once the back-off ends
// even when no other peer could take it.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "node/block_sync_test_util.h"
#include "test_util/manual_clock.h"

namespace brivane::node {
namespace {

using namespace std::chrono_literals;
using sync_test::BlockMessage;
using sync_test::FakePeer;
using sync_test::ItemsOf;
using sync_test::SyncNode;

using sync_test::kInvBlock;
constexpr const char* kUnsolicited = " sent unsolicited HEADERS, ignoring";

using sync_test::HeaderOf;

net::Message InvOf(const primitives::CBlock& block) {
    return net::MakeInvMessage({net::InvItem{kInvBlock, block.GetHash()}});
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

TEST(BlockSyncFollow, ABlockAnnouncedAfterASilentAnswerIsAskedForAtOnce) {
    // The clock stands still unless the test moves it: "at once" is before it moved.
    test::ManualClock clock;
    SyncNode node(clock);
    const primitives::CBlock genesis = node.Tip();
    const primitives::CBlock one = test::BlockOn(genesis.GetHash(), genesis.time, 1, 1);

    FakePeer peer(node);
    // The request made on connecting: the peer has nothing beyond genesis yet and, as a node
    // like this one does, answers nothing.
    ASSERT_TRUE(peer.Next(net::MessageType::GetHeaders).has_value());
    // Then it finds a block and announces it, well inside the first request's deadline.
    const int64_t announced = clock.NowNanos();
    peer.Send(InvOf(one));
    // At once, not when the first request's 30 s deadline has passed: the node has asked by the
    // time it has handled the INV.
    EXPECT_EQ(peer.CollectBeforePong(net::MessageType::GetHeaders).size(), 1U);
    EXPECT_LT(clock.NowNanos() - announced, 2 * BlockSyncManager::kSecondNanos);

    testing::internal::CaptureStderr();
    peer.Send(net::MakeHeadersMessage({HeaderOf(one)}));
    const std::optional<net::Message> request = peer.Next(net::MessageType::GetData);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(request.has_value());
    ASSERT_EQ(ItemsOf(*request).size(), 1U);
    EXPECT_EQ(ItemsOf(*request)[0].hash, one.GetHash());
    EXPECT_EQ(log.find(kUnsolicited), std::string::npos) << log;
    EXPECT_EQ(node.Score(), 0);
}

// On a clock that stands still, every answer comes within its request's deadline.
TEST(BlockSyncFollow, EveryAnswerWithinItsDeadlineIsSolicitedAndOneMoreIsNot) {
    test::ManualClock clock;
    SyncNode node(clock);
    const primitives::CBlock genesis = node.Tip();
    const primitives::CBlock one = test::BlockOn(genesis.GetHash(), genesis.time, 1, 1);
    const primitives::CBlock two = test::BlockOn(one.GetHash(), one.time, 2, 1);
    const primitives::CBlock three = test::BlockOn(two.GetHash(), two.time, 3, 1);

    FakePeer peer(node);
    ASSERT_TRUE(peer.Next(net::MessageType::GetHeaders).has_value());
    testing::internal::CaptureStderr();
    // Announcements that reach the node before the answers to its requests: the first two draw
    // a request each, the next one none, since three answers may still be on their way.
    peer.Send(InvOf(one));
    EXPECT_EQ(peer.CollectBeforePong(net::MessageType::GetHeaders, 1).size(), 1U);
    peer.Send(InvOf(two));
    EXPECT_EQ(peer.CollectBeforePong(net::MessageType::GetHeaders, 2).size(), 1U);
    peer.Send(InvOf(three));
    EXPECT_TRUE(peer.CollectBeforePong(net::MessageType::GetHeaders, 3).empty());

    // The peer answers every request; the announcement held back is asked for after the first
    // answer, and that request's answer is solicited too.
    peer.Send(net::MakeHeadersMessage({HeaderOf(one)}));
    EXPECT_EQ(peer.CollectBeforePong(net::MessageType::GetHeaders, 4).size(), 1U);
    peer.Send(net::MakeHeadersMessage({HeaderOf(one), HeaderOf(two)}));
    peer.Send(net::MakeHeadersMessage({HeaderOf(one), HeaderOf(two), HeaderOf(three)}));
    peer.Send(net::MakeHeadersMessage({HeaderOf(one), HeaderOf(two), HeaderOf(three)}));
    EXPECT_TRUE(peer.CollectBeforePong(net::MessageType::GetHeaders, 6).empty());
    EXPECT_EQ(node.Score(), 0);
    EXPECT_EQ(node.sync.GetStats().best_header_height, 3U);

    // Every request is settled: one HEADERS more is unsolicited, as before.
    peer.Send(net::MakeHeadersMessage({HeaderOf(one)}));
    EXPECT_TRUE(peer.CollectBeforePong(net::MessageType::GetHeaders, 7).empty());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Occurrences(log, kUnsolicited), 1U) << log;
    EXPECT_EQ(node.Score(), 5);
}

TEST(BlockSyncStall, AStalledBlockIsAskedForAgainWhenItsOnlyPeerLeavesBackOff) {
    test::ManualClock clock;
    SyncNode node(clock);
    const primitives::CBlock genesis = node.Tip();
    const primitives::CBlock one = test::BlockOn(genesis.GetHash(), genesis.time, 1, 1);
    const auto expect_request_for_one = [&](std::optional<net::Message> request) {
        ASSERT_TRUE(request.has_value());
        ASSERT_EQ(ItemsOf(*request).size(), 1U);
        EXPECT_EQ(ItemsOf(*request)[0].hash, one.GetHash());
    };

    FakePeer peer(node);
    ASSERT_TRUE(peer.Next(net::MessageType::GetHeaders).has_value());
    peer.Send(net::MakeHeadersMessage({HeaderOf(one)}));
    expect_request_for_one(peer.Next(net::MessageType::GetData));

    // The request goes unanswered past its time: a stall, and the peer is in back-off.
    clock.Advance(BlockSyncManager::kStallTimeoutNanos + 1);
    BlockSyncTestAccess::StallPass(node.sync);
    EXPECT_EQ(node.sync.GetStats().stalls_detected, 1U);
    EXPECT_EQ(node.Score(), 1);
    EXPECT_TRUE(peer.CollectBeforePong(net::MessageType::GetData, 1).empty());

    // Once the back-off is over, the next pass asks the same peer again: nothing else would.
    clock.Advance(BlockDownload::kBackoffNanos);
    BlockSyncTestAccess::StallPass(node.sync);
    expect_request_for_one(peer.Next(net::MessageType::GetData));

    peer.Send(BlockMessage(one));
    EXPECT_TRUE(sync_test::WaitFor([&] { return node.chain.GetHeight() == 1; }));
}

// A peer that stalled and has delivered nothing since is passed over while another peer can
// take blocks. When the others are in back-off too, it gets a probe once its own back-off is
// over and none of them has a request in flight (so the probe holds nothing up), where it used
// to be passed over for as long as another peer was connected. A delivered block clears the mark.
TEST(BlockSyncStall, AStalledPeerIsProbedAfterItsBackOffAndADeliveryClearsTheMark) {
    test::ManualClock clock;
    SyncNode node(clock);
    std::vector<primitives::CBlock> blocks{node.Tip()};
    std::vector<primitives::CBlockHeader> headers;
    for (uint32_t height = 1; height <= 3; ++height) {
        blocks.push_back(test::BlockOn(blocks.back().GetHash(), blocks.back().time, height, 1));
        headers.push_back(blocks.back());
    }
    const auto requested = [&](FakePeer& peer, uint64_t nonce) {
        std::vector<primitives::Hash256> hashes;
        for (const net::Message& message : peer.CollectBeforePong(net::MessageType::GetData, nonce)) {
            for (const net::InvItem& item : ItemsOf(message)) hashes.push_back(item.hash);
        }
        return hashes;
    };
    using Hashes = std::vector<primitives::Hash256>;

    FakePeer stalled(node, "127.0.0.1");
    ASSERT_TRUE(stalled.Next(net::MessageType::GetHeaders).has_value());
    const uint64_t stalled_id = node.OnlyPeerId();
    // The other peer can take no block for now (it is in back-off itself) and never stalled.
    FakePeer other(node, "127.0.1.1");
    ASSERT_TRUE(other.Next(net::MessageType::GetHeaders).has_value());
    uint64_t other_id = 0;
    ASSERT_TRUE(sync_test::WaitFor([&] { return node.sync.GetPeerStats().size() == 2; }));
    for (const BlockSyncManager::PeerSyncStats& stats : node.sync.GetPeerStats()) {
        if (stats.id != stalled_id) other_id = stats.id;
    }
    BlockSyncTestAccess::SetBackoff(node.sync, other_id, 600 * BlockSyncManager::kSecondNanos);

    // The block above the first is asked for ahead of it (one such request while the peer has
    // delivered nothing); the two time out together, which is one stall of the peer's.
    stalled.Send(net::MakeHeadersMessage(headers));
    EXPECT_EQ(requested(stalled, 1), (Hashes{blocks[1].GetHash(), blocks[2].GetHash()}));
    clock.Advance(BlockSyncManager::kStallTimeoutNanos + 1);
    BlockSyncTestAccess::StallPass(node.sync);
    ASSERT_EQ(node.sync.GetStats().stalls_detected, 2U);
    ASSERT_EQ(node.Score(), 1);
    EXPECT_TRUE(BlockSyncTestAccess::SilentSinceStall(node.sync, stalled_id));
    // In back-off: nothing.
    BlockSyncTestAccess::OfferAsOutbound(node.sync, {stalled_id, other_id});
    EXPECT_TRUE(requested(stalled, 2).empty());

    // Back-off over, but the other peer has a request in flight: the download moves without
    // the stalled peer, which is not asked.
    BlockSyncTestAccess::SetBackoff(node.sync, stalled_id, 0);
    primitives::Hash256 elsewhere;
    elsewhere[0] = 0x77;
    BlockSyncTestAccess::MarkRequested(node.sync, elsewhere, other_id);
    BlockSyncTestAccess::OfferAsOutbound(node.sync, {stalled_id, other_id});
    EXPECT_TRUE(requested(stalled, 7).empty());

    // Nothing in flight elsewhere: the offer that passed over the other peer reaches it.
    BlockSyncTestAccess::ForgetRequest(node.sync, elsewhere);
    BlockSyncTestAccess::OfferAsOutbound(node.sync, {stalled_id, other_id});
    EXPECT_EQ(requested(stalled, 3), Hashes{blocks[1].GetHash()});
    EXPECT_TRUE(requested(other, 4).empty());

    // The probe is the block the chain needs next. It delivers: the mark is gone and the
    // blocks after it are asked of it at once.
    stalled.Send(BlockMessage(blocks[1]));
    EXPECT_EQ(requested(stalled, 5), (Hashes{blocks[2].GetHash(), blocks[3].GetHash()}));
    EXPECT_FALSE(BlockSyncTestAccess::SilentSinceStall(node.sync, stalled_id));
    EXPECT_EQ(node.chain.GetHeight(), 1U);
}

}  // namespace
}  // namespace brivane::node
