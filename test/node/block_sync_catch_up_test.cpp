// Catch-up: the blocks of stored headers are asked for ahead of their parent's arrival, within
// the request caps (per peer and in the node) and the orphan cache's room, only of peers that
// showed them; those that come early wait in the cache and connect in order when their parent
// does; a block pushed out of the cache is asked for again; a block nobody asked for is still
// dropped. The node runs on a test clock that moves only as the test delivers (a prompt peer's
// answer time per block) and runs the stall thread's passes on the way, so no deadline passes
// because the machine was slow.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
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

using Hashes = std::vector<primitives::Hash256>;

net::Message HeadersOf(const std::vector<primitives::CBlock>& chain, std::size_t count) {
    return net::MakeHeadersMessage(std::vector<primitives::CBlockHeader>(chain.begin(), chain.begin() + static_cast<std::ptrdiff_t>(count)));
}

// The blocks the node asked `peer` for, in order, among what it sent before the PONG to `nonce`.
Hashes Requested(FakePeer& peer, uint64_t nonce) {
    Hashes hashes;
    for (const net::Message& message : peer.CollectBeforePong(net::MessageType::GetData, nonce)) {
        for (const net::InvItem& item : ItemsOf(message)) hashes.push_back(item.hash);
    }
    return hashes;
}

Hashes HashesOf(const std::vector<primitives::CBlock>& chain, std::size_t from, std::size_t to) {
    Hashes hashes;
    for (std::size_t i = from; i < to; ++i) hashes.push_back(chain[i].GetHash());
    return hashes;
}

// The id of the peer that connected last, once `count` peers have sync state.
uint64_t NewestPeerId(SyncNode& node, std::size_t count) {
    EXPECT_TRUE(sync_test::WaitFor([&] { return node.sync.GetPeerStats().size() == count; }));
    uint64_t newest = 0;
    for (const BlockSyncManager::PeerSyncStats& stats : node.sync.GetPeerStats()) newest = std::max(newest, stats.id);
    return newest;
}

// What the block-connected handler saw, in call order.
class ConnectedLog {
public:
    void Install(BlockSyncManager& sync) {
        sync.SetBlockConnectedHandler([this](const primitives::CBlock&, uint32_t height) {
            std::lock_guard lock(mutex_);
            heights_.push_back(height);
        });
    }
    std::vector<uint32_t> Heights() {
        std::lock_guard lock(mutex_);
        return heights_;
    }

private:
    std::mutex mutex_;
    std::vector<uint32_t> heights_;
};

// Each peer that shows the headers takes blocks lowest first, no block twice: while it has
// delivered nothing, the block the chain needs next and one ahead of its parent at most; once it
// has delivered, as many as it may at once, until the node's cap: none more than four, sixteen
// in all. A peer that showed nothing is not asked for a block whose parent has not arrived.
TEST(BlockSyncCatchUp, BlocksAreAskedAheadOfTheirParentWithinTheCaps) {
    test::ManualClock clock;
    SyncNode node(clock);
    ClockStepper stepper(clock, node.sync);
    const std::vector<primitives::CBlock> chain = Chain(node.Tip(), 30);
    constexpr std::size_t kPerPeer = BlockSyncManager::kMaxInFlightPerPeer;
    constexpr std::size_t kNode = BlockSyncManager::kMaxBlocksInFlight;

    std::vector<std::unique_ptr<FakePeer>> peers;
    std::vector<uint64_t> ids;
    for (int i = 0; i < 6; ++i) {
        peers.push_back(std::make_unique<FakePeer>(node, "127.0." + std::to_string(i + 1) + ".1"));
        ASSERT_TRUE(peers.back()->Next(net::MessageType::GetHeaders).has_value());
        ids.push_back(NewestPeerId(node, peers.size()));
    }
    // The first peer alone: the first block and one ahead of it. The sixth peer showed nothing:
    // with room in the node it is still not asked for the third, whose parent has not arrived.
    peers[0]->Send(HeadersOf(chain, chain.size()));
    Hashes all = Requested(*peers[0], 1);
    EXPECT_EQ(all, HashesOf(chain, 0, 2));
    BlockSyncTestAccess::OfferAsOutbound(node.sync, {ids[5]});
    EXPECT_TRUE(Requested(*peers[5], 3).empty());
    // Four more peers show the same headers: each takes the next block, one ahead of its parent.
    for (std::size_t i = 1; i < 5; ++i) {
        peers[i]->Send(HeadersOf(chain, chain.size()));
        const Hashes asked = Requested(*peers[i], 10 + i);
        EXPECT_EQ(asked.size(), 1U) << "peer " << i;
        all.insert(all.end(), asked.begin(), asked.end());
    }
    EXPECT_EQ(all, HashesOf(chain, 0, 6));

    // Each delivers its first block (the first one connects, the others wait in the cache) and
    // then takes as many as it may, up to four, until the node has sixteen in flight.
    stepper.Deliver(*peers[0], chain[0]);
    ASSERT_TRUE(sync_test::WaitFor([&] { return node.chain.GetHeight() == 1; }));
    std::vector<std::size_t> held{2, 1, 1, 1, 1};
    for (std::size_t i = 0; i < 5; ++i) {
        if (i != 0) stepper.Deliver(*peers[i], chain[i + 1]);
        const Hashes asked = Requested(*peers[i], 20 + i);
        held[i] += asked.size() - 1;
        EXPECT_LE(held[i], kPerPeer) << "peer " << i;
        all.insert(all.end(), asked.begin(), asked.end());
    }
    EXPECT_EQ(all, HashesOf(chain, 0, kNode + 5));
    EXPECT_EQ(node.sync.GetStats().pending_blocks, chain.size() - 1);

    // A slot frees (the next block arrives, its early children connect): the next block is asked
    // of the peer that freed it.
    stepper.Deliver(*peers[0], chain[1]);
    ASSERT_TRUE(sync_test::WaitFor([&] { return node.chain.GetHeight() == 6; }));
    EXPECT_EQ(Requested(*peers[0], 2), HashesOf(chain, kNode + 5, kNode + 6));
    EXPECT_EQ(node.Score(), 0);
}

