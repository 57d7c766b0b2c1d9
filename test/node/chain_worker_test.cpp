// The chain worker: one thread connects every block peers deliver. A block delivered while its
// parent is being connected is connected after it (it can never be left waiting in the cache);
// while the worker connects a long run of blocks, every peer's messages are still read and
// answered, and removing the peer that delivered the run, or stopping the manager, does not wait
// for the run. The node runs on a test clock that nothing moves: no pass runs unless a test runs
// it, and a worker held mid-run shows what waits for the run without timing anything.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "node/block_sync_test_util.h"
#include "node/chain_worker_gate.h"
#include "test_util/manual_clock.h"

namespace brivane::node {
namespace {

using namespace std::chrono_literals;
using sync_test::BlockMessage;
using sync_test::Chain;
using sync_test::ChainWorkerGate;
using sync_test::FakePeer;
using sync_test::ItemsOf;
using sync_test::PingAnswered;
using sync_test::SyncNode;
using sync_test::WaitForHeight;
using ChainStep = BlockSyncTestAccess::ChainStep;

// The blocks the node asked `peer` for, in order, among what it sent before the PONG to `nonce`.
std::vector<primitives::Hash256> AskedOf(FakePeer& peer, uint64_t nonce) {
    std::vector<primitives::Hash256> hashes;
    for (const net::Message& message : peer.CollectBeforePong(net::MessageType::GetData, nonce)) {
        for (const net::InvItem& item : ItemsOf(message)) hashes.push_back(item.hash);
    }
    return hashes;
}

// The worker is held with the parent, before it is submitted or once it is connected but before
// its waiting children are taken; meanwhile its child arrives (whose own child waits in the
// cache already). Before the worker, the child could be refused for its missing parent on one
// receive thread and cached after the parent, connected on another, had taken its children: the
// catch-up then stopped for good. Now the child is an arrival the worker looks at after the
// parent, and the whole chain connects.
TEST(ChainWorker, ABlockDeliveredWhileItsParentConnectsIsConnectedAfterIt) {
    for (const ChainStep held_at : {ChainStep::kSubmitting, ChainStep::kConnected}) {
        SCOPED_TRACE(held_at == ChainStep::kSubmitting ? "held before the parent is submitted"
                                                       : "held after the parent connected");
        ChainWorkerGate gate;  // outlives the node, whose worker may wait in it
        test::ManualClock clock;
        SyncNode node(clock);
        const std::vector<primitives::CBlock> chain = Chain(node.Tip(), 4);
        FakePeer peer(node);
        ASSERT_TRUE(peer.Next(net::MessageType::GetHeaders).has_value());
        peer.Send(net::MakeHeadersMessage(std::vector<primitives::CBlockHeader>(chain.begin(), chain.end())));
        // A peer that has delivered nothing yet is asked for the next block and one ahead; the
        // rest of the chain is recorded as asked of it too, as a catch-up asks once it delivers.
        const std::vector<primitives::Hash256> asked = AskedOf(peer, 1);
        ASSERT_FALSE(asked.empty());
        ASSERT_EQ(asked.front(), chain[0].GetHash());
        for (const primitives::CBlock& block : chain) {
            if (std::find(asked.begin(), asked.end(), block.GetHash()) == asked.end()) {
                BlockSyncTestAccess::MarkRequested(node.sync, block.GetHash(), node.OnlyPeerId(), true);
            }
        }
        const primitives::Hash256 parent = chain[0].GetHash();
        BlockSyncTestAccess::SetChainStepHook(node.sync, [&gate, parent, held_at](const primitives::Hash256& hash,
                                                                                  ChainStep step) {
            if (hash == parent && step == held_at) gate.Hold();
        });

        testing::internal::CaptureStderr();
        // The grandchild waits in the cache for its parent.
        peer.Send(BlockMessage(chain[2]));
        ASSERT_TRUE(PingAnswered(peer, 10));
        ASSERT_EQ(BlockSyncTestAccess::Orphans(node.sync).cached.size(), 1U);
        peer.Send(BlockMessage(chain[0]));
        ASSERT_TRUE(gate.WaitEntered());
        // The child comes while the parent is held; its peer's receive thread hands it over and
        // reads on (the PONG comes while the worker is still held).
        peer.Send(BlockMessage(chain[1]));
        EXPECT_TRUE(PingAnswered(peer, 2));
        EXPECT_EQ(node.chain.GetHeight(), held_at == ChainStep::kConnected ? 1U : 0U);
        gate.Release();

        ASSERT_TRUE(WaitForHeight(node, 3, sync_test::kOrderingLimit));
        peer.Send(BlockMessage(chain[3]));
        ASSERT_TRUE(WaitForHeight(node, 4, sync_test::kOrderingLimit));
        const BlockSyncTestAccess::OrphanCache cache = BlockSyncTestAccess::Orphans(node.sync);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(cache.cached.empty());
        EXPECT_EQ(cache.bytes, 0U);
        EXPECT_EQ(node.sync.GetStats().pending_blocks, 0U);
        EXPECT_EQ(node.sync.GetStats().blocks_connected, chain.size());
        EXPECT_EQ(log.find("out-of-order"), std::string::npos) << log;
        EXPECT_EQ(node.Score(), 0);
    }
}

// `count` blocks delivered by `peer` ahead of their first block, which then connects them all in
// one run; every block is recorded as asked of the peer, as a catch-up asks ahead of parents.
void DeliverRunButItsFirst(SyncNode& node, FakePeer& peer, uint64_t id, const std::vector<primitives::CBlock>& run) {
    for (std::size_t i = 1; i < run.size(); ++i) {
        BlockSyncTestAccess::MarkRequested(node.sync, run[i].GetHash(), id);
        peer.Send(BlockMessage(run[i]));
    }
    ASSERT_TRUE(sync_test::WaitFor([&] {
        return BlockSyncTestAccess::Orphans(node.sync).cached.size() == run.size() - 1;
    }));
}

// A run of 80 blocks connects, and the worker is held in the middle of it, as a slow disk would
// hold it. Meanwhile the peer that delivered the first block (the one whose receive thread used
// to connect the run) and another peer get their PINGs answered, and removing the delivering peer
// returns, all while the worker is still held: none of it waits for the run, which goes on
// without the peer once let go.
TEST(ChainWorker, PeersAreServedAndRemovedPromptlyWhileALongRunConnects) {
    constexpr uint32_t kRun = 80;
    constexpr uint32_t kHeldAt = 40;  // the height of the block the worker is held before
    ChainWorkerGate gate;             // outlives the node, whose worker may wait in it
    test::ManualClock clock;
    SyncNode node(clock);
    const std::vector<primitives::CBlock> run = Chain(node.Tip(), kRun);
    FakePeer deliverer(node, "127.0.1.1");
    ASSERT_TRUE(deliverer.Next(net::MessageType::GetHeaders).has_value());
    const uint64_t id = node.OnlyPeerId();
    DeliverRunButItsFirst(node, deliverer, id, run);
    FakePeer other(node, "127.0.2.1");
    ASSERT_TRUE(other.Next(net::MessageType::GetHeaders).has_value());

    BlockSyncTestAccess::SetChainStepHook(node.sync, [&gate, held = run[kHeldAt - 1].GetHash()](
                                                         const primitives::Hash256& hash, ChainStep step) {
        if (hash == held && step == ChainStep::kSubmitting) gate.Hold();
    });
    BlockSyncTestAccess::MarkRequested(node.sync, run[0].GetHash(), id);
    deliverer.Send(BlockMessage(run[0]));
    ASSERT_TRUE(gate.WaitEntered());

    for (uint64_t nonce = 1; nonce <= 5; ++nonce) {
        EXPECT_TRUE(PingAnswered(deliverer, nonce));
        EXPECT_TRUE(PingAnswered(other, 100 + nonce));
    }
    ASSERT_TRUE(node.peers.Disconnect(id));
    // All of it happened while the worker was held mid-run: an answer or a removal that waited for
    // the run would have come only once the hold gave up.
    EXPECT_TRUE(gate.Holding());
    EXPECT_EQ(node.chain.GetHeight(), kHeldAt - 1);
    gate.Release();

    ASSERT_TRUE(WaitForHeight(node, kRun, sync_test::kOrderingLimit));
    EXPECT_TRUE(sync_test::WaitFor([&] { return node.sync.GetStats().blocks_connected == kRun; }));
    EXPECT_TRUE(PingAnswered(other, 200));
    EXPECT_EQ(node.Score(), 0);
}

// Stop does not wait for a long run either: the worker ends after the block it is connecting.
// It is held before its second block while Stop runs; let go once Stop has asked it to end, it
// connects that block and no other.
TEST(ChainWorker, StopEndsALongRunAfterTheBlockBeingConnected) {
    constexpr uint32_t kRun = 60;
    constexpr uint32_t kHeldAt = 2;  // the height of the block the worker is held before
    ChainWorkerGate gate;            // outlives the node, whose worker may wait in it
    test::ManualClock clock;
    SyncNode node(clock);
    const std::vector<primitives::CBlock> run = Chain(node.Tip(), kRun);
    FakePeer peer(node);
    ASSERT_TRUE(peer.Next(net::MessageType::GetHeaders).has_value());
    const uint64_t id = node.OnlyPeerId();
    DeliverRunButItsFirst(node, peer, id, run);
    BlockSyncTestAccess::SetChainStepHook(node.sync, [&gate, held = run[kHeldAt - 1].GetHash()](
                                                         const primitives::Hash256& hash, ChainStep step) {
        if (hash == held && step == ChainStep::kSubmitting) gate.Hold();
    });
    BlockSyncTestAccess::MarkRequested(node.sync, run[0].GetHash(), id);
    peer.Send(BlockMessage(run[0]));
    ASSERT_TRUE(gate.WaitEntered());

    std::thread stopper([&node] { node.sync.Stop(); });
    // Stop asks the worker to end before it forgets the peers' states: once they are gone, the
    // worker is let go with its end asked for.
    const bool asked = sync_test::WaitFor([&] { return node.sync.GetPeerStats().empty(); });
    gate.Release();
    stopper.join();
    ASSERT_TRUE(asked);
    // Stop has joined the worker: the height is final.
    EXPECT_EQ(node.chain.GetHeight(), kHeldAt);
    EXPECT_TRUE(BlockSyncTestAccess::ChainWorkerIdle(node.sync));
}

// A block for the cache alone, never valid, told apart by `id`, on a parent of its own nobody has.
primitives::CBlock UnknownParentBlock(uint32_t id) {
    primitives::CBlock block;
    block.version = 1;
    block.prev_block_hash[0] = static_cast<uint8_t>(id);
    block.prev_block_hash[1] = static_cast<uint8_t>(id >> 8);
    block.prev_block_hash[31] = 0x55;
    block.nonce = id;
    return block;
}

// While the worker is held, the blocks handed to it keep to the orphan cache's bounds (the
// oldest go, undecided or not) and its list of them stays bounded; once it goes on, it lets each
// block left wait for its parent, and connects the one it held although its peer is gone.
TEST(ChainWorker, BlocksHandedOverWhileTheWorkerIsHeldKeepToTheCacheBounds) {
    ChainWorkerGate gate;  // outlives the node, whose worker may wait in it
    test::ManualClock clock;
    SyncNode node(clock);
    const primitives::CBlock first = Chain(node.Tip(), 1)[0];
    BlockSyncTestAccess::SetChainStepHook(node.sync, [&gate, held = first.GetHash()](const primitives::Hash256& hash,
                                                                                     ChainStep step) {
        if (hash == held && step == ChainStep::kSubmitting) gate.Hold();
    });
    // Delivered by a peer that is not (or no longer) connected.
    constexpr uint64_t kGonePeer = 777;
    BlockSyncTestAccess::HandOver(node.sync, first, 100, kGonePeer);
    ASSERT_TRUE(gate.WaitEntered());

    constexpr uint32_t kHanded = 1000;
    std::size_t most_entries = 0;
    for (uint32_t id = 1; id <= kHanded; ++id) {
        BlockSyncTestAccess::HandOver(node.sync, UnknownParentBlock(id), 1, kGonePeer);
        const auto [entries, cached] = BlockSyncTestAccess::ArrivalsAndCached(node.sync);
        most_entries = std::max(most_entries, entries);
        ASSERT_LE(cached, BlockSyncManager::kMaxOrphans);
    }
    EXPECT_LE(most_entries, BlockSyncTestAccess::kArrivalsCompactAt);
    gate.Release();

    ASSERT_TRUE(WaitForHeight(node, 1, sync_test::kOrderingLimit));
    const BlockSyncTestAccess::OrphanCache cache = BlockSyncTestAccess::Orphans(node.sync);
    std::set<primitives::Hash256> newest;
    for (uint32_t id = kHanded - BlockSyncManager::kMaxOrphans + 1; id <= kHanded; ++id) {
        newest.insert(UnknownParentBlock(id).GetHash());
    }
    EXPECT_EQ(cache.cached, newest);
    EXPECT_EQ(cache.bytes, BlockSyncManager::kMaxOrphans);
    EXPECT_EQ(cache.parent_entries, BlockSyncManager::kMaxOrphans);
    EXPECT_EQ(BlockSyncTestAccess::ArrivalsAndCached(node.sync).first, 0U);
    EXPECT_EQ(node.sync.GetStats().blocks_connected, 1U);
}

// A block waits in the cache for its parent, which then reaches the chain by another road (an RPC
// submission or the miner) that the chain worker never sees. The next stall pass hands the
// waiting block back to the worker, which connects it: nothing stays cached for ever.
TEST(ChainWorker, ABlockWaitingForAParentConnectedElsewhereIsConnectedByTheNextStallPass) {
    test::ManualClock clock;
    SyncNode node(clock);
    const std::vector<primitives::CBlock> chain = Chain(node.Tip(), 2);
    constexpr uint64_t kGonePeer = 778;
    BlockSyncTestAccess::HandOver(node.sync, chain[1], 100, kGonePeer);
    ASSERT_EQ(BlockSyncTestAccess::Orphans(node.sync).cached.size(), 1U);

    std::string error;
    ASSERT_TRUE(node.chain.ProcessBlock(chain[0], &error)) << error;
    ASSERT_EQ(node.chain.GetHeight(), 1U);
    BlockSyncTestAccess::StallPass(node.sync);
    ASSERT_TRUE(WaitForHeight(node, 2, sync_test::kOrderingLimit));
    EXPECT_TRUE(BlockSyncTestAccess::Orphans(node.sync).cached.empty());
    EXPECT_EQ(node.sync.GetStats().pending_blocks, 0U);
}

}  // namespace
}  // namespace brivane::node
