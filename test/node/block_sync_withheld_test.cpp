// A peer that shows a longer header branch on the tip and never serves its blocks: the node still
// follows the branch an honest peer announces (it has more work than the tip), the honest peer is
// not blamed for blocks it never announced, and the withholding peer goes after repeated stalls.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "node/block_sync_test_util.h"
#include "primitives/block_serialize.h"

namespace brivane::node {
namespace {

using sync_test::BlockMessage;
using sync_test::FakePeer;
using sync_test::ItemsOf;
using sync_test::SyncNode;

constexpr uint32_t kInvBlock = static_cast<uint32_t>(net::InvType::Block);

std::vector<primitives::CBlock> Branch(const primitives::CBlock& base, uint32_t base_height, uint32_t length,
                                       uint64_t tag) {
    std::vector<primitives::CBlock> blocks;
    const primitives::CBlock* previous = &base;
    for (uint32_t i = 1; i <= length; ++i) {
        blocks.push_back(test::BlockOn(previous->GetHash(), previous->time, base_height + i, tag));
        previous = &blocks.back();
    }
    return blocks;
}

std::vector<primitives::CBlockHeader> HeadersOf(const std::vector<primitives::CBlock>& blocks) {
    return {blocks.begin(), blocks.end()};
}

// The peer is asked for exactly `block` next.
void ExpectAskedFor(FakePeer& peer, const primitives::CBlock& block) {
    const std::optional<net::Message> request = peer.Next(net::MessageType::GetData);
    ASSERT_TRUE(request.has_value());
    ASSERT_EQ(ItemsOf(*request).size(), 1U);
    EXPECT_EQ(ItemsOf(*request)[0].hash, block.GetHash());
}

TEST(BlockSyncWithheld, AnAnnouncedBranchIsFollowedWhileALongerOneIsWithheldAndItsPeerGoes) {
    SyncNode node;
    const primitives::CBlock genesis = node.Tip();
    const std::vector<primitives::CBlock> withheld = Branch(genesis, 0, 20, 9);
    const std::vector<primitives::CBlock> honest_chain = Branch(genesis, 0, 2, 1);

    FakePeer honest(node, "127.0.0.1");
    ASSERT_TRUE(honest.Next(net::MessageType::GetHeaders).has_value());
    const uint64_t honest_id = node.OnlyPeerId();
    FakePeer attacker(node, "127.0.1.1");
    ASSERT_TRUE(attacker.Next(net::MessageType::GetHeaders).has_value());
    uint64_t attacker_id = 0;
    ASSERT_TRUE(net::test::WaitFor([&] { return node.sync.GetPeerStats().size() == 2; }));
    for (const BlockSyncManager::PeerSyncStats& stats : node.sync.GetPeerStats()) {
        if (stats.id != honest_id) attacker_id = stats.id;
    }

    // The longer branch leads the headers; its first block is asked of the peer that showed it.
    attacker.Send(net::MakeHeadersMessage(HeadersOf(withheld)));
    ExpectAskedFor(attacker, withheld.front());
    ASSERT_EQ(node.sync.GetBestHeaderHeight(), 20U);

    testing::internal::CaptureStderr();
    // The honest peer's blocks, each announced in turn, are fetched from it and connected.
    honest.Send(net::MakeHeadersMessage({honest_chain[0]}));
    ExpectAskedFor(honest, honest_chain[0]);
    honest.Send(BlockMessage(honest_chain[0]));
    ASSERT_TRUE(net::test::WaitFor([&] { return node.chain.GetHeight() == 1; }));
    honest.Send(net::MakeInvMessage({net::InvItem{kInvBlock, honest_chain[1].GetHash()}}));
    ASSERT_TRUE(honest.Next(net::MessageType::GetHeaders).has_value());
    honest.Send(net::MakeHeadersMessage({honest_chain[1]}));
    ExpectAskedFor(honest, honest_chain[1]);
    honest.Send(BlockMessage(honest_chain[1]));
    ASSERT_TRUE(net::test::WaitFor([&] { return node.chain.GetHeight() == 2; }));
    EXPECT_EQ(node.Tip().GetHash(), honest_chain[1].GetHash());

    // The withheld blocks keep stalling. The honest peer may be tried once for them, which
    // costs it nothing; the withholding peer is let go after its third stall.
    const std::string farewell = "[sync] disconnecting peer " + std::to_string(attacker_id) + ": " +
                                 std::to_string(BlockSyncManager::kMaxAnnouncedStalls) +
                                 " requests for blocks it announced went unanswered\n";
    for (int pass = 0; pass < 12 && node.sync.GetPeerStats().size() == 2; ++pass) {
        BlockSyncTestAccess::AgeBlockRequests(node.sync, BlockSyncManager::kStallTimeoutNanos + 1);
        BlockSyncTestAccess::EndBackoffs(node.sync);
        BlockSyncTestAccess::StallPass(node.sync);
        (void)net::test::WaitFor([&] { return node.sync.GetPeerStats().size() == 1; }, std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(net::test::WaitFor([&] { return node.sync.GetPeerStats().size() == 1; }));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(farewell), std::string::npos) << log;
    EXPECT_EQ(node.sync.GetPeerStats().front().id, honest_id);
    EXPECT_EQ(node.sync.GetPeerStats().front().stall_count, 0U);
    EXPECT_EQ(node.Score(), 0);
    // Its headers left with it: the best header is the tip again.
    EXPECT_EQ(node.sync.GetBestHeaderHeight(), 2U);
}


// The same with a whole batch of withheld headers, shown on the tip again by a peer that comes
// back: while the chain is below a full batch that nobody serves, every block an honest peer
// announces is still asked for by its header, then fetched from that peer and connected.
TEST(BlockSyncWithheld, EachBlockAnnouncedBesideAFullWithheldBatchIsFollowedAtOnce) {
    constexpr std::size_t kSessions = 2;
    constexpr std::size_t kBlocksPerSession = 2;
    SyncNode node;
    const primitives::CBlock genesis = node.Tip();
    const std::vector<primitives::CBlock> honest_chain = Branch(genesis, 0, kSessions * kBlocksPerSession, 1);

    FakePeer honest(node, "127.0.0.1");
    ASSERT_TRUE(honest.Next(net::MessageType::GetHeaders).has_value());
    for (std::size_t session = 0; session < kSessions; ++session) {
        const primitives::CBlock tip = node.Tip();
        FakePeer withholder(node, "127.0.1.1");
        ASSERT_TRUE(withholder.Next(net::MessageType::GetHeaders).has_value());
        ASSERT_TRUE(net::test::WaitFor([&] { return node.sync.GetPeerStats().size() == 2; }));
        const std::vector<primitives::CBlockHeader> withheld =
            test::HeaderBranch(tip, BlockSyncManager::kMaxHeadersPerBatch, static_cast<uint32_t>(9 + session));
        withholder.Send(net::MakeHeadersMessage(withheld));
        const std::optional<net::Message> asked = withholder.Next(net::MessageType::GetData);
        ASSERT_TRUE(asked.has_value());
        EXPECT_EQ(ItemsOf(*asked).at(0).hash, withheld.front().GetHash());
        const uint64_t withheld_top = node.chain.GetHeight() + BlockSyncManager::kMaxHeadersPerBatch;
        ASSERT_EQ(node.sync.GetBestHeaderHeight(), withheld_top);

        for (std::size_t i = 0; i < kBlocksPerSession; ++i) {
            const std::size_t height = session * kBlocksPerSession + i + 1;
            const primitives::CBlock& block = honest_chain[height - 1];
            honest.Send(net::MakeInvMessage({net::InvItem{kInvBlock, block.GetHash()}}));
            ASSERT_TRUE(honest.Next(net::MessageType::GetHeaders, std::chrono::milliseconds(2000)).has_value())
                << "no GETHEADERS for block " << height;
            honest.Send(net::MakeHeadersMessage({block}));
            ExpectAskedFor(honest, block);
            honest.Send(BlockMessage(block));
            ASSERT_TRUE(net::test::WaitFor([&] { return node.chain.GetHeight() == height; }));
        }
        // The withheld batch still leads the headers; it held nothing back.
        EXPECT_EQ(node.sync.GetBestHeaderHeight(), withheld_top);
        withholder.session->Close();
        ASSERT_TRUE(net::test::WaitFor([&] { return node.sync.GetPeerStats().size() == 1; }));
        // The node may ask the peer that remains for the headers the withholder took with it;
        // here, as from a peer that has nothing more, that request draws silence.
        (void)honest.Next(net::MessageType::GetHeaders, std::chrono::milliseconds(1000));
    }
    EXPECT_EQ(node.Tip().GetHash(), honest_chain.back().GetHash());
}

// A tip reached on a served branch is announced to the node's peers although a withheld batch,
// on another branch, leads the headers by far: only catching up along the best header's own
// branch holds announcements back.
TEST(BlockSyncWithheld, ATipReachedBesideAWithheldBatchIsAnnounced) {
    SyncNode node;
    const primitives::CBlock genesis = node.Tip();
    const std::vector<primitives::CBlock> honest_chain = Branch(genesis, 0, 1, 1);

    FakePeer honest(node, "127.0.0.1");
    ASSERT_TRUE(honest.Next(net::MessageType::GetHeaders).has_value());
    FakePeer listener(node, "127.0.2.1");
    ASSERT_TRUE(listener.Next(net::MessageType::GetHeaders).has_value());
    FakePeer withholder(node, "127.0.1.1");
    ASSERT_TRUE(withholder.Next(net::MessageType::GetHeaders).has_value());
    ASSERT_TRUE(net::test::WaitFor([&] { return node.sync.GetPeerStats().size() == 3; }));
    withholder.Send(net::MakeHeadersMessage(
        test::HeaderBranch(genesis, BlockSyncManager::kMaxHeadersPerBatch, /*tag=*/9)));
    ASSERT_TRUE(withholder.Next(net::MessageType::GetData).has_value());
    ASSERT_EQ(node.sync.GetBestHeaderHeight(), BlockSyncManager::kMaxHeadersPerBatch);

    honest.Send(net::MakeHeadersMessage({honest_chain[0]}));
    ExpectAskedFor(honest, honest_chain[0]);
    honest.Send(BlockMessage(honest_chain[0]));
    ASSERT_TRUE(net::test::WaitFor([&] { return node.chain.GetHeight() == 1; }));
    const std::optional<net::Message> inv = listener.Next(net::MessageType::Inv);
    ASSERT_TRUE(inv.has_value()) << "the new tip was not announced";
    ASSERT_EQ(ItemsOf(*inv).size(), 1U);
    EXPECT_EQ(ItemsOf(*inv)[0].hash, honest_chain[0].GetHash());
}

}  // namespace
}  // namespace brivane::node