// Blocks delivered before their parent wait in the orphan cache without a complaint in the log,
// and connect in height order when the parent comes; the peer's freed slots are filled as they
// come.
TEST(BlockSyncCatchUp, EarlyBlocksWaitInTheCacheAndConnectInOrder) {
    ConnectedLog connected;  // outlives the node, whose handler reaches it
    test::ManualClock clock;
    SyncNode node(clock);
    ClockStepper stepper(clock, node.sync);
    connected.Install(node.sync);
    const std::vector<primitives::CBlock> chain = Chain(node.Tip(), 6);

    FakePeer peer(node);
    ASSERT_TRUE(peer.Next(net::MessageType::GetHeaders).has_value());
    peer.Send(HeadersOf(chain, chain.size()));
    // It has delivered nothing yet: the next block and one ahead of it.
    ASSERT_EQ(Requested(peer, 1), HashesOf(chain, 0, 2));

    testing::internal::CaptureStderr();
    // Its first delivery, an early block, lifts that limit: three more are asked for.
    stepper.Deliver(peer, chain[1]);
    ASSERT_EQ(Requested(peer, 3), HashesOf(chain, 2, 5));
    for (const std::size_t i : {3U, 2U}) stepper.Deliver(peer, chain[i]);
    // Each early block frees a slot: the last block is asked for as they come.
    const Hashes refilled = Requested(peer, 2);
    EXPECT_EQ(BlockSyncTestAccess::Orphans(node.sync).cached, (std::set<primitives::Hash256>{
                                                                 chain[1].GetHash(), chain[2].GetHash(),
                                                                 chain[3].GetHash()}));
    EXPECT_EQ(node.chain.GetHeight(), 0U);
    EXPECT_EQ(refilled, HashesOf(chain, 5, 6));

    stepper.Deliver(peer, chain[0]);
    ASSERT_TRUE(sync_test::WaitFor([&] { return node.chain.GetHeight() == 4; }));
    for (const std::size_t i : {5U, 4U}) stepper.Deliver(peer, chain[i]);
    ASSERT_TRUE(sync_test::WaitFor([&] { return node.chain.GetHeight() == 6; }));
    ASSERT_TRUE(sync_test::WaitFor([&] { return node.sync.GetStats().blocks_connected == 6; }));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("out-of-order"), std::string::npos) << log;
    EXPECT_EQ(connected.Heights(), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
    const BlockSyncTestAccess::OrphanCache cache = BlockSyncTestAccess::Orphans(node.sync);
    EXPECT_TRUE(cache.cached.empty());
    EXPECT_EQ(cache.bytes, 0U);
    EXPECT_EQ(node.sync.GetStats().pending_blocks, 0U);
    EXPECT_EQ(node.Score(), 0);
}

// Blocks for the cache alone, never validated, all on one unknown parent.
primitives::CBlock Filler(uint32_t id) {
    primitives::CBlock block;
    block.version = 1;
    block.prev_block_hash[0] = 0x42;
    block.prev_block_hash[31] = 0x77;
    block.nonce = id;
    return block;
}

void FillCache(SyncNode& node, uint32_t count, uint64_t size) {
    for (uint32_t id = 1; id <= count; ++id) BlockSyncTestAccess::AddOrphan(node.sync, Filler(id), size);
}

void EmptyCache(SyncNode& node) { BlockSyncTestAccess::TakeOrphans(node.sync, Filler(0).prev_block_hash); }

