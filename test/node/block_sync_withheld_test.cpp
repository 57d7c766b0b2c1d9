// A peer that shows a longer header branch on the tip and never serves its blocks: the node still
// follows the branch an honest peer announces (it has more work than the tip), the honest peer is
// not blamed for blocks it never announced, and the withholding peer goes after repeated stalls.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "node/block_sync_test_util.h"
#include "primitives/block_serialize.h"
#include "test_util/manual_clock.h"

namespace brivane::node {
namespace {

using namespace std::chrono_literals;
using brivane::test::ManualClock;
using sync_test::BlockMessage;
using sync_test::FakePeer;
using sync_test::ItemsOf;
using sync_test::SyncNode;

using sync_test::kInvBlock;
constexpr int64_t kSecond = BlockSyncManager::kSecondNanos;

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

using sync_test::ExpectAskedFor;

// Whether the peer is asked for `hash` within `limit`; GETDATAs for other blocks (second requests
// for withheld blocks, say) are passed over.
bool AskedWithin(FakePeer& peer, const primitives::Hash256& hash, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds(0)) return false;
        const std::optional<net::Message> request = peer.Next(net::MessageType::GetData, left);
        if (!request) return false;
        for (const net::InvItem& item : ItemsOf(*request)) {
            if (item.hash == hash) return true;
        }
    }
}

// The peer answers the GETHEADERS it is sent (within `limit`) with `headers`; false when none came.
bool AnswerGetHeaders(FakePeer& peer, const std::vector<primitives::CBlockHeader>& headers,
                      std::chrono::milliseconds limit = sync_test::kOrderingLimit) {
    if (!peer.Next(net::MessageType::GetHeaders, limit).has_value()) return false;
    peer.Send(net::MakeHeadersMessage(headers));
    return true;
}

// The honest peer announces `block` (on the node's tip): it must be asked for it promptly and the
// node must connect it, whatever else is in flight.
void FollowServedBlock(SyncNode& node, FakePeer& honest, const primitives::CBlock& block, uint64_t height) {
    honest.Send(net::MakeInvMessage({net::InvItem{kInvBlock, block.GetHash()}}));
    ASSERT_TRUE(AnswerGetHeaders(honest, {block}, sync_test::kOrderingLimit)) << "no GETHEADERS at " << height;
    ASSERT_TRUE(AskedWithin(honest, block.GetHash(), sync_test::kOrderingLimit))
        << "block " << height << " was not asked of the peer that serves it";
    honest.Send(BlockMessage(block));
    ASSERT_TRUE(sync_test::WaitFor([&] { return node.chain.GetHeight() == height; })) << "block " << height;
}

// The id of the newest peer with sync state (ids grow with each connection).
uint64_t NewestPeerId(SyncNode& node) {
    uint64_t newest = 0;
    for (const BlockSyncManager::PeerSyncStats& stats : node.sync.GetPeerStats()) newest = std::max(newest, stats.id);
    return newest;
}

