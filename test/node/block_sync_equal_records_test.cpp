// Peers that earned an answer record equal to the honest peer's, in this very session and as
// fast, and then sit on every request during a catch-up: no record ranks the honest peer before
// them, so they are asked first as often as it is, and only their take-overs set them back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <memory>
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

// A scripted peer on a connection of its own, with its id on the node.
class EqualRecordsPeer : public sync_test::OwnConnectionPeer {
public:
    using OwnConnectionPeer::OwnConnectionPeer;
    uint64_t id = 0;
};

constexpr std::chrono::milliseconds kEqualAnswer = 20ms;
constexpr uint32_t kCatchUpBlocks = 48;

struct EqualRecordsRun {
    double seconds = 0;
    // GETDATAs the sitters received for the catch-up's blocks, all of them together, and the
    // most one of them received.
    std::size_t sitter_requests = 0;
    std::size_t most_to_one = 0;
};

// `sitters` peers and the honest one each serve kEstablishedAnswers blocks in turn, alone and
// equally fast; then the sitters sit, and all of them show a chain of kCatchUpBlocks blocks, the
// sitters first and the honest peer 20 ms later. How long the catch-up takes from the honest
// peer's announcement, on the node's clock, which the test moves: to each answer's due time and
// each pass of the stall thread in turn.
EqualRecordsRun RunEqualRecords(std::size_t sitters) {
    test::ManualClock clock;
    SyncNode node(clock);
    const std::size_t earned = (sitters + 1) * AnswerPace::kEstablishedAnswers;
    const std::vector<primitives::CBlock> blocks =
        Chain(node.Tip(), static_cast<uint32_t>(earned + kCatchUpBlocks));
    std::vector<std::unique_ptr<EqualRecordsPeer>> peers;
    std::vector<uint64_t> ids;
    for (std::size_t k = 0; k <= sitters; ++k) {
        peers.push_back(std::make_unique<EqualRecordsPeer>(node, clock, "127.0." + std::to_string(20 + k) + ".1",
                                                           kEqualAnswer));
        EXPECT_TRUE(sync_test::WaitFor([&] { return node.sync.GetPeerStats().size() == k + 1; }));
        for (const BlockSyncManager::PeerSyncStats& stats : node.sync.GetPeerStats()) {
            if (std::find(ids.begin(), ids.end(), stats.id) == ids.end()) peers.back()->id = stats.id;
        }
        ids.push_back(peers.back()->id);
    }
    EqualRecordsPeer& honest = *peers.front();
    std::vector<ScriptedPeer*> all;
    for (auto& peer : peers) all.push_back(peer.get());
    const auto reaches = [&](std::size_t height) {
        return [&node, height] { return node.chain.GetHeight() >= height; };
    };
    // Each block is announced by one peer alone, which is asked first and serves it; then every
    // peer has it.
    std::size_t next = 0;
    for (uint64_t round = 0; round < AnswerPace::kEstablishedAnswers; ++round) {
        for (auto& peer : peers) {
            const primitives::CBlock& block = blocks[next++];
            peer->Announce(block);
            EXPECT_TRUE(sync_test::RunWithPeersFor(clock, node.sync, all, 5 * BlockSyncManager::kSecondNanos,
                                                   reaches(next)))
                << "block " << next;
            for (auto& other : peers) other->Learn(block);
        }
    }
    for (auto& peer : peers) {
        const AnswerPace pace = BlockSyncTestAccess::Pace(node.sync, peer->id);
        EXPECT_TRUE(pace.Established()) << "peer " << peer->id;
        EXPECT_EQ(pace.TakenOver(), 0U) << "peer " << peer->id;
    }

    const std::vector<primitives::CBlock> catch_up(blocks.begin() + static_cast<std::ptrdiff_t>(earned), blocks.end());
    for (std::size_t k = 1; k < peers.size(); ++k) peers[k]->Sit();
    for (auto& peer : peers) peer->Learn(catch_up);
    for (std::size_t k = 1; k < peers.size(); ++k) peers[k]->Announce(catch_up.back());
    sync_test::SettleWithPeers(node.sync, all);
    clock.Advance(20ms);
    const int64_t announced = clock.NowNanos();
    honest.Announce(catch_up.back());
    EXPECT_TRUE(sync_test::RunWithPeersFor(clock, node.sync, all, 60 * BlockSyncManager::kSecondNanos,
                                           reaches(blocks.size())));
    EqualRecordsRun run;
    run.seconds = static_cast<double>(clock.NowNanos() - announced) / 1e9;
    for (std::size_t k = 1; k < peers.size(); ++k) {
        std::size_t to_this = 0;
        for (const primitives::CBlock& block : catch_up) to_this += peers[k]->Requests(block);
        run.sitter_requests += to_this;
        run.most_to_one = std::max(run.most_to_one, to_this);
    }
    EXPECT_FALSE(BlockSyncTestAccess::Pace(node.sync, honest.id).Demoted());
    std::printf("[ figures  ] %zu sitters with the honest peer's record: %u blocks in %.2f s, %zu requests to "
                "sitters, at most %zu to one\n",
                sitters, kCatchUpBlocks, run.seconds, run.sitter_requests, run.most_to_one);
    EXPECT_EQ(node.Score(), 0);
    return run;
}

// A sitter that showed only the chain's tip holds every block below it, and another peer's copy
// coming first is a take-over of it: after kTakeOversToDemote of them it is asked after the honest
// peer. So no sitter is asked for more than its requests in flight and those take-overs, and each
// request a sitter sits on costs the catch-up one step (the half-second margin over the honest
// peer's answers, rounded up to a slow-answer pass) at most. (Before, a sitter's silence on a
// block it had not shown itself was no take-over, so the sitters were never demoted: each was
// asked again and again as a further peer before the honest one, up to 15 times for 48 blocks,
// and the catch-up took 37 s with 8 sitters.)
TEST(BlockSyncEqualRecords, SittersWithTheHonestPeersRecordDoNotHoldTheCatchUp) {
    for (const std::size_t sitters : {4U, 8U}) {
        SCOPED_TRACE(std::to_string(sitters) + " sitters");
        const EqualRecordsRun run = RunEqualRecords(sitters);
        EXPECT_LE(run.most_to_one, BlockSyncManager::kMaxInFlightPerPeer + AnswerPace::kTakeOversToDemote);
        // The margin, and the pass that finds it passed.
        const double step = static_cast<double>(AnswerPace::kFasterMarginNanos + BlockDownload::kSlowAnswerPassNanos) /
                            static_cast<double>(AnswerPace::kSecondNanos);
        const double bound = step * static_cast<double>(run.sitter_requests) + 2.0;
        EXPECT_LT(run.seconds, bound);
    }
}

}  // namespace
}  // namespace brivane::node
