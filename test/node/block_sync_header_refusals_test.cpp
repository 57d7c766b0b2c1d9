// HEADERS batches the node refuses, each from its own fake peer: the line written, the score the
// sender pays, nothing of the batch stored, and an honest peer served all the while; and the
// reset of the header state when the best header lies beyond the window of the active chain.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "node/block_sync_test_util.h"
#include "test_util/manual_clock.h"
#include "primitives/block_serialize.h"
#include "test_util/time_scale.h"

namespace brivane::node {
namespace {

using sync_test::BlockMessage;
using sync_test::FakePeer;
using sync_test::ItemsOf;
using sync_test::PingAnswered;
using sync_test::SyncNode;
using sync_test::WaitForHeight;
using test::HeaderOn;
using test::LimitBits;
using Headers = std::vector<primitives::CBlockHeader>;

// An INV of a block nobody has: the node answers with a GETHEADERS.
net::Message UnknownBlockInv(uint8_t tag) {
    primitives::Hash256 hash;
    hash[0] = tag;
    hash[31] = 0xe1;
    return net::MakeInvMessage({net::InvItem{static_cast<uint32_t>(net::InvType::Block), hash}});
}

// The id the node gave the newest of `count` connected peers.
uint64_t NewestPeerId(SyncNode& node, std::size_t count) {
    EXPECT_TRUE(sync_test::WaitFor([&] { return node.sync.GetPeerStats().size() == count; }));
    uint64_t id = 0;
    for (const BlockSyncManager::PeerSyncStats& stats : node.sync.GetPeerStats()) id = std::max(id, stats.id);
    return id;
}

int32_t ScoreOf(SyncNode& node, const std::string& host) {
    return net::PeerManagerTestAccess::Score(node.peers, host).value_or(0);
}

TEST(BlockSyncHeaderRefusals, EachRefusalHasItsTextAndScoreAndStoresNothing) {
    test::ManualClock clock;
    SyncNode node(clock);
    const primitives::CBlock genesis_block = node.Tip();
    const primitives::CBlockHeader& genesis = genesis_block;
    // The honest peer's chain: a real first block, then headers up to the window's end (the
    // active chain is at 0, so heights up to 2,000 are accepted).
    const primitives::CBlock first = test::BlockOn(genesis.GetHash(), genesis.time, 1, 1);
    Headers honest_chain{first};
    const Headers rest = test::HeaderBranch(first, 1999, 1);
    honest_chain.insert(honest_chain.end(), rest.begin(), rest.end());
    const auto at_height = [&](std::size_t height) -> const primitives::CBlockHeader& {
        return honest_chain.at(height - 1);
    };

    FakePeer honest(node, "127.0.0.1");
    ASSERT_TRUE(honest.Next(net::MessageType::GetHeaders).has_value());
    const uint64_t honest_id = node.OnlyPeerId();
    honest.Send(net::MakeHeadersMessage(Headers(honest_chain.begin(), honest_chain.end() - 1)));
    std::optional<net::Message> request = honest.Next(net::MessageType::GetData);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(ItemsOf(*request).at(0).hash, first.GetHash());
    honest.Send(UnknownBlockInv(1));
    ASSERT_TRUE(honest.Next(net::MessageType::GetHeaders).has_value());
    honest.Send(net::MakeHeadersMessage({honest_chain.back()}));
    ASSERT_TRUE(PingAnswered(honest, 1));
    ASSERT_EQ(BlockSyncTestAccess::StoredHeaders(node.sync), 2000U);
    ASSERT_EQ(node.sync.GetStats().best_header_height, 2000U);

    const primitives::CBlockHeader stray = HeaderOn(genesis, 100);
    primitives::CBlockHeader orphan_header = genesis;
    orphan_header.prev_block_hash[0] ^= 0x5a;
    const primitives::CBlockHeader beside_window = HeaderOn(at_height(1999), 102);
    // The refusal for a missing retarget anchor is not among them: a header inside the window is
    // at most 2,000 above the active tip, so the block 2,016 below it is always on the chain.
    const struct {
        const char* name;
        // Every batch but the last is accepted; the last is refused.
        std::vector<Headers> batches;
        // Whether the peer announces an unknown block between two batches, which draws the
        // GETHEADERS that the next batch answers.
        bool ask_between;
        std::string text;
        int32_t score;
    } cases[] = {
        {"unsolicited", {{stray}, {stray}}, false, " sent unsolicited HEADERS, ignoring", 5},
        {"unknown parent", {{HeaderOn(orphan_header, 101)}}, true, " sent headers with unknown parent", 5},
        {"parent at the window's end", {{HeaderOn(at_height(2000), 103)}}, true,
         " attempted to extend headers beyond window", 10},
        // The second header breaks the sequence and its proof of work: only the first failure
        // counts.
        {"non-contiguous", {{HeaderOn(genesis, 104), HeaderOn(genesis, 105, LimitBits(), false)}}, true,
         " sent non-contiguous headers sequence", 20},
        {"past the window", {{beside_window, HeaderOn(beside_window, 106)}}, true, " sent headers beyond max window",
         10},
        {"hash above its target", {{HeaderOn(genesis, 107, LimitBits(), false)}}, true, " sent invalid PoW header", 50},
        {"other bits than the parent's", {{HeaderOn(genesis, 108, LimitBits() - 1)}}, true,
         " sent header with unexpected difficulty bits", 50},
        // 1,999 + 1,999 + 99 = 4,097 stored headers would be one more than a peer may supply.
        {"per-peer storage cap",
         {test::HeaderBranch(genesis, 1999, 201), test::HeaderBranch(genesis, 1999, 202),
          test::HeaderBranch(genesis, 99, 203)},
         true, " exceeded header storage caps", 20},
    };
    int source = 1;
    for (const auto& c : cases) {
        // The previous case's peer is gone, so the newest of two peers is this case's.
        ASSERT_EQ(NewestPeerId(node, 1), honest_id) << c.name;
        const std::string host = "127.0." + std::to_string(source++) + ".1";
        FakePeer peer(node, host);
        ASSERT_TRUE(peer.Next(net::MessageType::GetHeaders).has_value()) << c.name;
        const uint64_t id = NewestPeerId(node, 2);
        for (std::size_t i = 0; i + 1 < c.batches.size(); ++i) {
            peer.Send(net::MakeHeadersMessage(c.batches[i]));
            if (c.ask_between) {
                peer.Send(UnknownBlockInv(static_cast<uint8_t>(source)));
                ASSERT_TRUE(peer.Next(net::MessageType::GetHeaders).has_value()) << c.name;
            }
        }
        ASSERT_TRUE(PingAnswered(peer, 2)) << c.name;
        ASSERT_EQ(ScoreOf(node, host), 0) << c.name;
        const std::size_t stored = BlockSyncTestAccess::StoredHeaders(node.sync);

        testing::internal::CaptureStderr();
        peer.Send(net::MakeHeadersMessage(c.batches.back()));
        EXPECT_TRUE(PingAnswered(peer, 3)) << c.name;
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("[sync] peer " + std::to_string(id) + c.text + "\n"), std::string::npos)
            << c.name << ": " << log;
        EXPECT_EQ(ScoreOf(node, host), c.score) << c.name;
        EXPECT_EQ(BlockSyncTestAccess::StoredHeaders(node.sync), stored) << c.name;
        EXPECT_EQ(node.sync.GetStats().best_header_height, 2000U) << c.name;
    }
    ASSERT_EQ(NewestPeerId(node, 1), honest_id);

