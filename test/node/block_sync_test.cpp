// The block sync manager against fake peers over real loopback sessions: malformed payloads,
// headers served from a locator that names a side block, refused and duplicate blocks, and
// Stop, also racing a connection, and what a stop forgets.
#include <gtest/gtest.h>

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
using sync_test::BlockMessage;
using sync_test::FakePeer;
using sync_test::ItemsOf;
using sync_test::PingAnswered;
using sync_test::RawMessage;
using sync_test::SyncNode;

using sync_test::HeaderOf;

TEST(BlockSync, MalformedPayloadsCostTheirScoresAndTheNodeKeepsServing) {
    test::ManualClock clock;
    SyncNode node(clock);
    FakePeer peer(node);
    ASSERT_TRUE(peer.Next(net::MessageType::GetHeaders).has_value());
    const std::string prefix = "[sync] peer " + std::to_string(node.OnlyPeerId());
    const struct {
        net::MessageType type;
        int32_t score;
        std::string line;
    } cases[] = {
        {net::MessageType::Inv, 10, prefix + " sent malformed INV payload\n"},
        {net::MessageType::GetData, 10, prefix + " sent malformed GETDATA payload\n"},
        {net::MessageType::GetHeaders, 10, prefix + " sent malformed GETHEADERS payload\n"},
        {net::MessageType::Headers, 20, prefix + " sent malformed HEADERS payload\n"},
        {net::MessageType::Ping, 5, prefix + " sent malformed PING payload\n"},
        // A BLOCK that does not parse costs nothing: the request it answers stays in flight.
        {net::MessageType::Block, 0,
         "[sync] failed to parse block payload from peer " + std::to_string(node.OnlyPeerId()) + "\n"},
    };
    int32_t expected = 0;
    for (const auto& entry : cases) {
        testing::internal::CaptureStderr();
        peer.Send(RawMessage(entry.type, {0xff, 0x01}));
        // The PONG follows the handling of the message before it, log line and score included.
        EXPECT_TRUE(PingAnswered(peer, 7));
        const std::string log = testing::internal::GetCapturedStderr();
        expected += entry.score;
        EXPECT_EQ(node.Score(), expected) << static_cast<int>(entry.type);
        EXPECT_NE(log.find(entry.line), std::string::npos) << static_cast<int>(entry.type) << ": " << log;
    }
    // A second peer is served as well.
    FakePeer other(node);
    EXPECT_TRUE(PingAnswered(other, 42));
}

TEST(BlockSync, HeadersAnswerALocatorFromItsFirstActiveHash) {
    test::ManualClock clock;
    SyncNode node(clock);
    const primitives::CBlock genesis = node.Tip();
    const primitives::CBlock one = test::BlockOn(genesis.GetHash(), genesis.time, 1, 1);
    const primitives::CBlock two = test::BlockOn(one.GetHash(), one.time, 2, 1);
    const primitives::CBlock side = test::BlockOn(genesis.GetHash(), genesis.time, 1, 2);
    std::string error;
    ASSERT_TRUE(node.chain.ProcessBlock(one, &error)) << error;
    ASSERT_TRUE(node.chain.ProcessBlock(two, &error)) << error;
    ASSERT_TRUE(node.chain.ProcessBlock(side, &error)) << error;

    FakePeer peer(node);
    net::GetHeadersPayload request;
    request.locator = {side.GetHash(), genesis.GetHash()};
    request.max_headers = 2000;
    peer.Send(net::MakeGetHeadersMessage(request));
    const std::optional<net::Message> reply = peer.Next(net::MessageType::Headers);
    ASSERT_TRUE(reply.has_value());
    std::vector<primitives::CBlockHeader> headers;
    ASSERT_TRUE(net::ParseHeadersMessage(*reply, &headers));
    ASSERT_EQ(headers.size(), 2U);
    // The side block is skipped like an unknown hash: the answer links to genesis.
    EXPECT_EQ(headers[0].prev_block_hash, genesis.GetHash());
    EXPECT_EQ(headers[1].GetHash(), two.GetHash());
    EXPECT_EQ(node.Score(), 0);
}