TEST(BlockSyncWithheld, AnAnnouncedBranchIsFollowedWhileALongerOneIsWithheldAndItsPeerGoes) {
    ManualClock clock;
    SyncNode node(clock);
    const primitives::CBlock genesis = node.Tip();
    const std::vector<primitives::CBlock> withheld = Branch(genesis, 0, 20, 9);
    const std::vector<primitives::CBlock> honest_chain = Branch(genesis, 0, 2, 1);

    FakePeer honest(node, "127.0.0.1");
    ASSERT_TRUE(honest.Next(net::MessageType::GetHeaders).has_value());
    const uint64_t honest_id = node.OnlyPeerId();
    FakePeer attacker(node, "127.0.1.1");
    ASSERT_TRUE(attacker.Next(net::MessageType::GetHeaders).has_value());
    uint64_t attacker_id = 0;
    ASSERT_TRUE(sync_test::WaitFor([&] { return node.sync.GetPeerStats().size() == 2; }));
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
    ASSERT_TRUE(sync_test::WaitFor([&] { return node.chain.GetHeight() == 1; }));
    honest.Send(net::MakeInvMessage({net::InvItem{kInvBlock, honest_chain[1].GetHash()}}));
    ASSERT_TRUE(honest.Next(net::MessageType::GetHeaders).has_value());
    honest.Send(net::MakeHeadersMessage({honest_chain[1]}));
    ExpectAskedFor(honest, honest_chain[1]);
    honest.Send(BlockMessage(honest_chain[1]));
    ASSERT_TRUE(sync_test::WaitFor([&] { return node.chain.GetHeight() == 2; }));
    EXPECT_EQ(node.Tip().GetHash(), honest_chain[1].GetHash());

    // The withheld blocks keep stalling. The honest peer may be tried once for them, which
    // costs it nothing; the withholding peer is let go after its third stall.
    const std::string farewell = "[sync] disconnecting peer " + std::to_string(attacker_id) + ": " +
                                 std::to_string(BlockSyncManager::kMaxAnnouncedStalls) +
                                 " requests for blocks it announced went unanswered\n";
    // Each step is past the stall time-out and the back-off a stall starts.
    for (int pass = 0; pass < 12 && node.sync.GetPeerStats().size() == 2; ++pass) {
        clock.Advance(BlockSyncManager::kStallTimeoutNanos + 1);
        BlockSyncTestAccess::StallPass(node.sync);
        // A peer the pass lets go leaves through a hand-off: done before the loop looks again.
        BlockSyncTestAccess::WaitForHandOffs(node.sync);
    }
    ASSERT_TRUE(sync_test::WaitFor([&] { return node.sync.GetPeerStats().size() == 1; }));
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
// announces is still asked for by its header, then fetched from that peer and connected. The
// clock stands still: no grace of the withholder's runs out while the test takes its steps.
TEST(BlockSyncWithheld, EachBlockAnnouncedBesideAFullWithheldBatchIsFollowedAtOnce) {
    constexpr std::size_t kSessions = 2;
    constexpr std::size_t kBlocksPerSession = 2;
    ManualClock clock;
    SyncNode node(clock);
    const primitives::CBlock genesis = node.Tip();
    const std::vector<primitives::CBlock> honest_chain = Branch(genesis, 0, kSessions * kBlocksPerSession, 1);

    FakePeer honest(node, "127.0.0.1");
    ASSERT_TRUE(honest.Next(net::MessageType::GetHeaders).has_value());
    for (std::size_t session = 0; session < kSessions; ++session) {
        const primitives::CBlock tip = node.Tip();
        FakePeer withholder(node, "127.0.1.1");
        ASSERT_TRUE(withholder.Next(net::MessageType::GetHeaders).has_value());
        ASSERT_TRUE(sync_test::WaitFor([&] { return node.sync.GetPeerStats().size() == 2; }));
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
            ASSERT_TRUE(honest.Next(net::MessageType::GetHeaders, sync_test::kOrderingLimit).has_value())
                << "no GETHEADERS for block " << height;
            honest.Send(net::MakeHeadersMessage({block}));
            // The slow-answer pass may also ask the honest peer for the withheld block the chain
            // needs next (its pace beats the withholder's wait), before or beside this one.
            ASSERT_TRUE(AskedWithin(honest, block.GetHash(), sync_test::kOrderingLimit)) << "block " << height;
            honest.Send(BlockMessage(block));
            ASSERT_TRUE(sync_test::WaitFor([&] { return node.chain.GetHeight() == height; }));
        }
        // The withheld batch still leads the headers; it held nothing back.
        EXPECT_EQ(node.sync.GetBestHeaderHeight(), withheld_top);
        withholder.session->Close();
        ASSERT_TRUE(sync_test::WaitFor([&] { return node.sync.GetPeerStats().size() == 1; }));
        // The node may ask the peer that remains for the headers the withholder took with it (once
        // the withholder's departure is handled); here, as from a peer that has nothing more, that
        // request draws silence.
        BlockSyncTestAccess::WaitForHandOffs(node.sync);
        (void)honest.CollectBeforePong(net::MessageType::GetHeaders);
    }
    EXPECT_EQ(node.Tip().GetHash(), honest_chain.back().GetHash());
}

