// A peer holds the ancestors of the blocks it shows: one that announced only the tip of a
// stored chain (whose headers another peer sent) is asked for the blocks below it ahead of their
// parents, as if it had sent their headers, so that the catch-up is served by every peer that
// holds the chain and not only by the one whose headers were stored. On a test clock that moves
// only as the peer delivers, with the stall thread's passes run on the way.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "node/block_sync_test_util.h"
#include "test_util/manual_clock.h"

namespace brivane::node {
namespace {

using sync_test::Chain;
using sync_test::ClockStepper;
using sync_test::FakePeer;
using sync_test::ItemsOf;
using sync_test::SyncNode;

std::vector<primitives::Hash256> TipHolderAsks(FakePeer& peer, uint64_t nonce) {
    std::vector<primitives::Hash256> hashes;
    for (const net::Message& message : peer.CollectBeforePong(net::MessageType::GetData, nonce)) {
        for (const net::InvItem& item : ItemsOf(message)) hashes.push_back(item.hash);
    }
    return hashes;
}

std::vector<primitives::Hash256> TipHolderHashes(const std::vector<primitives::CBlock>& chain, std::size_t from,
                                                 std::size_t to) {
    std::vector<primitives::Hash256> hashes;
    for (std::size_t i = from; i < to; ++i) hashes.push_back(chain[i].GetHash());
    return hashes;
}

// The headers of ten blocks come from a peer that takes no request; another peer announces only
// the tenth block by INV. It is asked for the first block and, ahead of it, for the second (one
// request ahead while it has delivered nothing); once it delivers, for three more ahead. (Before,
// it was asked for one block at a time, each once its parent had connected: it had not shown
// the blocks below its tip.)
TEST(BlockSyncTipHolders, APeerThatAnnouncedTheTipIsAskedForTheBlocksBelowIt) {
    test::ManualClock clock;
    SyncNode node(clock);
    ClockStepper stepper(clock, node.sync);
    const std::vector<primitives::CBlock> chain = Chain(node.Tip(), 10);
    std::vector<primitives::CBlockHeader> headers(chain.begin(), chain.end());

    FakePeer header_peer(node, "127.0.0.1");
    const uint64_t header_id = node.OnlyPeerId();
    ASSERT_TRUE(header_peer.Next(net::MessageType::GetHeaders).has_value());
    FakePeer tip_peer(node, "127.0.1.1");
    ASSERT_TRUE(tip_peer.Next(net::MessageType::GetHeaders).has_value());
    ASSERT_TRUE(sync_test::WaitFor([&] { return node.sync.GetPeerStats().size() == 2; }));

    BlockSyncTestAccess::SetBackoff(node.sync, header_id, 600 * BlockSyncManager::kSecondNanos);
    header_peer.Send(net::MakeHeadersMessage(headers));
    ASSERT_TRUE(sync_test::WaitFor([&] { return BlockSyncTestAccess::HeaderStored(node.sync, chain.back().GetHash()); }));

    tip_peer.Send(net::MakeInvMessage({net::InvItem{sync_test::kInvBlock, chain.back().GetHash()}}));
    EXPECT_EQ(TipHolderAsks(tip_peer, 1), TipHolderHashes(chain, 0, 2));
    stepper.Deliver(tip_peer, chain[0]);
    ASSERT_TRUE(sync_test::WaitFor([&] { return node.chain.GetHeight() == 1; }));
    EXPECT_EQ(TipHolderAsks(tip_peer, 2), TipHolderHashes(chain, 2, 5));
    EXPECT_TRUE(TipHolderAsks(header_peer, 3).empty());
    EXPECT_EQ(node.Score(), 0);
}

}  // namespace
}  // namespace brivane::node
