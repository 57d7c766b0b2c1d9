// Peers the node has not heard from yet (no answer, no request sat on) beside one established
// peer that answers fast: a block the node follows as it is mined, shown first by a new peer,
// waits a moment for the established peer's announcement, as asking the new one costs a second
// copy whenever it turns out slow; a catch-up on a stored chain does not wait for that one peer,
// else every queued block would, and the new peers would never be asked, so never be heard from.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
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

using UnheardTestPeer = sync_test::OwnConnectionPeer;

constexpr std::chrono::milliseconds kUnheardAnswer = 200ms;
constexpr std::size_t kUnheardNewPeers = 3;
// How long after the new peers the established one shows each followed block.
constexpr std::chrono::milliseconds kUnheardShownLater = 300ms;

// One peer that has served kEstablishedAnswers blocks, each announced by it alone, and
// kUnheardNewPeers that connected after that, all answering in kUnheardAnswer.
struct UnheardSetting {
    explicit UnheardSetting(uint32_t more_blocks)
        : node(clock), blocks(Chain(node.Tip(), static_cast<uint32_t>(AnswerPace::kEstablishedAnswers) + more_blocks)) {
        established = std::make_unique<UnheardTestPeer>(node, clock, "127.0.40.1", kUnheardAnswer);
        EXPECT_TRUE(sync_test::WaitFor([&] { return node.sync.GetPeerStats().size() == 1; }));
        all.push_back(established.get());
        for (std::size_t i = 0; i < AnswerPace::kEstablishedAnswers; ++i) {
            established->Announce(blocks[i]);
            EXPECT_TRUE(sync_test::RunWithPeersFor(clock, node.sync, all, 5 * BlockSyncManager::kSecondNanos,
                                                   Reaches(i + 1)))
                << "block " << i + 1;
        }
        for (std::size_t k = 0; k < kUnheardNewPeers; ++k) {
            newcomers.push_back(std::make_unique<UnheardTestPeer>(node, clock, "127.0." + std::to_string(41 + k) + ".1",
                                                                  kUnheardAnswer));
            EXPECT_TRUE(sync_test::WaitFor([&] { return node.sync.GetPeerStats().size() == k + 2; }));
            all.push_back(newcomers.back().get());
            newcomers.back()->Learn({blocks.data(), AnswerPace::kEstablishedAnswers});
        }
        sync_test::SettleWithPeers(node.sync, all);
    }

    std::function<bool()> Reaches(std::size_t height) {
        return [this, height] { return node.chain.GetHeight() >= height; };
    }
    std::size_t NewcomerRequests(const primitives::CBlock& block) {
        std::size_t requests = 0;
        for (const auto& peer : newcomers) requests += peer->Requests(block);
        return requests;
    }

    test::ManualClock clock;
    SyncNode node;
    std::vector<primitives::CBlock> blocks;
    std::unique_ptr<UnheardTestPeer> established;
    std::vector<std::unique_ptr<UnheardTestPeer>> newcomers;
    std::vector<ScriptedPeer*> all;
};

// Following: each block is shown by the new peers first and by the established one
// kUnheardShownLater after them. The established peer is asked for every block, the new peers
// for none, one copy each.
TEST(BlockSyncUnheardPeers, AFollowedBlockWaitsForTheEstablishedPeersShowing) {
    constexpr uint32_t kFollowed = 3;
    UnheardSetting setting(kFollowed);
    for (uint32_t i = 0; i < kFollowed; ++i) {
        const primitives::CBlock& block = setting.blocks[AnswerPace::kEstablishedAnswers + i];
        for (const auto& peer : setting.newcomers) peer->Announce(block);
        ASSERT_TRUE(
            sync_test::WaitFor([&] { return BlockSyncTestAccess::HeaderStored(setting.node.sync, block.GetHash()); }));
        ASSERT_FALSE(sync_test::RunWithPeersFor(setting.clock, setting.node.sync, setting.all,
                                                std::chrono::nanoseconds(kUnheardShownLater).count(),
                                                [&] { return setting.NewcomerRequests(block) > 0; }))
            << "a new peer asked for block " << i + 1 << " before the established peer showed it";
        setting.established->Announce(block);
        ASSERT_TRUE(sync_test::RunWithPeersFor(setting.clock, setting.node.sync, setting.all,
                                               5 * BlockSyncManager::kSecondNanos,
                                               setting.Reaches(AnswerPace::kEstablishedAnswers + i + 1)))
            << "block " << i + 1;
        EXPECT_EQ(setting.established->Requests(block), 1U) << "block " << i + 1;
        EXPECT_EQ(setting.NewcomerRequests(block), 0U) << "block " << i + 1;
    }
    EXPECT_EQ(setting.node.Score(), 0);
}

// Catching up on a stored chain all the peers show (the established one first): the new peers
// take their share of the requests from the start, and the catch-up goes at the pace of all four
// peers, not of the established one alone (kMaxInFlightPerPeer requests per round trip).
TEST(BlockSyncUnheardPeers, ACatchUpIsSpreadOverPeersNotHeardFrom) {
    constexpr uint32_t kCatchUp = 48;
    UnheardSetting setting(kCatchUp);
    const std::vector<primitives::CBlock> catch_up(
        setting.blocks.begin() + static_cast<std::ptrdiff_t>(AnswerPace::kEstablishedAnswers), setting.blocks.end());
    for (ScriptedPeer* peer : setting.all) peer->Learn(catch_up);
    setting.established->Announce(catch_up.back());
    ASSERT_TRUE(sync_test::WaitFor(
        [&] { return BlockSyncTestAccess::HeaderStored(setting.node.sync, catch_up.back().GetHash()); }));
    for (const auto& peer : setting.newcomers) peer->Announce(catch_up.back());
    const int64_t start = setting.clock.NowNanos();
    ASSERT_TRUE(sync_test::RunWithPeersFor(setting.clock, setting.node.sync, setting.all,
                                           60 * BlockSyncManager::kSecondNanos,
                                           setting.Reaches(setting.blocks.size())));
    const int64_t took = setting.clock.NowNanos() - start;

    for (std::size_t k = 0; k < setting.newcomers.size(); ++k) {
        std::size_t asked = 0;
        for (const primitives::CBlock& block : catch_up) asked += setting.newcomers[k]->Requests(block);
        EXPECT_GE(asked, BlockSyncManager::kMaxInFlightPerPeer) << "new peer " << k;
    }
    const int64_t alone = static_cast<int64_t>(kCatchUp / BlockSyncManager::kMaxInFlightPerPeer) *
                          std::chrono::nanoseconds(kUnheardAnswer).count();
    EXPECT_LT(took, alone / 2) << "took " << took / 1'000'000 << " ms";
    for (const primitives::CBlock& block : catch_up) {
        std::size_t copies = setting.established->Copies(block);
        for (const auto& peer : setting.newcomers) copies += peer->Copies(block);
        EXPECT_EQ(copies, 1U);
    }
    EXPECT_EQ(setting.node.Score(), 0);
}

}  // namespace
}  // namespace brivane::node