// A tip reached on a served branch is announced to the node's peers although a withheld batch,
// on another branch, leads the headers by far: only catching up along the best header's own
// branch holds announcements back.
TEST(BlockSyncWithheld, ATipReachedBesideAWithheldBatchIsAnnounced) {
    test::ManualClock clock;
    SyncNode node(clock);
    const primitives::CBlock genesis = node.Tip();
    const std::vector<primitives::CBlock> honest_chain = Branch(genesis, 0, 1, 1);

    FakePeer honest(node, "127.0.0.1");
    ASSERT_TRUE(honest.Next(net::MessageType::GetHeaders).has_value());
    FakePeer listener(node, "127.0.2.1");
    ASSERT_TRUE(listener.Next(net::MessageType::GetHeaders).has_value());
    FakePeer withholder(node, "127.0.1.1");
    ASSERT_TRUE(withholder.Next(net::MessageType::GetHeaders).has_value());
    ASSERT_TRUE(sync_test::WaitFor([&] { return node.sync.GetPeerStats().size() == 3; }));
    withholder.Send(net::MakeHeadersMessage(
        test::HeaderBranch(genesis, BlockSyncManager::kMaxHeadersPerBatch, /*tag=*/9)));
    ASSERT_TRUE(withholder.Next(net::MessageType::GetData).has_value());
    ASSERT_EQ(node.sync.GetBestHeaderHeight(), BlockSyncManager::kMaxHeadersPerBatch);

    honest.Send(net::MakeHeadersMessage({honest_chain[0]}));
    ExpectAskedFor(honest, honest_chain[0]);
    honest.Send(BlockMessage(honest_chain[0]));
    ASSERT_TRUE(sync_test::WaitFor([&] { return node.chain.GetHeight() == 1; }));
    const std::optional<net::Message> inv = listener.Next(net::MessageType::Inv);
    ASSERT_TRUE(inv.has_value()) << "the new tip was not announced";
    ASSERT_EQ(ItemsOf(*inv).size(), 1U);
    EXPECT_EQ(ItemsOf(*inv)[0].hash, honest_chain[0].GetHash());
}

