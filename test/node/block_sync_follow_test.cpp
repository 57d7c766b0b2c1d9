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
#include "primitives/block_serialize.h"
#include "test_util/time_scale.h"

namespace brivane::node {
namespace {

using namespace std::chrono_literals;
using sync_test::FakePeer;
using sync_test::ItemsOf;
using sync_test::SyncNode;

constexpr uint32_t kInvBlock = static_cast<uint32_t>(net::InvType::Block);
constexpr const char* kUnsolicited = " sent unsolicited HEADERS, ignoring";

const primitives::CBlockHeader& HeaderOf(const primitives::CBlock& block) { return block; }

net::Message InvOf(const primitives::CBlock& block) {
    return net::MakeInvMessage({net::InvItem{kInvBlock, block.GetHash()}});
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

TEST(BlockSyncFollow, ABlockAnnouncedAfterASilentAnswerIsAskedForAtOnce) {
    SyncNode node;
    const primitives::CBlock genesis = node.Tip();
    const primitives::CBlock one = test::BlockOn(genesis.GetHash(), genesis.time, 1, 1);

    FakePeer peer(node);
    // The request made on connecting: the peer has nothing beyond genesis yet and, as a node
    // like this one does, answers nothing.
    ASSERT_TRUE(peer.Next(net::MessageType::GetHeaders).has_value());
    // Then it finds a block and announces it, well inside the first request's deadline.
    const auto announced = std::chrono::steady_clock::now();
    peer.Send(InvOf(one));
    // At once, not when the first request's 30 s deadline has passed.
    ASSERT_TRUE(peer.Next(net::MessageType::GetHeaders, brivane::test::Scaled(2000ms)).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - announced, brivane::test::Scaled(2s));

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

TEST(BlockSyncFollow, EveryAnswerWithinItsDeadlineIsSolicitedAndOneMoreIsNot) {
    SyncNode node;
    const primitives::CBlock genesis = node.Tip();
    const primitives::CBlock one = test::BlockOn(genesis.GetHash(), genesis.time, 1, 1);
    const primitives::CBlock two = test::BlockOn(one.GetHash(), one.time, 2, 1);
    const primitives::CBlock three = test::BlockOn(two.GetHash(), two.time, 3, 1);

    FakePeer peer(node);
    ASSERT_TRUE(peer.Next(net::MessageType::GetHeaders).has_value());
    testing::internal::CaptureStderr();
    // Announcements that reach the node before the answers to its requests: the first draws a
    // second request, the next ones none, since two answers may still be on their way.
    peer.Send(InvOf(one));
    EXPECT_EQ(peer.CollectBeforePong(net::MessageType::GetHeaders, 1).size(), 1U);
    peer.Send(InvOf(two));
    peer.Send(InvOf(three));
    EXPECT_TRUE(peer.CollectBeforePong(net::MessageType::GetHeaders, 2).empty());

    // The peer answers both requests; the announcement held back is asked for after the first
    // answer, and that request's answer is solicited too.
    peer.Send(net::MakeHeadersMessage({HeaderOf(one)}));
    EXPECT_EQ(peer.CollectBeforePong(net::MessageType::GetHeaders, 3).size(), 1U);
    peer.Send(net::MakeHeadersMessage({HeaderOf(one), HeaderOf(two)}));
    peer.Send(net::MakeHeadersMessage({HeaderOf(one), HeaderOf(two), HeaderOf(three)}));
    EXPECT_TRUE(peer.CollectBeforePong(net::MessageType::GetHeaders, 4).empty());
    EXPECT_EQ(node.Score(), 0);
    EXPECT_EQ(node.sync.GetStats().best_header_height, 3U);

    // Every request is settled: one HEADERS more is unsolicited, as before.
    peer.Send(net::MakeHeadersMessage({HeaderOf(one)}));
    EXPECT_TRUE(peer.CollectBeforePong(net::MessageType::GetHeaders, 5).empty());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Occurrences(log, kUnsolicited), 1U) << log;
    EXPECT_EQ(node.Score(), 5);
}

TEST(BlockSyncStall, AStalledBlockIsAskedForAgainWhenItsOnlyPeerLeavesBackOff) {
    SyncNode node;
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
    BlockSyncTestAccess::AgeBlockRequests(node.sync, BlockSyncManager::kStallTimeoutNanos + 1);
    BlockSyncTestAccess::StallPass(node.sync);
    EXPECT_EQ(node.sync.GetStats().stalls_detected, 1U);
    EXPECT_EQ(node.Score(), 1);
    EXPECT_TRUE(peer.CollectBeforePong(net::MessageType::GetData, 1).empty());

    // Once the back-off is over, the next pass asks the same peer again: nothing else would.
    BlockSyncTestAccess::EndBackoffs(node.sync);
    BlockSyncTestAccess::StallPass(node.sync);
    expect_request_for_one(peer.Next(net::MessageType::GetData));

    std::vector<uint8_t> bytes;
    primitives::SerializeBlock(one, bytes);
    peer.Send(net::MakeBlockMessage(bytes));
    EXPECT_TRUE(net::test::WaitFor([&] { return node.chain.GetHeight() == 1; }));
}

}  // namespace
}  // namespace brivane::node
