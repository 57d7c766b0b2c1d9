// An announcement counts, whoever makes it and whatever was asked of the peer before: a relay
// asked for a block before it had it is asked again when it announces it, whether or not it was
// let go meanwhile as lacking the block; a peer that announces a block whose further-peer slots
// are all taken by peers sitting on it is still asked; and who announced a block is kept with its
// header, where a flood of announcements from another peer cannot wipe it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "node/block_sync_test_util.h"
#include "node/scripted_peer.h"
#include "test_util/manual_clock.h"
#include "test_util/time_scale.h"

namespace brivane::node {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using sync_test::Chain;
using sync_test::FakePeer;
using sync_test::ScriptedPeer;
using sync_test::SyncNode;
using sync_test::WaitForHeight;
using test::ManualClock;

using sync_test::kInvBlock;
constexpr int64_t kPastFirstDeadline = BlockSyncManager::kMinSlowAnswerNanos + 100'000'000;

// The ids of the node's peers, once it has `count`.
std::vector<uint64_t> PeerIds(SyncNode& node, std::size_t count) {
    EXPECT_TRUE(sync_test::WaitFor([&] { return node.sync.GetPeerStats().size() == count; }));
    std::vector<uint64_t> ids;
    for (const BlockSyncManager::PeerSyncStats& stats : node.sync.GetPeerStats()) ids.push_back(stats.id);
    return ids;
}

// The block requests in flight to the peer.
uint64_t InFlight(SyncNode& node, uint64_t id) {
    for (const BlockSyncManager::PeerSyncStats& stats : node.sync.GetPeerStats()) {
        if (stats.id == id) return stats.in_flight;
    }
    return 0;
}

// A peer next to the miner announces the block first and sits on it; the relay is asked too,
// before it has the block, and passes over the request. When it announces the block later, it is
// asked again at once and its copy connects: whether it was asked as a further peer and announces
// within that ask's deadline, or after it was let go as lacking the block, or was the first peer
// asked (the peer near the miner in back-off then). (Before, the relay stayed listed as asked and
// was never asked again, or was skipped for good as lacking the block: the block waited for a
// request's time-out.)
TEST(BlockSyncAnnouncements, ARelayAskedBeforeItHadTheBlockIsAskedAgainWhenItAnnouncesIt) {
    enum class Asked { kFurther, kFurtherThenLetGo, kFirst };
    struct Case {
        const char* name;
        Asked asked;
    };
    for (const Case c : {Case{"further peer, announced within its ask's deadline", Asked::kFurther},
                         Case{"further peer, announced after it was let go as lacking the block",
                              Asked::kFurtherThenLetGo},
                         Case{"first peer asked", Asked::kFirst}}) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        SyncNode node(clock);
        const primitives::CBlock block = Chain(node.Tip(), 1)[0];
        FakePeer near_peer(node, "127.0.0.1");
        const uint64_t near_id = node.OnlyPeerId();
        FakePeer relay_peer(node, "127.0.1.1");
        const std::vector<uint64_t> ids = PeerIds(node, 2);
        const uint64_t relay_id = ids[0] == near_id ? ids[1] : ids[0];
        ScriptedPeer near(near_peer, 0ms, ScriptedPeer::Answers::kNever);
        ScriptedPeer relay(relay_peer);

        if (c.asked == Asked::kFirst) {
            BlockSyncTestAccess::SetBackoff(node.sync, near_id, 600 * BlockSyncManager::kSecondNanos);
            near.Announce(block);
            ASSERT_TRUE(sync_test::WaitFor([&] { return BlockSyncTestAccess::HeaderStored(node.sync, block.GetHash()); }));
            BlockSyncTestAccess::OfferAsOutbound(node.sync, {relay_id});
        } else {
            near.Announce(block);
            ASSERT_TRUE(sync_test::WaitFor([&] { return near.Requests(block) == 1; }));
            clock.Advance(kPastFirstDeadline);
            BlockSyncTestAccess::SlowAnswerPasses(node.sync);
        }
        ASSERT_TRUE(sync_test::WaitFor([&] { return relay.Requests(block) == 1; }));
        if (c.asked == Asked::kFurtherThenLetGo) {
            clock.Advance(kPastFirstDeadline);
            BlockSyncTestAccess::SlowAnswerPasses(node.sync);
            ASSERT_TRUE(BlockSyncTestAccess::LacksBlock(node.sync, relay_id, block.GetHash()));
        }
        EXPECT_EQ(node.chain.GetHeight(), 0U);

        // At once: the clock stands still, so no pass can ask it.
        relay.Announce(block);
        ASSERT_TRUE(WaitForHeight(node, 1, sync_test::kOrderingLimit));
        EXPECT_EQ(relay.Requests(block), 2U);
        EXPECT_FALSE(BlockSyncTestAccess::LacksBlock(node.sync, relay_id, block.GetHash()));
        EXPECT_EQ(node.Score(), 0);
    }
}