// Three peers show full batches of headers on the tip and never serve a block; one of them comes
// back with a fresh batch after each served block, and the others answer whatever GETHEADERS its
// departure draws with a fresh batch too. The served chain is followed block by block all along,
// whether the withholders share one address or each has its own.
TEST(BlockSyncWithheld, ThreeReturningWithholdersDoNotHoldBackTheServedChain) {
    constexpr std::size_t kRounds = 4;
    constexpr std::size_t kWithholders = 3;
    struct Case {
        const char* name;
        bool shared_address;
    };
    for (const Case& c : {Case{"one address", true}, Case{"three addresses", false}}) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        SyncNode node(clock);
        const std::vector<primitives::CBlock> served = Branch(node.Tip(), 0, kRounds, 1);
        FakePeer honest(node, "127.0.0.1");
        ASSERT_TRUE(honest.Next(net::MessageType::GetHeaders).has_value());
        const uint64_t honest_id = node.OnlyPeerId();
        std::array<std::unique_ptr<FakePeer>, kWithholders> withholders;
        uint32_t tag = 10;
        const auto source = [&](std::size_t k) {
            return c.shared_address ? std::string("127.0.1.1") : "127.0." + std::to_string(k + 1) + ".1";
        };
        const auto withheld_batch = [&] {
            return test::HeaderBranch(node.Tip(), BlockSyncManager::kMaxHeadersPerBatch, ++tag);
        };
        // Every batch is handled (the PONG follows it) before the clock moves past its grace.
        uint64_t nonce = 0x90;
        for (std::size_t k = 0; k < kWithholders; ++k) {
            withholders[k] = std::make_unique<FakePeer>(node, source(k));
            ASSERT_TRUE(AnswerGetHeaders(*withholders[k], withheld_batch()));
            ASSERT_TRUE(sync_test::PingAnswered(*withholders[k], ++nonce));
        }
        for (std::size_t round = 0; round < kRounds; ++round) {
            // The withheld requests are overdue: the slow-answer pass looks for other peers. An
            // outbound peer is preferred for them; these fake peers are all inbound, so the
            // withholders are kept out of the choice by a back-off instead.
            for (const BlockSyncManager::PeerSyncStats& stats : node.sync.GetPeerStats()) {
                if (stats.id != honest_id) BlockSyncTestAccess::SetBackoff(node.sync, stats.id, 3600 * kSecond);
            }
            clock.Advance(BlockSyncManager::kMinSlowAnswerNanos + 1);
            BlockSyncTestAccess::SlowAnswerPasses(node.sync);
            ASSERT_NO_FATAL_FAILURE(FollowServedBlock(node, honest, served[round], round + 1));

            const std::size_t leaving = round % kWithholders;
            withholders[leaving].reset();
            ASSERT_TRUE(sync_test::WaitFor([&] { return node.sync.GetPeerStats().size() == kWithholders; }));
            // Its departure is handled (the headers it took with it may be asked of the others)
            // before the others look for a request.
            BlockSyncTestAccess::WaitForHandOffs(node.sync);
            for (std::size_t k = 0; k < kWithholders; ++k) {
                if (k == leaving) continue;
                if (!withholders[k]->CollectBeforePong(net::MessageType::GetHeaders, ++nonce).empty()) {
                    withholders[k]->Send(net::MakeHeadersMessage(withheld_batch()));
                }
                ASSERT_TRUE(sync_test::PingAnswered(*withholders[k], ++nonce));
            }
            withholders[leaving] = std::make_unique<FakePeer>(node, source(leaving));
            ASSERT_TRUE(AnswerGetHeaders(*withholders[leaving], withheld_batch()));
            ASSERT_TRUE(sync_test::PingAnswered(*withholders[leaving], ++nonce));
        }
        EXPECT_EQ(node.Tip().GetHash(), served.back().GetHash());
        EXPECT_EQ(node.Score(), 0);
    }
}

// Two peers fill the header store with 4,096 headers each, on branches with far more work than
// the tip, and serve none of their blocks: a block the honest peer announces is still stored,
// asked of it and connected, and the withheld branches give way.
TEST(BlockSyncWithheld, WithholdersFillingTheHeaderStoreDoNotKeepOutAServedBlock) {
    ManualClock clock;
    SyncNode node(clock);
    const primitives::CBlock genesis = node.Tip();
    const std::vector<primitives::CBlock> served = Branch(genesis, 0, 3, 1);
    FakePeer honest(node, "127.0.0.1");
    ASSERT_TRUE(honest.Next(net::MessageType::GetHeaders).has_value());
    ASSERT_NO_FATAL_FAILURE(FollowServedBlock(node, honest, served[0], 1));
    ASSERT_NO_FATAL_FAILURE(FollowServedBlock(node, honest, served[1], 2));

    // Each withholder's full batches draw follow-up requests, which it answers with batches on
    // the next blocks of the chain, up to its own cap.
    const std::array<const primitives::CBlockHeader*, 3> bases{&genesis, &served[0], &served[1]};
    const std::array<std::size_t, 3> sizes{BlockSyncManager::kMaxHeadersPerBatch, BlockSyncManager::kMaxHeadersPerBatch,
                                           BlockSyncManager::kMaxStoredHeadersPerPeer -
                                               2 * BlockSyncManager::kMaxHeadersPerBatch};
    // The clock stands still while the store fills: the grace a peer has to deliver what it
    // showed does not run out meanwhile.
    std::array<std::array<std::vector<primitives::CBlockHeader>, 3>, 2> batches;
    for (std::size_t k = 0; k < batches.size(); ++k) {
        for (std::size_t batch = 0; batch < bases.size(); ++batch) {
            batches[k][batch] =
                test::HeaderBranch(*bases[batch], sizes[batch], static_cast<uint32_t>(10 * (k + 1) + batch));
        }
    }
    std::array<std::unique_ptr<FakePeer>, 2> withholders;
    for (std::size_t k = 0; k < withholders.size(); ++k) {
        withholders[k] = std::make_unique<FakePeer>(node, "127.0." + std::to_string(k + 1) + ".1");
        for (std::size_t batch = 0; batch < bases.size(); ++batch) {
            ASSERT_TRUE(AnswerGetHeaders(*withholders[k], batches[k][batch]));
        }
        // Handled in order: the PONG follows the last batch.
        ASSERT_TRUE(sync_test::PingAnswered(*withholders[k], 0x77 + k));
    }
    EXPECT_EQ(BlockSyncTestAccess::StoredHeaders(node.sync), BlockSyncManager::kMaxStoredHeaders);

    clock.Advance(BlockSyncManager::kMinSlowAnswerNanos + 1);
    BlockSyncTestAccess::SlowAnswerPasses(node.sync);
    ASSERT_NO_FATAL_FAILURE(FollowServedBlock(node, honest, served[2], 3));
    EXPECT_LT(BlockSyncTestAccess::StoredHeaders(node.sync), BlockSyncManager::kMaxStoredHeaders);
    EXPECT_EQ(node.Score(), 0);
}

