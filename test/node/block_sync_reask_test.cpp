// A peer asked first for a block before it showed it (a guess) and asked again when it shows it:
// the GETDATA goes again, but its request's two clocks part. Its wait for the slow-answer rules
// goes on from the first ask, so that a peer showing the block just before its deadline does not
// hold the block the chain needs next for a second deadline; its time-out, which is its fault only
// now that it has shown the block, counts from the showing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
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

// The id of the peer that connected last, once the node has `count` peers and `known` are the
// others.
uint64_t ReaskNewPeerId(SyncNode& node, std::size_t count, const std::vector<uint64_t>& known) {
    EXPECT_TRUE(sync_test::WaitFor([&] { return node.sync.GetPeerStats().size() == count; }));
    for (const BlockSyncManager::PeerSyncStats& stats : node.sync.GetPeerStats()) {
        if (std::find(known.begin(), known.end(), stats.id) == known.end()) return stats.id;
    }
    ADD_FAILURE() << "no new peer";
    return 0;
}

std::optional<BlockSyncManager::PeerSyncStats> ReaskStatsOf(SyncNode& node, uint64_t id) {
    for (const BlockSyncManager::PeerSyncStats& stats : node.sync.GetPeerStats()) {
        if (stats.id == id) return stats;
    }
    return std::nullopt;
}

// The peer that sent the header is kept in back-off throughout, so that the guessed peer is the
// only one asked until another shows the block. The node runs on a clock the test moves.
struct ReaskScene {
    test::ManualClock clock;
    SyncNode node{clock};
    primitives::CBlock block = Chain(node.Tip(), 1)[0];
    FakePeer header_peer{node, "127.0.0.1"};
    uint64_t header_id = node.OnlyPeerId();
    FakePeer guessed_peer{node, "127.0.1.1"};
    uint64_t guessed_id = ReaskNewPeerId(node, 2, {header_id});
    ScriptedPeer header{header_peer, clock, 0ms, ScriptedPeer::Answers::kNever};
    ScriptedPeer guessed{guessed_peer, clock, 0ms, ScriptedPeer::Answers::kNever};

    // The header peer announces the block and is in back-off; the guessed peer is asked for it
    // before it has shown it.
    void AskTheGuessedPeer() {
        BlockSyncTestAccess::SetBackoff(node.sync, header_id, 600 * BlockSyncManager::kSecondNanos);
        header.Announce(block);
        // The node handles the INV and asks for the header; then it handles the HEADERS.
        ASSERT_TRUE(header.Sync());
        ASSERT_TRUE(header.Sync());
        ASSERT_TRUE(BlockSyncTestAccess::HeaderStored(node.sync, block.GetHash()));
        BlockSyncTestAccess::OfferAsOutbound(node.sync, {guessed_id});
        ASSERT_TRUE(guessed.Sync());
        ASSERT_EQ(guessed.Requests(block), 1U);
    }
    // The guessed peer shows the block; it is asked for it again before the clock moves.
    void ShowTheGuessedPeer() {
        guessed.Announce(block);
        // The node handles the INV, asks for the header, and sends the GETDATA again on its arrival.
        for (int round = 0; round < 3 && guessed.Requests(block) < 2; ++round) ASSERT_TRUE(guessed.Sync());
        ASSERT_EQ(guessed.Requests(block), 2U);
    }
};

// The guessed peer shows the block half a second before its deadline and sits on the GETDATA it
// is sent again; an honest peer that showed the block meanwhile is asked once the first ask is
// past its deadline, about half a second later, and its copy connects. (Before, the re-ask gave
// the sitter a whole new deadline: the honest peer was asked 2 s after the showing at the
// earliest, and a peer with a 16 s deadline could hold the block nearly 32 s.)
TEST(BlockSyncReask, APeerAskedAgainOnShowingTheBlockGetsNoSecondDeadline) {
    ReaskScene scene;
    FakePeer honest_peer(scene.node, "127.0.2.1");
    const uint64_t honest_id = ReaskNewPeerId(scene.node, 3, {scene.header_id, scene.guessed_id});
    ScriptedPeer honest(honest_peer, scene.clock);
    // Not offered the block before the guessed peer is asked.
    BlockSyncTestAccess::SetBackoff(scene.node.sync, honest_id, 600 * BlockSyncManager::kSecondNanos);
    scene.AskTheGuessedPeer();

    constexpr int64_t kBeforeDeadline = 500'000'000;
    scene.clock.Advance(BlockSyncManager::kMinSlowAnswerNanos - kBeforeDeadline);
    BlockSyncTestAccess::SetBackoff(scene.node.sync, honest_id, 0);
    honest.Announce(scene.block);
    for (int round = 0; round < 3; ++round) ASSERT_TRUE(honest.Sync());
    ASSERT_TRUE(BlockSyncTestAccess::ShowedBlock(scene.node.sync, honest_id, scene.block.GetHash()));
    const int64_t showing = scene.clock.NowNanos();
    scene.ShowTheGuessedPeer();

    // The stall thread's passes, with the honest copy sent as soon as it is asked for.
    ScriptedPeer* const peers[] = {&honest, &scene.guessed, &scene.header};
    ASSERT_TRUE(sync_test::RunWithPeersFor(scene.clock, scene.node.sync, peers, 5 * BlockSyncManager::kSecondNanos,
                                           [&] { return scene.node.chain.GetHeight() >= 1; }));
    const std::optional<int64_t> asked = honest.AskedAtNanos(scene.block);
    ASSERT_TRUE(asked.has_value());
    // The first ask is overdue 0.5 s after the showing, plus one slow-answer pass; a second
    // deadline would make it 2 s at least.
    EXPECT_LT(*asked - showing, 1'200'000'000);
    EXPECT_EQ(scene.node.Score(), 0);
}

// The guessed peer shows the block 28 s after it was first asked and then sits: its request does
// not time out 2 s later (it had the block for 2 s only), but 30 s after the showing, and then it
// is charged a stall, as for any block it showed before it was asked.
TEST(BlockSyncReask, APeerAskedAgainOnShowingTheBlockTimesOutFromTheShowing) {
    ReaskScene scene;
    scene.AskTheGuessedPeer();
    scene.clock.Advance(28 * BlockSyncManager::kSecondNanos);
    scene.ShowTheGuessedPeer();

    scene.clock.Advance(2 * BlockSyncManager::kSecondNanos);
    BlockSyncTestAccess::StallPass(scene.node.sync);
    std::optional<BlockSyncManager::PeerSyncStats> stats = ReaskStatsOf(scene.node, scene.guessed_id);
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->stall_count, 0U);
    EXPECT_EQ(stats->in_flight, 1U);

    scene.clock.Advance(BlockSyncManager::kStallTimeoutNanos);
    BlockSyncTestAccess::StallPass(scene.node.sync);
    stats = ReaskStatsOf(scene.node, scene.guessed_id);
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->stall_count, 1U);
    EXPECT_EQ(stats->in_flight, 0U);
}

}  // namespace
}  // namespace brivane::node
