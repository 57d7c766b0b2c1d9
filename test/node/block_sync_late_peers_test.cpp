// Peers that answer block requests late, against the slow-answer rules: several late peers that
// show each block first cannot hold the node back while one peer answers; a peer answering just
// after the deadline loses first place instead of doubling the download; a slow but steady
// peer is asked once per block; and a block only a demoted peer announced is still asked of it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "node/block_sync_test_util.h"
#include "node/scripted_peer.h"
#include "primitives/block_serialize.h"
#include "test_util/manual_clock.h"

namespace brivane::node {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using sync_test::BlockMessage;
using sync_test::Chain;
using sync_test::FakePeer;
using sync_test::SyncNode;
using sync_test::WaitForHeight;
using Responder = sync_test::ScriptedPeer;

// The id of the node's peer other than `id` (the node has two).
uint64_t NotThis(SyncNode& node, uint64_t id) {
    for (const BlockSyncManager::PeerSyncStats& stats : node.sync.GetPeerStats()) {
        if (stats.id != id) return stats.id;
    }
    ADD_FAILURE() << "no other peer";
    return 0;
}

// Waits until the node stores the block's header (or has the block already, which drops the
// header): the next announcer of it comes second.
void ExpectHeaderStored(SyncNode& node, const primitives::CBlock& block) {
    ASSERT_TRUE(sync_test::WaitFor([&] {
        return BlockSyncTestAccess::HeaderStored(node.sync, block.GetHash()) ||
               node.chain.FindBlockIndex(test::HexOf(block)) != nullptr;
    }));
}

// Three colluding peers show each block first and then sit on every request; the honest peer
// shows it a moment later and answers at once. Each sitting peer is asked at most once before
// it counts as slow; from then on the honest peer is asked first, and no block waits for a
// slow-answer deadline. (Before, the peers that sat were each other's second peer and the
// shared deadline doubled on every block.)
TEST(BlockSyncLatePeers, ThreeLateBackersDoNotHoldTheFollowerBack) {
    test::ManualClock clock;
    SyncNode node(clock);
    constexpr uint32_t kBlocks = 6;
    const std::vector<primitives::CBlock> blocks = Chain(node.Tip(), kBlocks);

    FakePeer honest_peer(node, "127.0.0.1");
    FakePeer late_peers[] = {FakePeer(node, "127.0.1.1"), FakePeer(node, "127.0.2.1"), FakePeer(node, "127.0.3.1")};
    ASSERT_TRUE(sync_test::WaitFor([&] { return node.sync.GetPeerStats().size() == 4; }));
    Responder honest(honest_peer, 0ms);
    std::vector<std::unique_ptr<Responder>> late;
    for (FakePeer& peer : late_peers) late.push_back(std::make_unique<Responder>(peer, 0ms, Responder::Answers::kNever));

    // After each step of the clock the node has handled what the peers sent (their answers to
    // its GETHEADERS among it: hence two rounds), they have read what it sent them, and the honest
    // copy it asked for is connected: only the node's own waits take time on its clock.
    const auto settle = [&] {
        for (int round = 0; round < 2; ++round) {
            EXPECT_TRUE(honest.Sync());
            for (const auto& peer : late) EXPECT_TRUE(peer->Sync());
        }
        BlockSyncTestAccess::WaitForChainWorker(node.sync);
    };
    std::vector<double> seconds;
    // How long after the first late peer's announcement the honest peer's left.
    std::vector<Clock::duration> behind;
    for (uint32_t i = 0; i < kBlocks; ++i) {
        // The honest peer has the block before its announcement arrives.
        honest.Learn(blocks[i]);
        const int64_t shown = clock.NowNanos();
        late[0]->Announce(blocks[i]);
        ExpectHeaderStored(node, blocks[i]);
        late[1]->Announce(blocks[i]);
        late[2]->Announce(blocks[i]);
        settle();
        clock.Advance(20ms);
        const int64_t start = clock.NowNanos();
        behind.push_back(std::chrono::nanoseconds(start - shown));
        honest.Announce(blocks[i]);
        settle();
        // The first block may wait for a deadline per sitting peer asked; none after it.
        // Once the honest peer was asked, its copy (sent at once) connects before the clock moves.
        const auto connected = [&] {
            settle();
            if (honest.Requests(blocks[i]) > 0) {
                EXPECT_TRUE(WaitForHeight(node, i + 1, sync_test::kOrderingLimit)) << "block " << i;
            }
            return node.chain.GetHeight() >= i + 1;
        };
        ASSERT_TRUE(connected() || sync_test::RunPassesFor(clock, node.sync, (i == 0 ? 10'000 : 2'000) * 1'000'000LL,
                                                           connected))
            << "block " << i;
        seconds.push_back(static_cast<double>(clock.NowNanos() - start) / 1e9);
    }
    for (uint32_t i = 1; i < kBlocks; ++i) EXPECT_LT(seconds[i], 1.5) << "block " << i;
    // Once all of them sat on a request, none is asked first, and the honest peer once. A block
    // only late peers have shown is held back for the honest peer's announcement for as long as
    // asking them is expected to cost over asking it (here the ~0.6 s they sat before its copy
    // came); when this test's own steps were so slow that the honest announcement left later than
    // that, asking a late peer is the rule, so only promptly announced blocks are checked.
    constexpr auto kPrompt = 250ms;
    for (uint32_t i = kBlocks - 2; i < kBlocks; ++i) {
        if (behind[i] > kPrompt) {
            std::cout << "block " << i << ": the honest announcement left "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(behind[i]).count()
                      << " ms after the first; not checked\n";
            continue;
        }
        for (const auto& peer : late) EXPECT_EQ(peer->Requests(blocks[i]), 0U) << "block " << i;
        EXPECT_EQ(honest.Requests(blocks[i]), 1U) << "block " << i;
    }
    EXPECT_EQ(node.Score(), 0);
}

// A peer that shows every block first and answers each request just after the lowest deadline,
// beside an honest peer whose answers take 400 ms (a distant link), so the late copy still
// comes first after the honest peer was asked too: after the first block or two the late peer
// is no longer asked first, and the node downloads each block once. (Before, the late copy,
// judged against the doubled shared deadline, kept the late peer first and halved the deadline
// back, so every block was asked of both peers and downloaded twice.)
TEST(BlockSyncLatePeers, APeerAnsweringJustAfterTheDeadlineLosesFirstPlace) {
    test::ManualClock clock;
    SyncNode node(clock);
    constexpr uint32_t kBlocks = 12;
    constexpr uint32_t kWarmUp = 2;
    const std::vector<primitives::CBlock> blocks = Chain(node.Tip(), kBlocks);

    FakePeer honest_peer(node, "127.0.0.1");
    FakePeer late_peer(node, "127.0.1.1");
    ASSERT_TRUE(sync_test::WaitFor([&] { return node.sync.GetPeerStats().size() == 2; }));
    // Their answers go out when the clock reaches their due times.
    Responder honest(honest_peer, clock, 400ms);
    Responder late(late_peer, clock, std::chrono::milliseconds(BlockSyncManager::kMinSlowAnswerNanos / 1'000'000 + 300));
    sync_test::ScriptedPeer* const peers[] = {&honest, &late};

    for (uint32_t i = 0; i < kBlocks; ++i) {
        honest.Learn(blocks[i]);
        late.Announce(blocks[i]);
        sync_test::SettleWithPeers(node.sync, peers);
        ExpectHeaderStored(node, blocks[i]);
        // The late peer's request (if it was asked) is 20 ms old when the honest peer announces.
        clock.Advance(20ms);
        honest.Announce(blocks[i]);
        ASSERT_TRUE(sync_test::RunWithPeersFor(clock, node.sync, peers, 5 * BlockSyncManager::kSecondNanos,
                                               [&] { return node.chain.GetHeight() >= i + 1; }))
            << "block " << i;
    }
    std::size_t copies = 0;
    std::size_t asked_late = 0;
    for (uint32_t i = kWarmUp; i < kBlocks; ++i) {
        copies += honest.Requests(blocks[i]) + late.Requests(blocks[i]);
        asked_late += late.Requests(blocks[i]);
    }
    const double per_block = static_cast<double>(copies) / (kBlocks - kWarmUp);
    EXPECT_LE(per_block, 1.2);
    EXPECT_EQ(asked_late, 0U);
    EXPECT_EQ(node.Score(), 0);
}

// The only peer that has the blocks answers every request in 3 to 5 s; another peer is
// connected but announces nothing. After the first block, the slow peer's own deadline lies
// above its answers: each block is asked of it once and of no one else (before, the shared
// deadline sent every block's request to the bystander too, for good).
TEST(BlockSyncLatePeers, ASlowButSteadyPeerIsAskedOncePerBlock) {
    test::ManualClock clock;
    SyncNode node(clock);
    constexpr uint32_t kBlocks = 8;
    constexpr uint32_t kWarmUp = 1;
    const std::vector<primitives::CBlock> blocks = Chain(node.Tip(), kBlocks);
    const std::chrono::milliseconds answers[] = {3000ms, 5000ms, 4000ms, 3500ms};

    FakePeer slow_peer(node, "127.0.0.1");
    FakePeer bystander_peer(node, "127.0.1.1");
    ASSERT_TRUE(sync_test::WaitFor([&] { return node.sync.GetPeerStats().size() == 2; }));
    Responder slow(slow_peer, 0ms, Responder::Answers::kNever);
    Responder bystander(bystander_peer, 0ms, Responder::Answers::kNever);

    for (uint32_t i = 0; i < kBlocks; ++i) {
        slow.Announce(blocks[i]);
        ASSERT_TRUE(sync_test::WaitFor([&] { return slow.Requests(blocks[i]) == 1; })) << "block " << i;
        // The answer takes 3 to 5 s, through which the passes of the stall thread look at it.
        (void)sync_test::RunPassesFor(clock, node.sync,
                                      std::chrono::nanoseconds(answers[i % std::size(answers)]).count(),
                                      [] { return false; });
        ASSERT_TRUE(slow_peer.session->Send(BlockMessage(blocks[i])));
        ASSERT_TRUE(WaitForHeight(node, i + 1, sync_test::kOrderingLimit)) << "block " << i;
    }
    // Both have read every request the node sent them.
    ASSERT_TRUE(slow.Sync());
    ASSERT_TRUE(bystander.Sync());
    for (uint32_t i = kWarmUp; i < kBlocks; ++i) {
        EXPECT_EQ(slow.Requests(blocks[i]), 1U) << "block " << i;
        EXPECT_EQ(bystander.Requests(blocks[i]), 0U) << "block " << i;
    }
}

// A peer demoted by two take-overs announces a block no other peer announces: it is asked for
// it within the short wait for a faster peer's announcement, and the faster peer, which never
// said it has the block, is not asked first (before, the faster peer was asked in its place,
// and the block waited for that request's time-out).
TEST(BlockSyncLatePeers, ABlockOnlyADemotedPeerAnnouncedIsAskedOfIt) {
    test::ManualClock clock;
    SyncNode node(clock);
    const std::vector<primitives::CBlock> blocks = Chain(node.Tip(), 3);

    FakePeer demoted_peer(node, "127.0.0.1");
    const uint64_t demoted_id = node.OnlyPeerId();
    FakePeer other_peer(node, "127.0.1.1");
    ASSERT_TRUE(sync_test::WaitFor([&] { return node.sync.GetPeerStats().size() == 2; }));
    Responder demoted(demoted_peer, 0ms, Responder::Answers::kNever);
    Responder other(other_peer, 0ms);
    // Each has read what the node sent it on connecting (the other peer's GETHEADERS among it)
    // before it learns a block: a late read would answer with the block's header, so that the
    // other peer, not the demoted one, would show it first.
    ASSERT_TRUE(demoted.Sync());
    ASSERT_TRUE(other.Sync());

    // Twice: the demoted peer is asked first (the other one is in back-off meanwhile), sits
    // past the deadline, and the other peer is asked too and answers.
    for (std::size_t i = 0; i < 2; ++i) {
        other.Learn(blocks[i]);
        BlockSyncTestAccess::SetBackoff(node.sync, NotThis(node, demoted_id), 600 * BlockSyncManager::kSecondNanos);
        demoted.Announce(blocks[i]);
        ASSERT_TRUE(sync_test::WaitFor([&] { return demoted.Requests(blocks[i]) == 1; })) << "block " << i;
        BlockSyncTestAccess::SetBackoff(node.sync, NotThis(node, demoted_id), 0);
        clock.Advance(BlockSyncManager::kMinSlowAnswerNanos + 100'000'000);
        BlockSyncTestAccess::SlowAnswerPasses(node.sync);
        ASSERT_TRUE(WaitForHeight(node, i + 1, sync_test::kOrderingLimit)) << "block " << i;
        EXPECT_EQ(other.Requests(blocks[i]), 1U);
    }

    other.Learn(blocks[2]);
    demoted.Announce(blocks[2]);
    // Its header asked for and stored before the clock moves.
    ASSERT_TRUE(demoted.Sync());
    ASSERT_TRUE(demoted.Sync());
    const auto asked = [&] {
        EXPECT_TRUE(demoted.Sync());
        return demoted.Requests(blocks[2]) == 1;
    };
    EXPECT_TRUE(asked() || sync_test::RunPassesFor(clock, node.sync, AnswerPace::kMaxWaitForFasterNanos + 1'000'000'000,
                                                   asked));
    ASSERT_TRUE(other.Sync());
    EXPECT_EQ(other.Requests(blocks[2]), 0U);
}

}  // namespace
}  // namespace brivane::node