// A withholder's count follows its address whatever other sessions share it: one that stalled
// twice and left comes back after a clean session from its address has left too, and is let go
// at its next stall.
TEST(BlockSyncWithheld, AReturningWithholderIsCutWhateverSessionsShareItsAddress) {
    ManualClock clock;
    SyncNode node(clock);
    const primitives::CBlock genesis = node.Tip();
    const std::string address = "127.0.1.1";
    auto clean = std::make_unique<FakePeer>(node, address);
    ASSERT_TRUE(clean->Next(net::MessageType::GetHeaders).has_value());
    ASSERT_TRUE(sync_test::WaitFor([&] { return node.sync.GetPeerStats().size() == 1; }));

    const auto stall_until = [&](uint64_t id, uint64_t stalls) {
        for (int pass = 0; pass < 12; ++pass) {
            for (const BlockSyncManager::PeerSyncStats& stats : node.sync.GetPeerStats()) {
                if (stats.id == id && stats.stall_count >= stalls) return true;
            }
            // Past the stall time-out and the back-off a stall starts.
            clock.Advance(BlockSyncManager::kStallTimeoutNanos + 1);
            BlockSyncTestAccess::StallPass(node.sync);
        }
        return false;
    };
    {
        FakePeer withholder(node, address);
        ASSERT_TRUE(AnswerGetHeaders(withholder, test::HeaderBranch(genesis, 5, 9)));
        ASSERT_TRUE(sync_test::WaitFor([&] { return node.sync.GetPeerStats().size() == 2; }));
        // Its blocks are asked for before the clock moves.
        ASSERT_TRUE(withholder.Next(net::MessageType::GetData).has_value());
        const uint64_t id = NewestPeerId(node);
        ASSERT_TRUE(stall_until(id, BlockSyncManager::kMaxAnnouncedStalls - 1));
    }
    ASSERT_TRUE(sync_test::WaitFor([&] { return node.sync.GetPeerStats().size() == 1; }));
    // The clean session leaves after the withholder.
    clean.reset();
    ASSERT_TRUE(sync_test::WaitFor([&] { return node.sync.GetPeerStats().empty(); }));

    testing::internal::CaptureStderr();
    FakePeer back(node, address);
    ASSERT_TRUE(AnswerGetHeaders(back, test::HeaderBranch(genesis, 5, 10)));
    ASSERT_TRUE(sync_test::WaitFor([&] { return node.sync.GetPeerStats().size() == 1; }));
    const uint64_t id = NewestPeerId(node);
    ASSERT_TRUE(back.Next(net::MessageType::GetData).has_value());
    clock.Advance(BlockSyncManager::kStallTimeoutNanos + 1);
    BlockSyncTestAccess::StallPass(node.sync);
    const bool cut = sync_test::WaitFor([&] { return node.sync.GetPeerStats().empty(); });
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(cut) << log;
    EXPECT_NE(log.find("[sync] disconnecting peer " + std::to_string(id) + ": "), std::string::npos) << log;
}