// The relay topology over several blocks: a peer next to the miner announces each block at once
// and never answers; the honest relay holds each block a while later and announces it then.
// Every block reaches the node soon after the relay announces it: within 1 s on average and 3 s
// at most. (Before, the sitting peer held each block until its request timed out.)
TEST(BlockSyncAnnouncements, ARelayBehindAPeerThatSitsGetsEachBlockSoonAfterItHasIt) {
    constexpr uint32_t kBlocks = 3;
    for (const std::chrono::milliseconds relay_lag : {1600ms, 3100ms}) {
        SCOPED_TRACE(relay_lag.count());
        ManualClock clock;
        SyncNode node(clock);
        const std::vector<primitives::CBlock> blocks = Chain(node.Tip(), kBlocks);
        FakePeer near_peer(node, "127.0.0.1");
        FakePeer relay_peer(node, "127.0.1.1");
        (void)PeerIds(node, 2);
        ScriptedPeer near(near_peer, 0ms, ScriptedPeer::Answers::kNever);
        ScriptedPeer relay(relay_peer);
        // After each step of the clock, the node has handled what the peers sent (their answers to
        // its GETHEADERS among it: hence two rounds) and they have read what it sent them, so only
        // the node's own waits take time on its clock.
        const auto settle = [&] {
            for (int round = 0; round < 2; ++round) {
                EXPECT_TRUE(near.Sync());
                EXPECT_TRUE(relay.Sync());
            }
            BlockSyncTestAccess::WaitForChainWorker(node.sync);
        };

        double total = 0;
        double worst = 0;
        for (uint32_t i = 0; i < kBlocks; ++i) {
            near.Announce(blocks[i]);
            settle();
            (void)sync_test::RunPassesFor(clock, node.sync, relay_lag.count() * 1'000'000, [&] {
                settle();
                return false;
            });
            const int64_t held = clock.NowNanos();
            const std::size_t asked_before = relay.Requests(blocks[i]);
            relay.Announce(blocks[i]);
            settle();
            // The relay is asked for the block (again, when it was asked before it had it), at
            // once or by a pass; it answers at once.
            const auto asked = [&] { return relay.Requests(blocks[i]) > asked_before; };
            ASSERT_TRUE(asked() || sync_test::RunPassesFor(clock, node.sync, 10 * BlockSyncManager::kSecondNanos, [&] {
                            settle();
                            return asked();
                        }))
                << "block " << i;
            ASSERT_TRUE(WaitForHeight(node, i + 1, sync_test::kOrderingLimit)) << "block " << i;
            const double lag = static_cast<double>(clock.NowNanos() - held) / 1e9;
            total += lag;
            worst = std::max(worst, lag);
        }
        EXPECT_LT(total / kBlocks, 1.0);
        EXPECT_LT(worst, 3.0);
        EXPECT_EQ(node.Score(), 0);
    }
}