    // The honest peer is still served: its block connects and another of its chain is asked for
    // (the blocks after it were asked for ahead of it, so the next request is for one of the
    // blocks just above those). On a slow machine the first request may have timed out by now;
    // it is then made again.
    honest.Send(BlockMessage(first));
    while (true) {
        request = honest.Next(net::MessageType::GetData, std::chrono::milliseconds(60'000));
        ASSERT_TRUE(request.has_value());
        if (ItemsOf(*request).at(0).hash != first.GetHash()) break;
        honest.Send(BlockMessage(first));
    }
    // Which block comes next depends on how many were asked ahead before (a peer that has not
    // delivered yet holds one ahead) and on whether a slow machine timed some of them out: any
    // block of the honest chain above the first shows that the peer is still served.
    bool next_of_chain = false;
    for (uint32_t height = 2; height < 2000; ++height) {
        next_of_chain = next_of_chain || ItemsOf(*request).at(0).hash == at_height(height).GetHash();
    }
    EXPECT_TRUE(next_of_chain);
    // The chain worker connects the block beside the peer's next request.
    EXPECT_TRUE(WaitForHeight(node, 1, sync_test::kOrderingLimit));
    EXPECT_EQ(ScoreOf(node, "127.0.0.1"), static_cast<int32_t>(node.sync.GetStats().stalls_detected));
}

// When the best header lies more than a window above the active chain (as after the chain fell
// back to a shorter one with more work), the next batch first clears the stored headers and the
// queue and starts again from the tip; requests in flight stay.
TEST(BlockSyncHeaderRefusals, ABestHeaderBeyondTheWindowResetsTheHeaderState) {
    test::ManualClock clock;
    SyncNode node(clock);
    const primitives::CBlock genesis_block = node.Tip();
    const primitives::CBlockHeader& genesis = genesis_block;
    const primitives::CBlock first = test::BlockOn(genesis.GetHash(), genesis.time, 1, 1);

    FakePeer honest(node, "127.0.0.1");
    ASSERT_TRUE(honest.Next(net::MessageType::GetHeaders).has_value());
    honest.Send(net::MakeHeadersMessage({first}));
    ASSERT_TRUE(honest.Next(net::MessageType::GetData).has_value());
    primitives::Hash256 far_away;
    far_away[0] = 0x99;
    BlockSyncTestAccess::SetBestHeader(node.sync, 2001, far_away);

    const primitives::CBlockHeader other = HeaderOn(genesis, 7);
    FakePeer peer(node, "127.0.9.1");
    ASSERT_TRUE(peer.Next(net::MessageType::GetHeaders).has_value());
    testing::internal::CaptureStderr();
    peer.Send(net::MakeHeadersMessage({other}));
    const std::optional<net::Message> request = peer.Next(net::MessageType::GetData);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[sync] resetting header sync state (stored=1, best=2001, chain=0)\n"), std::string::npos)
        << log;
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(ItemsOf(*request).at(0).hash, other.GetHash());
    EXPECT_FALSE(BlockSyncTestAccess::HeaderStored(node.sync, first.GetHash()));
    EXPECT_TRUE(BlockSyncTestAccess::HeaderStored(node.sync, other.GetHash()));
    const BlockSyncManager::SyncStats stats = node.sync.GetStats();
    EXPECT_EQ(stats.best_header_height, 1U);
    EXPECT_EQ(stats.pending_blocks, 2U);  // both requests in flight
    EXPECT_EQ(ScoreOf(node, "127.0.9.1"), 0);

    // The request made before the reset is still answered.
    honest.Send(BlockMessage(first));
    EXPECT_TRUE(sync_test::WaitFor([&] { return node.chain.GetHeight() == 1; }));
    EXPECT_EQ(ScoreOf(node, "127.0.0.1"), 0);
}

// Two peers fill the store with headers of branches that fork at genesis and carry no more work
// than the active chain. A batch that cannot lead either is still held back, with a line; an
// honest batch extending the tip evicts them, is stored and its block connects, and the peers
// whose headers were evicted pay for them.
TEST(BlockSyncHeaderStore, HeadersThatCannotLeadGiveWayToABatchExtendingTheTip) {
    test::ManualClock clock;
    SyncNode node(clock);
    const primitives::CBlock genesis_block = node.Tip();
    const primitives::CBlockHeader& genesis = genesis_block;
    std::vector<primitives::CBlock> chain{genesis_block};
    for (uint32_t height = 1; height <= 5; ++height) {
        chain.push_back(test::BlockOn(chain.back().GetHash(), chain.back().time, height, 1));
    }
    for (uint32_t height = 1; height <= 4; ++height) {
        std::string error;
        ASSERT_TRUE(node.chain.ProcessBlock(chain[height], &error)) << error;
    }

    const std::vector<std::string> attacker_hosts{"127.0.1.1", "127.0.2.1"};
    std::vector<std::unique_ptr<FakePeer>> attackers;
    std::vector<uint64_t> attacker_ids;
    for (const std::string& host : attacker_hosts) {
        attackers.push_back(std::make_unique<FakePeer>(node, host));
        ASSERT_TRUE(attackers.back()->Next(net::MessageType::GetHeaders).has_value());
        attacker_ids.push_back(NewestPeerId(node, attackers.size()));
    }
    // Branches of four headers on genesis: as much work as the active chain, never more.
    uint32_t tag = 1000;
    for (std::size_t half = 0; half < 2; ++half) {
        for (uint64_t stored = 0; stored < BlockSyncManager::kMaxStoredHeadersPerPeer; stored += 4) {
            BlockSyncTestAccess::StoreHeaders(node.sync, test::HeaderBranch(genesis, 4, tag++), 1, attacker_ids[half]);
        }
    }
    ASSERT_EQ(BlockSyncTestAccess::StoredHeaders(node.sync), BlockSyncManager::kMaxStoredHeaders);

    // A stale peer's header on genesis could not lead: it takes no room and costs nothing.
    FakePeer stale(node, "127.0.3.1");
    ASSERT_TRUE(stale.Next(net::MessageType::GetHeaders).has_value());
    const uint64_t stale_id = NewestPeerId(node, 3);
    testing::internal::CaptureStderr();
    stale.Send(net::MakeHeadersMessage({HeaderOn(genesis, 1)}));
    EXPECT_TRUE(PingAnswered(stale, 1));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[sync] header store full (stored=8192), holding back 1 headers from peer " +
                       std::to_string(stale_id) + ": they cannot become the best chain\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(BlockSyncTestAccess::StoredHeaders(node.sync), BlockSyncManager::kMaxStoredHeaders);

    FakePeer honest(node, "127.0.0.1");
    ASSERT_TRUE(honest.Next(net::MessageType::GetHeaders).has_value());
    const uint64_t honest_id = NewestPeerId(node, 4);
    testing::internal::CaptureStderr();
    honest.Send(net::MakeHeadersMessage({chain[5]}));
    const std::optional<net::Message> request = honest.Next(net::MessageType::GetData);
    log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(request.has_value()) << log;
    EXPECT_EQ(ItemsOf(*request).at(0).hash, chain[5].GetHash());
    EXPECT_NE(log.find("[sync] header store full, evicted 8192 headers that cannot become the best chain for peer " +
                       std::to_string(honest_id) + " (peer " + std::to_string(attacker_ids[0]) + ": 4096; peer " +
                       std::to_string(attacker_ids[1]) + ": 4096)\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(BlockSyncTestAccess::StoredHeaders(node.sync), 1U);
    honest.Send(BlockMessage(chain[5]));
    EXPECT_TRUE(sync_test::WaitFor([&] { return node.chain.GetHeight() == 5; }));

    for (const std::string& host : attacker_hosts) {
        EXPECT_EQ(ScoreOf(node, host), BlockSyncManager::kEvictedHeadersScore) << host;
    }
    EXPECT_EQ(ScoreOf(node, "127.0.3.1"), 0);
    EXPECT_EQ(ScoreOf(node, "127.0.0.1"), 0);
}

}  // namespace
}  // namespace brivane::node