// An honest session from the address a withholder left with a count is judged on its own stalls
// once it has delivered a block: it survives a stall of its own, and the address's record stays
// for the withholder.
TEST(BlockSyncWithheld, AnHonestSessionSharingAWithholdersAddressIsNotCutForItsStalls) {
    ManualClock clock;
    SyncNode node(clock);
    const primitives::CBlock genesis = node.Tip();
    const std::vector<primitives::CBlock> served = Branch(genesis, 0, 2, 1);
    const std::string address = "127.0.1.1";
    {
        FakePeer withholder(node, address);
        ASSERT_TRUE(AnswerGetHeaders(withholder, test::HeaderBranch(genesis, 5, 9)));
        ASSERT_TRUE(sync_test::WaitFor([&] { return node.sync.GetPeerStats().size() == 1; }));
        // Its blocks are asked for before the clock moves.
        ASSERT_TRUE(withholder.Next(net::MessageType::GetData).has_value());
        const uint64_t id = node.OnlyPeerId();
        for (int pass = 0; pass < 12; ++pass) {
            if (node.sync.GetPeerStats().front().stall_count >= BlockSyncManager::kMaxAnnouncedStalls - 1) break;
            clock.Advance(BlockSyncManager::kStallTimeoutNanos + 1);
            BlockSyncTestAccess::StallPass(node.sync);
        }
        ASSERT_EQ(node.sync.GetPeerStats().front().id, id);
        ASSERT_EQ(node.sync.GetPeerStats().front().stall_count, BlockSyncManager::kMaxAnnouncedStalls - 1);
    }
    ASSERT_TRUE(sync_test::WaitFor([&] { return node.sync.GetPeerStats().empty(); }));

    FakePeer honest(node, address);
    ASSERT_TRUE(honest.Next(net::MessageType::GetHeaders).has_value());
    ASSERT_NO_FATAL_FAILURE(FollowServedBlock(node, honest, served[0], 1));
    // Its next block stalls once: not cut, although its address owes as much as the limit less one.
    honest.Send(net::MakeInvMessage({net::InvItem{kInvBlock, served[1].GetHash()}}));
    ASSERT_TRUE(AnswerGetHeaders(honest, {served[1]}));
    ASSERT_TRUE(AskedWithin(honest, served[1].GetHash(), sync_test::kOrderingLimit));
    clock.Advance(BlockSyncManager::kStallTimeoutNanos + 1);
    BlockSyncTestAccess::StallPass(node.sync);
    // A cut would run on a hand-off thread.
    BlockSyncTestAccess::WaitForHandOffs(node.sync);
    ASSERT_EQ(node.sync.GetPeerStats().size(), 1U);
    EXPECT_EQ(node.sync.GetPeerStats().front().stall_count, BlockSyncManager::kMaxAnnouncedStalls);
    // It delivers after all, and stays.
    honest.Send(BlockMessage(served[1]));
    ASSERT_TRUE(sync_test::WaitFor([&] { return node.chain.GetHeight() == 2; }));
    EXPECT_EQ(node.sync.GetPeerStats().size(), 1U);
}

