// Blocks above a block the chain refused: they can never connect, so none is asked for once the
// refusal is known, and the requests for them made before it give their slots back at once.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstddef>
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
using sync_test::FakePeer;
using sync_test::ItemsOf;
using sync_test::SyncNode;

// The block hashes of the GETDATAs among `messages`.
std::vector<primitives::Hash256> RefusedBranchAsks(const std::vector<net::Message>& messages) {
    std::vector<primitives::Hash256> hashes;
    for (const net::Message& message : messages) {
        for (const net::InvItem& item : ItemsOf(message)) hashes.push_back(item.hash);
    }
    return hashes;
}

// A peer sends the headers of a block that breaks a rule and of seven blocks on it. The node asks
// for the refused block and, ahead of it, for blocks above it; once the block is refused, the
// requests for the blocks above it are released, and when the branch is announced again only the
// refused block is asked for. (Before, the requests above it held the peer's slots until they
// timed out, and every new showing of the branch asked for blocks above the refused one again.)
TEST(BlockSyncRefusedBranch, BlocksAboveARefusedBlockAreNotAskedFor) {
    test::ManualClock clock;
    SyncNode node(clock);
    const primitives::CBlock genesis = node.Tip();
    primitives::CBlock bad = test::BlockOn(genesis.GetHash(), genesis.time, 1, 9, 1);
    bad.vtx[0].vout[0].value += 1;
    test::FinalizeBlock(bad);
    const std::vector<primitives::CBlockHeader> above = test::HeaderBranch(bad, 7, 0x51);
    std::set<primitives::Hash256> above_hashes;
    for (const primitives::CBlockHeader& header : above) above_hashes.insert(header.GetHash());

    FakePeer peer(node);
    const uint64_t id = node.OnlyPeerId();
    ASSERT_TRUE(peer.Next(net::MessageType::GetHeaders).has_value());
    std::vector<primitives::CBlockHeader> headers{sync_test::HeaderOf(bad)};
    headers.insert(headers.end(), above.begin(), above.end());
    peer.Send(net::MakeHeadersMessage(headers));
    const std::vector<primitives::Hash256> before = RefusedBranchAsks(peer.CollectBeforePong(net::MessageType::GetData, 1));
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(before.front(), bad.GetHash());

    testing::internal::CaptureStderr();
    peer.Send(BlockMessage(bad));
    std::vector<net::Message> after = peer.CollectBeforePong(net::MessageType::GetData, 2);
    // A pass or two of the stall thread, which offers queued blocks.
    BlockSyncTestAccess::StallPass(node.sync);
    for (net::Message& message : peer.CollectBeforePong(net::MessageType::GetData, 3)) after.push_back(std::move(message));
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_NE(log.find("[sync] failed to connect block " + test::HexOf(bad) + ": "), std::string::npos) << log;
    std::size_t asked_above = 0;
    for (const primitives::Hash256& hash : RefusedBranchAsks(after)) asked_above += above_hashes.contains(hash) ? 1U : 0U;
    std::printf("[ figures  ] asked before the refusal: %zu blocks; blocks above it asked while it was checked: %zu\n",
                before.size(), asked_above);
    // The copy's arrival itself fills the peer's slots before the block is checked (its first
    // delivery lifts the limit on requests ahead), which may be blocks above it; those are
    // released with the refusal below.
    EXPECT_LT(asked_above, BlockSyncManager::kMaxInFlightPerPeer);
    // Nothing is left waiting on the peer: its slots are free for blocks that can connect.
    EXPECT_TRUE(sync_test::WaitFor([&] {
        for (const BlockSyncManager::PeerSyncStats& stats : node.sync.GetPeerStats()) {
            if (stats.id == id && stats.in_flight != 0) return false;
        }
        return node.sync.GetStats().pending_blocks == 0;
    }));

    // The peer announces the branch again: the refused block is asked for afresh (it may have
    // been refused for a passing reason), the blocks above it only once it connects.
    peer.Send(net::MakeInvMessage({net::InvItem{sync_test::kInvBlock, above.back().GetHash()}}));
    ASSERT_TRUE(peer.Next(net::MessageType::GetHeaders).has_value());
    peer.Send(net::MakeHeadersMessage(headers));
    const std::vector<primitives::Hash256> again = RefusedBranchAsks(peer.CollectBeforePong(net::MessageType::GetData, 4));
    EXPECT_EQ(again, std::vector<primitives::Hash256>{bad.GetHash()});
    EXPECT_EQ(node.Score(), 0);
}

}  // namespace
}  // namespace brivane::node