// Four peers show the block first and sit on it; once the first one asked is past its deadline
// each of them is asked, which fills the further-peer slots. An honest peer that announces the
// block then is asked at once (the block is overdue), past that cap, and its copy connects.
// (Before, it was not asked until the first sitter's request timed out.)
TEST(BlockSyncAnnouncements, AnAnnouncerIsAskedWhenSittersHoldEveryFurtherSlot) {
    ManualClock clock;
    SyncNode node(clock);
    const primitives::CBlock block = Chain(node.Tip(), 1)[0];
    constexpr std::size_t kSitters = 4;
    const char* const sources[kSitters] = {"127.0.1.1", "127.0.2.1", "127.0.3.1", "127.0.4.1"};
    std::vector<std::unique_ptr<FakePeer>> sitter_peers;
    for (const char* source : sources) sitter_peers.push_back(std::make_unique<FakePeer>(node, source));
    FakePeer honest_peer(node, "127.0.0.1");
    (void)PeerIds(node, kSitters + 1);
    std::vector<std::unique_ptr<ScriptedPeer>> sitters;
    for (auto& peer : sitter_peers) sitters.push_back(std::make_unique<ScriptedPeer>(*peer, 0ms, ScriptedPeer::Answers::kNever));
    ScriptedPeer honest(honest_peer);
    const auto asked_sitters = [&] {
        std::size_t asked = 0;
        for (const auto& sitter : sitters) asked += sitter->Requests(block);
        return asked;
    };

    sitters[0]->Announce(block);
    ASSERT_TRUE(sync_test::WaitFor([&] { return asked_sitters() == 1; }));
    for (std::size_t i = 1; i < kSitters; ++i) sitters[i]->Announce(block);
    // Wait until every sitter showed it, then let each wait out its deadline in turn.
    ASSERT_TRUE(sync_test::WaitFor([&] {
        const std::vector<uint64_t> ids = PeerIds(node, kSitters + 1);
        std::size_t showed = 0;
        for (const uint64_t id : ids) {
            if (BlockSyncTestAccess::ShowedBlock(node.sync, id, block.GetHash())) ++showed;
        }
        return showed == kSitters;
    }));
    for (std::size_t asked = 1; asked < kSitters; ++asked) {
        clock.Advance(kPastFirstDeadline);
        BlockSyncTestAccess::SlowAnswerPasses(node.sync);
        ASSERT_TRUE(sync_test::WaitFor([&] { return asked_sitters() > asked; })) << asked;
    }
    ASSERT_EQ(asked_sitters(), kSitters);
    clock.Advance(kPastFirstDeadline);

    // At once: the clock stands still, so no pass can ask it.
    honest.Announce(block);
    ASSERT_TRUE(WaitForHeight(node, 1, sync_test::kOrderingLimit));
    EXPECT_EQ(honest.Requests(block), 1U);
    for (const auto& sitter : sitters) EXPECT_EQ(sitter->Requests(block), 1U);
}

// A peer with 1,025 headers of its own stored names them all in one INV. The honest peer, which
// announced the tip block only by INV after a withholding peer had sent its header, is still
// known to have it: the forget pass for withheld headers keeps the header, and once the honest
// peer can take a request it is asked for the block, which connects. (Before, the INV cleared the
// node-wide table of announcers, which held 1,024 blocks, and the pass forgot the tip header.)
TEST(BlockSyncAnnouncements, AFloodOfAnnouncementsDoesNotWipeAnotherPeersRecord) {
    ManualClock clock;
    SyncNode node(clock);
    const primitives::CBlock block = Chain(node.Tip(), 1)[0];
    FakePeer withholder_peer(node, "127.0.0.1");
    const uint64_t withholder_id = node.OnlyPeerId();
    FakePeer honest_peer(node, "127.0.1.1");
    std::vector<uint64_t> ids = PeerIds(node, 2);
    const uint64_t honest_id = ids[0] == withholder_id ? ids[1] : ids[0];
    FakePeer flooder(node, "127.0.2.1");
    ids = PeerIds(node, 3);
    uint64_t flooder_id = 0;
    for (const uint64_t id : ids) {
        if (id != withholder_id && id != honest_id) flooder_id = id;
    }
    // The honest peer shows the block by INV only.
    ASSERT_NO_FATAL_FAILURE(sync_test::ReadGetHeadersOnConnect(honest_peer));
    ScriptedPeer withholder(withholder_peer, 0ms, ScriptedPeer::Answers::kNever);
    ScriptedPeer honest(honest_peer);

    // The flooder's headers: a stored branch of its own that nobody asks blocks of.
    const std::vector<primitives::CBlockHeader> flood_headers = test::HeaderBranch(node.Tip(), 1025, 7);
    BlockSyncTestAccess::StoreHeaders(node.sync, flood_headers, 1, flooder_id);

    // The honest peer cannot take a request for now, so only its record speaks for the block.
    BlockSyncTestAccess::SetBackoff(node.sync, honest_id, 600 * BlockSyncManager::kSecondNanos);
    withholder.Announce(block);
    ASSERT_TRUE(sync_test::WaitFor([&] { return withholder.Requests(block) == 1; }));
    honest.Announce(block);
    ASSERT_TRUE(sync_test::WaitFor([&] { return BlockSyncTestAccess::ShowedBlock(node.sync, honest_id, block.GetHash()); }));

    std::vector<net::InvItem> flood;
    for (const primitives::CBlockHeader& header : flood_headers) flood.push_back(net::InvItem{kInvBlock, header.GetHash()});
    flooder.Send(net::MakeInvMessage(flood));
    ASSERT_TRUE(sync_test::PingAnswered(flooder, 0x70));
    EXPECT_TRUE(BlockSyncTestAccess::ShowedBlock(node.sync, flooder_id, flood_headers.back().GetHash()));
    EXPECT_TRUE(BlockSyncTestAccess::ShowedBlock(node.sync, honest_id, block.GetHash()));

    // The withholder's request is old: it withholds, and the pass forgets what only it sent.
    clock.Advance(kPastFirstDeadline);
    (void)BlockSyncTestAccess::ForgetWithheldHeaders(node.sync);
    EXPECT_TRUE(BlockSyncTestAccess::HeaderStored(node.sync, block.GetHash()));

    // Out of back-off, the honest peer is asked by a pass of the stall thread within 3 s. Asked
    // is what the peer has read once it has read all that the node sent it before now (its
    // request in flight may already be settled by its answer).
    BlockSyncTestAccess::SetBackoff(node.sync, honest_id, 0);
    ASSERT_TRUE(sync_test::RunPassesFor(clock, node.sync, 3 * BlockSyncManager::kSecondNanos, [&] {
        EXPECT_TRUE(honest.Sync());
        return honest.Requests(block) > 0;
    }));
    ASSERT_TRUE(WaitForHeight(node, 1, sync_test::kOrderingLimit));
    EXPECT_EQ(honest.Requests(block), 1U);
}