// A peer shows a block's header first and never serves it; the honest peer, which delivered
// before, announces the same block only by INV (the header was stored already, so it is not
// asked for it). Once the first peer counts as withholding, the header must stay: the honest
// peer has the block, and its copy must connect without a further announcement.
TEST(BlockSyncWithheld, ABlockAWithholderShowedFirstIsKeptWhenAnHonestPeerAnnouncedIt) {
    ManualClock clock;
    SyncNode node(clock);
    const primitives::CBlock genesis = node.Tip();
    const std::vector<primitives::CBlock> served = Branch(genesis, 0, 3, 1);
    FakePeer honest(node, "127.0.0.1");
    ASSERT_TRUE(honest.Next(net::MessageType::GetHeaders).has_value());
    ASSERT_NO_FATAL_FAILURE(FollowServedBlock(node, honest, served[0], 1));

    FakePeer late(node, "127.0.2.2");
    ASSERT_TRUE(late.Next(net::MessageType::GetHeaders).has_value());
    late.Send(net::MakeInvMessage({net::InvItem{kInvBlock, served[1].GetHash()}}));
    ASSERT_TRUE(AnswerGetHeaders(late, {served[1]}));
    ASSERT_TRUE(sync_test::WaitFor([&] { return BlockSyncTestAccess::HeaderStored(node.sync, served[1].GetHash()); }));
    honest.Send(net::MakeInvMessage({net::InvItem{kInvBlock, served[1].GetHash()}}));
    ASSERT_TRUE(sync_test::PingAnswered(honest, 0x51));
    // The late peer has shown a header and delivered nothing for longer than the lowest deadline.
    clock.Advance(BlockSyncManager::kMinSlowAnswerNanos + kSecond / 10);
    // Anything the honest peer announces makes the node look for withheld branches.
    honest.Send(net::MakeInvMessage({net::InvItem{kInvBlock, served[2].GetHash()}}));
    ASSERT_TRUE(sync_test::PingAnswered(honest, 0x52));
    EXPECT_TRUE(BlockSyncTestAccess::HeaderStored(node.sync, served[1].GetHash()));
    honest.Send(BlockMessage(served[1]));
    EXPECT_TRUE(sync_test::WaitFor([&] { return node.chain.GetHeight() == 2; }));
}

// A peer that showed a block's header and never serves it has its block asked of the honest peer
// too, which never showed that block and does not answer for it. Once the honest peer is past its
// own deadline it is let go of that guess, so its request slots stay free for the blocks it
// announces, without waiting for the stall time-out.
TEST(BlockSyncWithheld, AGuessAskedOfAPeerThatNeverShowedTheBlockIsLetGoAtItsDeadline) {
    ManualClock clock;
    SyncNode node(clock);
    const primitives::CBlock genesis = node.Tip();
    const std::vector<primitives::CBlock> served = Branch(genesis, 0, 1, 1);
    FakePeer honest(node, "127.0.0.1");
    ASSERT_TRUE(honest.Next(net::MessageType::GetHeaders).has_value());
    const uint64_t honest_id = node.OnlyPeerId();
    ASSERT_NO_FATAL_FAILURE(FollowServedBlock(node, honest, served[0], 1));

    const std::vector<primitives::CBlock> withheld = Branch(served[0], 1, 1, 9);
    FakePeer withholder(node, "127.0.2.2");
    ASSERT_TRUE(withholder.Next(net::MessageType::GetHeaders).has_value());
    withholder.Send(net::MakeInvMessage({net::InvItem{kInvBlock, withheld[0].GetHash()}}));
    ASSERT_TRUE(AnswerGetHeaders(withholder, HeadersOf(withheld)));
    ASSERT_TRUE(AskedWithin(withholder, withheld[0].GetHash(), sync_test::kOrderingLimit));
    // The slow-answer pass asks the honest peer as well once the withholder is past its deadline,
    // well before the stall time-out would.
    const auto honest_asked = [&] {
        const std::vector<uint64_t> further = BlockSyncTestAccess::FurtherPeers(node.sync, withheld[0].GetHash());
        return std::find(further.begin(), further.end(), honest_id) != further.end();
    };
    ASSERT_TRUE(sync_test::RunPassesFor(clock, node.sync, 6 * kSecond, honest_asked));
    ASSERT_TRUE(AskedWithin(honest, withheld[0].GetHash(), sync_test::kOrderingLimit));
    const auto honest_in_flight = [&] {
        for (const BlockSyncManager::PeerSyncStats& stats : node.sync.GetPeerStats()) {
            if (stats.id == honest_id) return stats.in_flight;
        }
        return uint64_t{0};
    };
    EXPECT_EQ(honest_in_flight(), 1U);
    // Its deadline is at least the lowest one; the stall time-out, which used to free the slot, is
    // far beyond what is waited here.
    EXPECT_TRUE(sync_test::RunPassesFor(clock, node.sync, AnswerPace::kMaxDeadlineNanos / 2,
                                        [&] { return honest_in_flight() == 0; }));
}

}  // namespace
}  // namespace brivane::node
