// Copies of a block whose body does not match its header: they say nothing about the header, so
// the block the header names is still taken from the peer that was asked, and only the sender of
// the bad copy pays.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "node/block_sync_test_util.h"
#include "test_util/manual_clock.h"
#include "primitives/block_serialize.h"
#include "test_util/time_scale.h"

namespace brivane::node {
namespace {

using namespace std::chrono_literals;
using sync_test::BlockMessage;
using sync_test::FakePeer;
using sync_test::ItemsOf;
using sync_test::SyncNode;

using sync_test::HeaderOf;

// The same header over a body whose coinbase pays one dov less: the merkle root no longer fits.
primitives::CBlock Mutated(const primitives::CBlock& block) {
    primitives::CBlock copy = block;
    copy.vtx[0].vout[0].value -= 1;
    return copy;
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

int32_t ScoreOf(SyncNode& node, const std::string& host) {
    return net::PeerManagerTestAccess::Score(node.peers, host).value_or(0);
}

uint64_t IdOtherThan(SyncNode& node, uint64_t known) {
    EXPECT_TRUE(sync_test::WaitFor([&] { return node.sync.GetPeerStats().size() == 2; }));
    for (const BlockSyncManager::PeerSyncStats& stats : node.sync.GetPeerStats()) {
        if (stats.id != known) return stats.id;
    }
    return 0;
}

// The honest peer was asked; an attacker races it with altered copies. The honest block is still
// taken when it comes, the header stays, and the attacker is scored for each copy, logged once.
TEST(BlockSyncBadCopies, AnAlteredCopyFromAnotherPeerLeavesTheRequestAndTheHeaderAlone) {
    test::ManualClock clock;
    SyncNode node(clock);
    const primitives::CBlock genesis = node.Tip();
    const primitives::CBlock one = test::BlockOn(genesis.GetHash(), genesis.time, 1, 1);

    FakePeer honest(node, "127.0.0.1");
    ASSERT_TRUE(honest.Next(net::MessageType::GetHeaders).has_value());
    const uint64_t honest_id = node.OnlyPeerId();
    FakePeer attacker(node, "127.0.1.1");
    ASSERT_TRUE(attacker.Next(net::MessageType::GetHeaders).has_value());
    const uint64_t attacker_id = IdOtherThan(node, honest_id);

    honest.Send(net::MakeHeadersMessage({HeaderOf(one)}));
    const std::optional<net::Message> request = honest.Next(net::MessageType::GetData);
    ASSERT_TRUE(request.has_value());
    ASSERT_EQ(ItemsOf(*request).size(), 1U);
    ASSERT_EQ(ItemsOf(*request)[0].hash, one.GetHash());

    testing::internal::CaptureStderr();
    attacker.Send(BlockMessage(Mutated(one)));
    attacker.Send(BlockMessage(Mutated(one)));
    // Both copies handled (the node answers a peer's messages in order).
    ASSERT_TRUE(sync_test::PingAnswered(attacker, 7));
    EXPECT_TRUE(BlockSyncTestAccess::HeaderStored(node.sync, one.GetHash()));
    EXPECT_EQ(node.chain.GetHeight(), 0U);

    honest.Send(BlockMessage(one));
    EXPECT_TRUE(sync_test::WaitFor([&] { return node.chain.GetHeight() == 1; }));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(node.Tip().GetHash(), one.GetHash());
    EXPECT_EQ(Occurrences(log, "[sync] peer " + std::to_string(attacker_id) + " sent a copy of block " +
                                   test::HexOf(one) + " that does not match its header (merkle root mismatch)\n"),
              1U)
        << log;
    EXPECT_EQ(log.find("failed to connect block"), std::string::npos) << log;
    EXPECT_EQ(ScoreOf(node, "127.0.1.1"), 40);
    EXPECT_EQ(ScoreOf(node, "127.0.0.1"), 0);
}

// The asked peer's own answer is the bad copy: no other answer will come from it, so the block
// is offered again at once instead of waiting out a stall, and its header still stands.
TEST(BlockSyncBadCopies, TheAskedPeersOwnAlteredCopyPutsTheBlockBackForTheNextOffer) {
    test::ManualClock clock;
    SyncNode node(clock);
    const primitives::CBlock genesis = node.Tip();
    const primitives::CBlock one = test::BlockOn(genesis.GetHash(), genesis.time, 1, 1);

    FakePeer peer(node);
    ASSERT_TRUE(peer.Next(net::MessageType::GetHeaders).has_value());
    peer.Send(net::MakeHeadersMessage({HeaderOf(one)}));
    ASSERT_TRUE(peer.Next(net::MessageType::GetData).has_value());

    testing::internal::CaptureStderr();
    peer.Send(BlockMessage(Mutated(one)));
    ASSERT_TRUE(sync_test::PingAnswered(peer, 3));
    (void)testing::internal::GetCapturedStderr();
    EXPECT_EQ(node.Score(), 20);

    // Nothing is in flight, so the next pass offers it to the peers that dialled in.
    BlockSyncTestAccess::StallPass(node.sync);
    const std::optional<net::Message> again = peer.Next(net::MessageType::GetData);
    ASSERT_TRUE(again.has_value());
    ASSERT_EQ(ItemsOf(*again).size(), 1U);
    EXPECT_EQ(ItemsOf(*again)[0].hash, one.GetHash());
    peer.Send(BlockMessage(one));
    EXPECT_TRUE(sync_test::WaitFor([&] { return node.chain.GetHeight() == 1; }));
    EXPECT_EQ(node.sync.GetStats().stalls_detected, 0U);
}

}  // namespace
}  // namespace brivane::node