// No request for the refused block follows in 1.5 s of the node's clock, its passes run as the
// stall thread would run them.
TEST(BlockSync, ARefusedBlockIsRequestedOnceUntilItIsAnnouncedAgain) {
    test::ManualClock clock;
    SyncNode node(clock);
    const primitives::CBlock genesis = node.Tip();
    // A header with valid proof of work whose block breaks a rule: the coinbase pays too much.
    primitives::CBlock bad = test::BlockOn(genesis.GetHash(), genesis.time, 1, 9, 1);
    bad.vtx[0].vout[0].value += 1;
    test::FinalizeBlock(bad);
    const auto expect_request_for_bad = [&](FakePeer& peer) {
        const std::optional<net::Message> request = peer.Next(net::MessageType::GetData);
        ASSERT_TRUE(request.has_value());
        const std::vector<net::InvItem> items = ItemsOf(*request);
        ASSERT_EQ(items.size(), 1U);
        EXPECT_EQ(items[0].hash, bad.GetHash());
    };

    FakePeer peer(node);
    ASSERT_TRUE(peer.Next(net::MessageType::GetHeaders).has_value());
    peer.Send(net::MakeHeadersMessage({HeaderOf(bad)}));
    expect_request_for_bad(peer);

    testing::internal::CaptureStderr();
    peer.Send(BlockMessage(bad));
    EXPECT_TRUE(peer.CollectBeforePong(net::MessageType::GetData, 1).empty());
    (void)sync_test::RunPassesFor(clock, node.sync, 1'500'000'000, [] { return false; });
    EXPECT_TRUE(peer.CollectBeforePong(net::MessageType::GetData, 2).empty());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[sync] failed to connect block " + test::HexOf(bad) + ": "), std::string::npos) << log;
    EXPECT_TRUE(sync_test::WaitFor([&] {
        const BlockSyncManager::SyncStats stats = node.sync.GetStats();
        return stats.pending_blocks == 0 && stats.best_header_height == 0;
    }));
    EXPECT_EQ(node.sync.GetStats().blocks_connected, 0U);
    EXPECT_EQ(node.Score(), 0);
    EXPECT_EQ(node.chain.GetHeight(), 0U);

    // Not marked invalid for good: a new announcement asks for its header and then the block.
    peer.Send(net::MakeInvMessage({net::InvItem{static_cast<uint32_t>(net::InvType::Block), bad.GetHash()}}));
    ASSERT_TRUE(peer.Next(net::MessageType::GetHeaders).has_value());
    peer.Send(net::MakeHeadersMessage({HeaderOf(bad)}));
    expect_request_for_bad(peer);
    EXPECT_EQ(node.Score(), 0);
}

// Once the chain holds both blocks, nothing more is asked in 1 s of the node's clock, its passes
// run as the stall thread would run them.
TEST(BlockSync, ADuplicateBlockCountsAsHeldAndTheNextOneIsRequested) {
    test::ManualClock clock;
    SyncNode node(clock);
    const primitives::CBlock genesis = node.Tip();
    const primitives::CBlock one = test::BlockOn(genesis.GetHash(), genesis.time, 1, 1);
    const primitives::CBlock two = test::BlockOn(one.GetHash(), one.time, 2, 1);

    FakePeer peer(node);
    ASSERT_TRUE(peer.Next(net::MessageType::GetHeaders).has_value());
    peer.Send(net::MakeHeadersMessage({HeaderOf(one), HeaderOf(two)}));
    std::optional<net::Message> request = peer.Next(net::MessageType::GetData);
    ASSERT_TRUE(request.has_value());
    ASSERT_EQ(ItemsOf(*request).size(), 1U);
    EXPECT_EQ(ItemsOf(*request)[0].hash, one.GetHash());

    // The block reaches the chain by another road (a submission) while the request is open;
    // the peer's copy is then refused as "duplicate block".
    std::string error;
    ASSERT_TRUE(node.chain.ProcessBlock(one, &error)) << error;
    testing::internal::CaptureStderr();
    peer.Send(BlockMessage(one));
    request = peer.Next(net::MessageType::GetData);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(request.has_value());
    ASSERT_EQ(ItemsOf(*request).size(), 1U);
    EXPECT_EQ(ItemsOf(*request)[0].hash, two.GetHash());
    EXPECT_EQ(log.find("failed to connect block"), std::string::npos) << log;

    peer.Send(BlockMessage(two));
    EXPECT_TRUE(sync_test::WaitFor([&] { return node.chain.GetHeight() == 2; }));
    EXPECT_TRUE(peer.CollectBeforePong(net::MessageType::GetData, 1).empty());
    (void)sync_test::RunPassesFor(clock, node.sync, 1'000'000'000, [] { return false; });
    EXPECT_TRUE(peer.CollectBeforePong(net::MessageType::GetData, 2).empty());
    const BlockSyncManager::SyncStats stats = node.sync.GetStats();
    EXPECT_EQ(stats.pending_blocks, 0U);
    EXPECT_EQ(stats.best_header_height, 2U);
    EXPECT_EQ(node.Score(), 0);
    EXPECT_TRUE(node.sync.IsSynced());
}

TEST(BlockSync, StopForgetsEveryTableOfThePeersSessions) {
    test::ManualClock clock;
    SyncNode node(clock);
    FakePeer peer(node);
    const uint64_t id = node.OnlyPeerId();
    const std::vector<primitives::CBlock> blocks = sync_test::Chain(node.Tip(), 3);
    BlockSyncTestAccess::StoreHeaders(node.sync, {HeaderOf(blocks[0]), HeaderOf(blocks[1])}, 1, id);
    BlockSyncTestAccess::MarkRequested(node.sync, blocks[0].GetHash(), id);
    BlockSyncTestAccess::AddOrphan(node.sync, blocks[2], 1000);
    BlockSyncTestAccess::NoteSlowAnswerEntries(node.sync, blocks[1].GetHash(), id);
    for (const auto& [table, size] : BlockSyncTestAccess::SessionTableSizes(node.sync)) {
        if (table != "download queue" && table != "transaction requests") {
            EXPECT_GT(size, 0U) << table;
        }
    }

    node.sync.Stop();
    // A restarted manager has no peers: nothing kept for one may outlive the stop.
    for (const auto& [table, size] : BlockSyncTestAccess::SessionTableSizes(node.sync)) {
        EXPECT_EQ(size, 0U) << table;
    }
}

TEST(BlockSync, AfterStopAConnectingPeerGetsNoState) {
    test::ManualClock clock;
    SyncNode node(clock);
    SyncNode dialled(clock);
    {
        FakePeer first(node);
        ASSERT_TRUE(first.Next(net::MessageType::GetHeaders).has_value());
        EXPECT_EQ(node.sync.GetPeerStats().size(), 1U);
        node.sync.Stop();
        EXPECT_TRUE(node.sync.GetPeerStats().empty());
    }
    // A peer the node dials while stopped: Connect returns only once the peer manager has told
    // whoever listens of the connection, so the look below comes after that, with nothing timed.
    std::string error;
    ASSERT_TRUE(node.peers.Connect("127.0.0.1", dialled.Port(), &error, false)) << error;
    EXPECT_TRUE(node.sync.GetPeerStats().empty());
    EXPECT_EQ(node.sync.RelayTransaction(primitives::Hash256{}, false), 0U);
    // Start again begins afresh and serves new peers.
    node.sync.Start();
    FakePeer again(node);
    EXPECT_TRUE(again.Next(net::MessageType::GetHeaders).has_value());
    EXPECT_TRUE(sync_test::WaitFor([&] { return node.sync.GetPeerStats().size() == 1; }));
}

// Stop at every moment of a connection's arrival, before, during and after the connected
// handler: once Stop has returned there is no peer state, and no receive thread answers.
// The node's clock is the test's and stands still; the test itself must sleep: the sleeps spread
// the Stop calls over a connection's arrival, which runs on the peer manager's threads at the
// machine's pace. The short look for a PONG that must not come can only miss a fault on a slow
// machine, never fail a sound node.
TEST(BlockSync, AStopRacingAConnectionLeavesNoStateAndNoThread) {
    test::ManualClock clock;
    SyncNode node(clock);
    node.sync.Stop();
    // How long a connection takes to reach the manager, to spread the Stop calls over it.
    auto connect_time = std::chrono::steady_clock::duration::zero();
    {
        node.sync.Start();
        const auto begin = std::chrono::steady_clock::now();
        FakePeer peer(node);
        ASSERT_TRUE(sync_test::WaitFor([&] { return node.sync.GetPeerStats().size() == 1; }));
        connect_time = std::chrono::steady_clock::now() - begin;
        node.sync.Stop();
    }
    constexpr int kRounds = 60;
    for (int round = 0; round < kRounds; ++round) {
        node.sync.Start();
        std::unique_ptr<FakePeer> peer;
        const std::string source = "127.0." + std::to_string(round + 1) + ".1";
        std::thread connector([&] { peer = std::make_unique<FakePeer>(node, source); });
        std::this_thread::sleep_for(connect_time * (round % 12) / 10);
        node.sync.Stop();
        EXPECT_TRUE(node.sync.GetPeerStats().empty()) << "round " << round;
        connector.join();
        ASSERT_TRUE(peer != nullptr);
        // The node end may have been closed by Stop; if it was not, nothing reads from it.
        (void)peer->session->Send(sync_test::PingMessage(static_cast<uint64_t>(round)));
        EXPECT_FALSE(peer->Next(net::MessageType::Pong, 50ms).has_value()) << "round " << round;
        EXPECT_TRUE(node.sync.GetPeerStats().empty()) << "round " << round;
        peer.reset();
        for (const net::PeerManager::PeerInfo& info : node.peers.GetPeers()) node.peers.Disconnect(info.id);
    }
    EXPECT_EQ(node.Score(), 0);
}

}  // namespace
}  // namespace brivane::node
