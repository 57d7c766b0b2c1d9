// Sessions that have delivered no block yet: they cannot take the catch-up's requests (one
// request ahead of the parent each until they deliver), and one that shows blocks by INV alone
// and sits on them is blamed as one that sent their headers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "node/block_sync_test_util.h"
#include "node/scripted_peer.h"
#include "test_util/manual_clock.h"
#include "test_util/time_scale.h"

namespace brivane::node {
namespace {

using namespace std::chrono_literals;
using sync_test::Chain;
using sync_test::FakePeer;
using sync_test::ItemsOf;
using sync_test::SyncNode;

std::vector<primitives::CBlockHeader> HeadersOfChain(const std::vector<primitives::CBlock>& blocks) {
    std::vector<primitives::CBlockHeader> headers;
    for (const primitives::CBlock& block : blocks) headers.push_back(block);
    return headers;
}

// The id of the one peer with sync state not among `known`.
uint64_t UndeliveredNewPeer(SyncNode& node, const std::set<uint64_t>& known) {
    uint64_t found = 0;
    EXPECT_TRUE(sync_test::WaitFor([&] {
        for (const BlockSyncManager::PeerSyncStats& stats : node.sync.GetPeerStats()) {
            if (!known.contains(stats.id)) found = stats.id;
        }
        return found != 0;
    }));
    return found;
}

// Four sessions show a chain of 20 blocks by their headers and never answer: together they
// get 5 requests (the block the chain needs next, and one ahead of its parent each), not all 16
// of the node's. An honest peer that shows the chain after them gets requests at once and serves
// the whole chain. (Before, the four took all 16 requests, and the honest peer got none until
// their slow-answer deadlines passed, one round trip at a time.) The chain is served within 15 s
// of the node's clock, its passes run as the stall thread would run them.
TEST(BlockSyncUndelivered, SessionsThatDeliveredNothingHoldOneRequestAheadEach) {
    constexpr std::size_t kSitters = 4;
    constexpr uint32_t kBlocks = 20;
    test::ManualClock clock;
    SyncNode node(clock);
    const std::vector<primitives::CBlock> blocks = Chain(node.Tip(), kBlocks);
    const std::vector<primitives::CBlockHeader> headers = HeadersOfChain(blocks);

    std::vector<std::unique_ptr<FakePeer>> sitters;
    std::set<uint64_t> sitter_ids;
    std::size_t asked_sitters = 0;
    for (std::size_t k = 0; k < kSitters; ++k) {
        sitters.push_back(std::make_unique<FakePeer>(node, "127.0." + std::to_string(30 + k) + ".1"));
        sitter_ids.insert(UndeliveredNewPeer(node, sitter_ids));
        ASSERT_TRUE(sitters.back()->Next(net::MessageType::GetHeaders).has_value());
        sitters.back()->Send(net::MakeHeadersMessage(headers));
        std::size_t asked = 0;
        for (const net::Message& request : sitters.back()->CollectBeforePong(net::MessageType::GetData, k + 1)) {
            asked += ItemsOf(request).size();
        }
        // The first also gets the block whose parent the chain holds.
        EXPECT_LE(asked, k == 0 ? 2U : 1U) << "sitter " << k;
        asked_sitters += asked;
    }
    EXPECT_LE(asked_sitters, kSitters + 1);

    FakePeer honest_peer(node, "127.0.0.1");
    (void)UndeliveredNewPeer(node, sitter_ids);
    ASSERT_TRUE(honest_peer.Next(net::MessageType::GetHeaders).has_value());
    sync_test::ScriptedPeer honest(honest_peer, clock, 50ms);
    honest.Learn(blocks);
    honest_peer.Send(net::MakeHeadersMessage(headers));
    const std::vector<sync_test::ScriptedPeer*> served{&honest};
    ASSERT_TRUE(sync_test::RunWithPeersFor(clock, node.sync, served, 15 * BlockSyncManager::kSecondNanos,
                                           [&] { return node.chain.GetHeight() == kBlocks; }))
        << "height " << node.chain.GetHeight();
}

// A session's first block counts as its delivery whenever it comes, even at the very clock reading
// at which the session began (a clock that has not moved): from then on it may hold a full set of
// requests. (Before, a delivery was told by its time differing from the session's start, so a
// block delivered before the clock moved counted as none.)
TEST(BlockSyncUndelivered, AFirstBlockDeliveredBeforeTheClockMovesCountsAsADelivery) {
    constexpr uint32_t kBlocks = 12;
    test::ManualClock clock;
    SyncNode node(clock);
    const std::vector<primitives::CBlock> blocks = Chain(node.Tip(), kBlocks);
    FakePeer peer(node, "127.0.0.1");
    const uint64_t id = node.OnlyPeerId();
    ASSERT_TRUE(peer.Next(net::MessageType::GetHeaders).has_value());
    peer.Send(net::MakeHeadersMessage(HeadersOfChain(blocks)));
    std::set<primitives::Hash256> asked;
    for (const net::Message& request : peer.CollectBeforePong(net::MessageType::GetData)) {
        for (const net::InvItem& item : ItemsOf(request)) asked.insert(item.hash);
    }
    // Not yet vouched for: the block whose parent the chain holds, and one ahead of it.
    ASSERT_EQ(asked.size(), 2U);
    ASSERT_TRUE(asked.contains(blocks[0].GetHash()));

    peer.Send(sync_test::BlockMessage(blocks[0]));
    for (const net::Message& request : peer.CollectBeforePong(net::MessageType::GetData)) {
        for (const net::InvItem& item : ItemsOf(request)) asked.insert(item.hash);
    }
    ASSERT_EQ(node.chain.GetHeight(), 1U);
    uint64_t in_flight = 0;
    for (const BlockSyncManager::PeerSyncStats& stats : node.sync.GetPeerStats()) {
        if (stats.id == id) in_flight = stats.in_flight;
    }
    EXPECT_EQ(in_flight, BlockDownload::kMaxInFlightPerPeer);
    EXPECT_EQ(asked.size(), 1 + BlockDownload::kMaxInFlightPerPeer);
}

// A peer shows a block by INV only (another peer sent its header), is asked for it and never
// answers: when the request times out it pays a stall as a peer that sent the header does
// (before, a session that never sent a header was never blamed, so its silence cost it nothing).
TEST(BlockSyncUndelivered, ASessionThatShowsABlockByInvAloneIsBlamedForItsSilence) {
    test::ManualClock clock;
    SyncNode node(clock);
    const std::vector<primitives::CBlock> blocks = Chain(node.Tip(), 1);
    FakePeer header_peer(node, "127.0.0.1");
    const uint64_t header_id = node.OnlyPeerId();
    ASSERT_TRUE(header_peer.Next(net::MessageType::GetHeaders).has_value());
    FakePeer inv_peer(node, "127.0.1.1");
    const uint64_t inv_id = UndeliveredNewPeer(node, {header_id});
    ASSERT_TRUE(inv_peer.Next(net::MessageType::GetHeaders).has_value());

    // The header's sender takes no request, so the block waits in the queue for the INV.
    BlockSyncTestAccess::SetBackoff(node.sync, header_id, 600 * BlockSyncManager::kSecondNanos);
    header_peer.Send(net::MakeHeadersMessage({sync_test::HeaderOf(blocks[0])}));
    ASSERT_TRUE(sync_test::WaitFor([&] { return BlockSyncTestAccess::HeaderStored(node.sync, blocks[0].GetHash()); }));
    inv_peer.Send(net::MakeInvMessage({net::InvItem{sync_test::kInvBlock, blocks[0].GetHash()}}));
    sync_test::ExpectAskedFor(inv_peer, blocks[0]);

    clock.Advance(BlockSyncManager::kStallTimeoutNanos + 1);
    BlockSyncTestAccess::StallPass(node.sync);
    EXPECT_EQ(node.sync.GetStats().stalls_detected, 1U);
    std::optional<BlockSyncManager::PeerSyncStats> stats;
    for (const BlockSyncManager::PeerSyncStats& peer : node.sync.GetPeerStats()) {
        if (peer.id == inv_id) stats = peer;
    }
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->stall_count, 1U);
    EXPECT_EQ(net::PeerManagerTestAccess::Score(node.peers, "127.0.1.1").value_or(0), 1);
}

}  // namespace
}  // namespace brivane::node
