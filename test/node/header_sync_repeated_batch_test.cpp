// A full header batch that mostly repeats stored headers draws no GETHEADERS of its own, even with
// the best header within a batch of the chain: its follow-up, asked from the tip, would repeat them
// again bar the few blocks connected meanwhile, and so on with each answer, one peer alone showing
// the chain ahead while the others wait. Its sender is asked with the others once the chain reaches
// the best header. A full batch that was mostly new, or that leaves nothing stored above the tip,
// is still followed up at once.
//
// The clock stands still: no pass runs, so every GETHEADERS comes from a batch or a block.
#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "consensus/coins.h"
#include "node/block_sync_test_util.h"
#include "test_util/manual_clock.h"

namespace brivane::node {
namespace header_sync_repeated_batch_test {

using sync_test::BlockMessage;
using sync_test::FakePeer;
using sync_test::SyncNode;

constexpr std::size_t kBatch = BlockSyncManager::kMaxHeadersPerBatch;

// The node is never restarted: rewriting the coin set after each of two thousand blocks would
// cost most of the test's time.
bool NoCoinSnapshotForRepeatedBatches(const consensus::UTXOSet& /*set*/, const std::string& /*path*/) {
    return true;
}

// HEADERS with the headers of `chain[from, from + kBatch)`.
net::Message FullBatchFrom(const std::vector<primitives::CBlock>& chain, std::size_t from) {
    return net::MakeHeadersMessage(std::vector<primitives::CBlockHeader>(
        chain.begin() + static_cast<std::ptrdiff_t>(from), chain.begin() + static_cast<std::ptrdiff_t>(from + kBatch)));
}

// The tips of the locators of the GETHEADERS the peer was sent by what it sent before (null for
// an empty locator).
std::vector<primitives::Hash256> LocatorTipsSentTo(FakePeer& peer) {
    std::vector<primitives::Hash256> tips;
    for (const net::Message& message : peer.CollectBeforePong(net::MessageType::GetHeaders)) {
        net::GetHeadersPayload request;
        EXPECT_TRUE(net::ParseGetHeadersMessage(message, &request));
        tips.push_back(request.locator.empty() ? primitives::Hash256{} : request.locator.front());
    }
    return tips;
}

void ConnectDirectly(SyncNode& node, const primitives::CBlock& block) {
    std::string reason;
    ASSERT_TRUE(node.chain.ProcessBlock(block, &reason)) << reason;
}

TEST(HeaderSyncRepeatedBatch, OnlyAMostlyNewFullBatchIsFollowedUpAtOnceAndEverySenderOnceTheChainReachesIt) {
    test::ManualClock clock;
    SyncNode node(clock);
    node.chain.SetUTXOSnapshotWriter(&NoCoinSnapshotForRepeatedBatches);
    const std::vector<primitives::CBlock> chain = sync_test::Chain(node.Tip(), static_cast<uint32_t>(kBatch + 1));

    // Both join at the genesis block: each is asked for the headers after it.
    FakePeer first(node, "127.0.0.1");
    const uint64_t first_id = node.OnlyPeerId();
    ASSERT_NO_FATAL_FAILURE(sync_test::ReadGetHeadersOnConnect(first));
    FakePeer late(node, "127.0.0.2");
    ASSERT_NO_FATAL_FAILURE(sync_test::ReadGetHeadersOnConnect(late));

    // The first answers once a block has come another way: its batch, new but for that block,
    // leaves the best header 1,999 above the chain and is followed up at once, from the tip.
    ConnectDirectly(node, chain[0]);
    first.Send(FullBatchFrom(chain, 0));
    EXPECT_EQ(LocatorTipsSentTo(first), std::vector<primitives::Hash256>{chain[0].GetHash()});
    ASSERT_EQ(node.sync.GetStats().best_header_height, kBatch);

    // Its answer comes after one more block: all stored or held but its last header. Followed up
    // again it would go on so, a few headers per answer, for as long as blocks connect.
    ConnectDirectly(node, chain[1]);
    first.Send(FullBatchFrom(chain, 1));
    EXPECT_TRUE(LocatorTipsSentTo(first).empty());
    EXPECT_EQ(node.sync.GetStats().best_header_height, kBatch + 1);

    // The other peer's answer to its first request comes late: nothing in it is new.
    late.Send(FullBatchFrom(chain, 0));
    EXPECT_TRUE(LocatorTipsSentTo(late).empty());

    // Once the chain reaches the best header (its last block delivered by the first peer), both
    // are asked for what follows, from there.
    for (std::size_t i = 2; i < kBatch; ++i) ASSERT_NO_FATAL_FAILURE(ConnectDirectly(node, chain[i]));
    BlockSyncTestAccess::MarkRequested(node.sync, chain[kBatch].GetHash(), first_id, true);
    first.Send(BlockMessage(chain[kBatch]));
    ASSERT_TRUE(sync_test::WaitForHeight(node, kBatch + 1, sync_test::kOrderingLimit));
    const std::vector<primitives::Hash256> from_tip{chain[kBatch].GetHash()};
    EXPECT_EQ(LocatorTipsSentTo(first), from_tip);
    EXPECT_EQ(LocatorTipsSentTo(late), from_tip);

    // A full batch of blocks the chain holds, an answer from far behind, leaves nothing stored
    // above the tip: its follow-up repeats nothing, and is asked at once.
    late.Send(FullBatchFrom(chain, 0));
    EXPECT_EQ(LocatorTipsSentTo(late), from_tip);
    EXPECT_EQ(net::PeerManagerTestAccess::Score(node.peers, "127.0.0.1").value_or(0), 0);
    EXPECT_EQ(net::PeerManagerTestAccess::Score(node.peers, "127.0.0.2").value_or(0), 0);
}

}  // namespace header_sync_repeated_batch_test
}  // namespace brivane::node
