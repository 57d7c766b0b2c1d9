// Peers the node knows nothing about yet, equal in everything it ranks them by, as all peers are
// at start-up: the session that connected first is the further peer asked, whatever order the
// peer table keeps them in. A peer that means to hold blocks opens new sessions in numbers; an
// honest peer that was there before them is not put behind them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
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

// The newest session shows the block first and sits on it; two older sessions show it a moment
// later, both able to answer at once. Once the sitter is past its deadline, one more peer is asked:
// the oldest session, and only it. (Ties went to the peer table's order, which put the newer of
// the two first.)
TEST(BlockSyncSessionOrder, TheOldestOfPeersEqualInEverythingElseIsAskedNext) {
    test::ManualClock clock;
    SyncNode node(clock);
    const std::vector<primitives::CBlock> blocks = Chain(node.Tip(), 1);
    const primitives::CBlock& block = blocks.front();

    // Each from a /24 of its own, connected one after the other so that their ids follow that order.
    const auto connected = [&node](std::size_t count) {
        return sync_test::WaitFor([&] { return node.sync.GetPeerStats().size() == count; });
    };
    FakePeer oldest_peer(node, "127.0.1.1");
    ASSERT_TRUE(connected(1));
    FakePeer newer_peer(node, "127.0.2.1");
    ASSERT_TRUE(connected(2));
    FakePeer newest_peer(node, "127.0.3.1");
    ASSERT_TRUE(connected(3));
    ScriptedPeer oldest(oldest_peer, clock);
    ScriptedPeer newer(newer_peer, clock);
    ScriptedPeer sitter(newest_peer, clock, 0ms, ScriptedPeer::Answers::kNever);
    const std::vector<ScriptedPeer*> all{&oldest, &newer, &sitter};

    // Each has answered the node's first GETHEADERS before it knows the block: the sitter is the
    // first to show it.
    sync_test::SettleWithPeers(node.sync, all);
    sitter.Announce(block);
    ASSERT_TRUE(sync_test::WaitFor([&] { return BlockSyncTestAccess::HeaderStored(node.sync, block.GetHash()); }));
    // Asked at once, or at the next pass at the latest.
    ASSERT_TRUE(sync_test::RunWithPeersFor(clock, node.sync, all, BlockDownload::kSlowAnswerPassNanos,
                                           [&] { return sitter.Requests(block) == 1; }));
    clock.Advance(20ms);
    newer.Announce(block);
    oldest.Announce(block);
    sync_test::SettleWithPeers(node.sync, all);
    EXPECT_EQ(oldest.Requests(block) + newer.Requests(block), 0U) << "asked before the sitter's deadline";

    ASSERT_TRUE(sync_test::RunWithPeersFor(clock, node.sync, all, 5 * BlockSyncManager::kSecondNanos,
                                           [&] { return node.chain.GetHeight() >= 1; }));
    EXPECT_EQ(oldest.Requests(block), 1U);
    EXPECT_EQ(newer.Requests(block), 0U);
    EXPECT_EQ(node.Score(), 0);
}

}  // namespace
}  // namespace brivane::node