// A withholding peer sent the headers of two blocks; the honest peer announced only the higher
// one by INV, as a node announces its new tip. The forget pass keeps both headers: a peer that has
// a block has its parent, and forgetting the parent would take the announced block with it.
// Once the honest peer can take requests, both blocks come from it.
TEST(BlockSyncAnnouncements, TheParentOfAnAnnouncedBlockIsNotForgottenAsWithheld) {
    ManualClock clock;
    SyncNode node(clock);
    const std::vector<primitives::CBlock> blocks = Chain(node.Tip(), 2);
    FakePeer withholder_peer(node, "127.0.0.1");
    const uint64_t withholder_id = node.OnlyPeerId();
    FakePeer honest_peer(node, "127.0.1.1");
    const std::vector<uint64_t> ids = PeerIds(node, 2);
    const uint64_t honest_id = ids[0] == withholder_id ? ids[1] : ids[0];
    // The honest peer shows the blocks by INV only.
    ASSERT_NO_FATAL_FAILURE(sync_test::ReadGetHeadersOnConnect(honest_peer));
    ScriptedPeer withholder(withholder_peer, 0ms, ScriptedPeer::Answers::kNever);
    ScriptedPeer honest(honest_peer);

    BlockSyncTestAccess::SetBackoff(node.sync, honest_id, 600 * BlockSyncManager::kSecondNanos);
    withholder.Announce(blocks[0]);
    withholder.Announce(blocks[1]);
    ASSERT_TRUE(sync_test::WaitFor([&] { return withholder.Requests(blocks[0]) == 1; }));
    ASSERT_TRUE(sync_test::WaitFor([&] { return BlockSyncTestAccess::HeaderStored(node.sync, blocks[1].GetHash()); }));
    honest.Learn(blocks[0]);
    honest.Announce(blocks[1]);
    ASSERT_TRUE(sync_test::WaitFor([&] { return BlockSyncTestAccess::ShowedBlock(node.sync, honest_id, blocks[1].GetHash()); }));

    clock.Advance(kPastFirstDeadline);
    EXPECT_FALSE(BlockSyncTestAccess::ForgetWithheldHeaders(node.sync));
    EXPECT_TRUE(BlockSyncTestAccess::HeaderStored(node.sync, blocks[0].GetHash()));
    EXPECT_TRUE(BlockSyncTestAccess::HeaderStored(node.sync, blocks[1].GetHash()));

    // Out of back-off, the honest peer is asked for both by the passes of the stall thread within
    // 5 s. It answers at once: what a pass asked of it is connected before the clock moves on.
    BlockSyncTestAccess::SetBackoff(node.sync, honest_id, 0);
    ASSERT_TRUE(sync_test::RunPassesFor(clock, node.sync, 5 * BlockSyncManager::kSecondNanos, [&] {
        EXPECT_TRUE(sync_test::WaitFor([&] { return InFlight(node, honest_id) == 0; }, sync_test::kOrderingLimit));
        BlockSyncTestAccess::WaitForChainWorker(node.sync);
        return node.chain.GetHeight() == 2;
    }));
    EXPECT_EQ(honest.Requests(blocks[0]), 1U);
    EXPECT_EQ(honest.Requests(blocks[1]), 1U);
}

}  // namespace
}  // namespace brivane::node