// With no room in the orphan cache (by count or by bytes at the largest block size), no block is
// asked for ahead of its parent: only the next one. Once room returns, the rest are asked for.
TEST(BlockSyncCatchUp, AFullCacheHoldsBackAheadRequestsUntilThereIsRoom) {
    constexpr uint64_t kMiB = 1'048'576;
    const struct {
        const char* name;
        uint32_t count;
        uint64_t size;
    } cases[] = {
        {"by count", static_cast<uint32_t>(BlockSyncManager::kMaxOrphans), 1},
        // 31.5 MiB cached: not one more block of the largest size fits.
        {"by bytes", 63, kMiB / 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ManualClock clock;
        SyncNode node(clock);
        ClockStepper stepper(clock, node.sync);
        const std::vector<primitives::CBlock> chain = Chain(node.Tip(), 4);
        FillCache(node, c.count, c.size);

        FakePeer peer(node);
        ASSERT_TRUE(peer.Next(net::MessageType::GetHeaders).has_value());
        peer.Send(HeadersOf(chain, chain.size()));
        EXPECT_EQ(Requested(peer, 1), HashesOf(chain, 0, 1));

        EmptyCache(node);
        stepper.Deliver(peer, chain[0]);
        ASSERT_TRUE(sync_test::WaitFor([&] { return node.chain.GetHeight() == 1; }));
        EXPECT_EQ(Requested(peer, 2), HashesOf(chain, 1, 4));
    }
}

// A block that came early and was then pushed out of the cache is still wanted: it goes back to
// the queue and is asked for again once there is room, and the chain completes.
TEST(BlockSyncCatchUp, ABlockPushedOutOfTheCacheIsAskedForAgain) {
    test::ManualClock clock;
    SyncNode node(clock);
    ClockStepper stepper(clock, node.sync);
    const std::vector<primitives::CBlock> chain = Chain(node.Tip(), 3);

    FakePeer peer(node);
    ASSERT_TRUE(peer.Next(net::MessageType::GetHeaders).has_value());
    peer.Send(HeadersOf(chain, chain.size()));
    ASSERT_EQ(Requested(peer, 1), HashesOf(chain, 0, 2));
    stepper.Deliver(peer, chain[1]);
    // Its first delivery: the last block is asked for too.
    ASSERT_EQ(Requested(peer, 2), HashesOf(chain, 2, 3));
    ASSERT_EQ(BlockSyncTestAccess::Orphans(node.sync).cached.size(), 1U);

    // The cache overflows: the early block, the oldest, goes, and back to the queue.
    FillCache(node, static_cast<uint32_t>(BlockSyncManager::kMaxOrphans), 1);
    ASSERT_FALSE(BlockSyncTestAccess::Orphans(node.sync).cached.contains(chain[1].GetHash()));
    // Queued again (one), in flight (two), and the cache full of the others.
    EXPECT_EQ(node.sync.GetStats().pending_blocks, 3U + BlockSyncManager::kMaxOrphans);

    EmptyCache(node);
    stepper.Deliver(peer, chain[0]);
    EXPECT_EQ(Requested(peer, 3), HashesOf(chain, 1, 2));
    stepper.Deliver(peer, chain[2]);
    stepper.Deliver(peer, chain[1]);
    ASSERT_TRUE(sync_test::WaitFor([&] { return node.chain.GetHeight() == 3; }));
    EXPECT_EQ(node.Score(), 0);
}

// Blocks nobody asked for gain their sender nothing: a block of the stored headers beyond what
// was asked for, and one of a branch the node never saw, are dropped, whether or not their
// parent is there; the cache and the requests are as they were.
TEST(BlockSyncCatchUp, BlocksNobodyAskedForAreStillDropped) {
    test::ManualClock clock;
    SyncNode node(clock);
    ClockStepper stepper(clock, node.sync);
    const std::vector<primitives::CBlock> chain = Chain(node.Tip(), 8);
    // A branch beside it that no peer showed.
    const primitives::CBlock genesis = node.Tip();
    const primitives::CBlock unseen_first = test::BlockOn(genesis.GetHash(), genesis.time, 1, 9);
    const std::vector<primitives::CBlock> unseen{unseen_first,
                                                 test::BlockOn(unseen_first.GetHash(), unseen_first.time, 2, 9)};

    FakePeer honest(node, "127.0.1.1");
    ASSERT_TRUE(honest.Next(net::MessageType::GetHeaders).has_value());
    honest.Send(HeadersOf(chain, chain.size()));
    // It has delivered nothing yet: the next block and one ahead of it.
    ASSERT_EQ(Requested(honest, 1), HashesOf(chain, 0, 2));

    FakePeer pusher(node, "127.0.2.1");
    ASSERT_TRUE(pusher.Next(net::MessageType::GetHeaders).has_value());
    for (const primitives::CBlock* block : {&chain[6], &chain[5], &unseen[1], &unseen[0]}) {
        stepper.Deliver(pusher, *block);
    }
    ASSERT_TRUE(sync_test::PingAnswered(pusher, 2));
    EXPECT_TRUE(BlockSyncTestAccess::Orphans(node.sync).cached.empty());
    EXPECT_EQ(node.chain.GetHeight(), 0U);

    // The honest peer's blocks still come and connect; the pushed ones are asked of it in turn.
    for (std::size_t i = 0; i < 2; ++i) stepper.Deliver(honest, chain[i]);
    ASSERT_TRUE(sync_test::WaitFor([&] { return node.chain.GetHeight() == 2; }));
    EXPECT_EQ(Requested(honest, 3), HashesOf(chain, 2, 6));
}

}  // namespace
}  // namespace brivane::node
