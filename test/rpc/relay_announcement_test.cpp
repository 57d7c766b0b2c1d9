// Announcements between real peers: a node wired as the daemon wires it (the pool's admission
// behind the sync manager's transaction handler, the block-connected handler into the pool)
// tells each peer once about a transaction it admitted, except the peer it came from, and every
// peer once about a block that became its tip (the one that delivered it too: a new tip is
// broadcast, and an INV for a block the peer has costs it nothing).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "node/block_sync_test_util.h"
#include "node/tx_relay_test_access.h"
#include "primitives/transaction_serialize.h"
#include "rpc/rpc_server.h"
#include "test_util/chain_fixture.h"
#include "util/hex.h"

namespace brivane::rpc {
namespace {

using namespace std::chrono_literals;
using node::BlockSyncTestAccess;
using node::sync_test::AnnouncedTxids;
using node::sync_test::BlockMessage;
using node::sync_test::FakePeer;
using node::sync_test::ItemsOf;
using node::sync_test::SyncNode;

std::vector<uint8_t> Bytes(const primitives::CTransaction& tx) {
    std::vector<uint8_t> bytes;
    primitives::SerializeTransaction(tx, bytes, true);
    return bytes;
}

// The hashes `peer` was sent INV messages for, each with the number of times, up to the answer
// to a PING sent now: whatever the node sent the peer before this call arrives before it.
std::map<primitives::Hash256, std::size_t> Announced(FakePeer& peer, uint64_t nonce) {
    std::map<primitives::Hash256, std::size_t> counts;
    for (const net::Message& inv : peer.CollectBeforePong(net::MessageType::Inv, nonce)) {
        for (const net::InvItem& item : ItemsOf(inv)) ++counts[item.hash];
    }
    return counts;
}

class RelayAnnouncements : public ::testing::Test {
protected:
    void SetUp() override {
        node = std::make_unique<SyncNode>();
        node->sync.Stop();
        for (int i = 0; i < 3; ++i) keys.push_back(brivane::test::TestKey::Generate());
        fixture.MineBlocks(1, {keys[0].script});
        fixture.MineBlocks(1, {keys[1].script});
        fixture.MineBlocks(100);
        for (uint32_t height = 1; height <= fixture.Height(); ++height) {
            std::string error;
            ASSERT_TRUE(node->chain.ProcessBlock(fixture.Blocks()[height], &error)) << error;
        }
        // Rebroadcast on, with a first pass due long after the test.
        server = std::make_unique<RpcServer>(nullptr, false, node->chain, &node->peers, &node->sync, nullptr, nullptr,
                                             false, std::string(), false, false, uint64_t{300} * 1'048'576,
                                             std::string(), 0, 3600, 0);
        RpcServer* rpc = server.get();
        node->sync.SetTxHandler(
            [rpc](const primitives::CTransaction& tx, std::string* reason) { return rpc->AcceptTxFromPeer(tx, reason); });
        node->sync.SetTxProviders(
            [rpc](const primitives::Hash256& txid) { return rpc->HasMempoolTx(txid); },
            [rpc](const primitives::Hash256& txid, std::vector<uint8_t>* out) { return rpc->GetMempoolTx(txid, out); });
        node->sync.SetBlockConnectedHandler(
            [rpc](const primitives::CBlock& block, uint32_t height) { rpc->OnBlockConnected(block, height); });
        node->sync.Start();
    }
    void TearDown() override {
        // The handlers reach the server: no peer may call them once it is gone.
        if (node) node->sync.Stop();
        server.reset();
        node.reset();
    }

    // Spends the coinbase of funded block `height` (1 or 2) to `payee`, leaving a fee.
    primitives::CTransaction Spend(uint32_t height, const brivane::test::TestKey& payee) {
        return brivane::test::MakeSpend({{fixture.CoinbaseOutPoint(height), &keys[height - 1]}}, fixture.Coins(),
                               {primitives::CTxOut{fixture.CoinbaseValue(height) - 10'000, payee.script}});
    }

    void Submit(const primitives::CTransaction& tx) {
        const nlohmann::json reply = server->Dispatch({{"jsonrpc", "2.0"},
                                                       {"id", 1},
                                                       {"method", "sendrawtransaction"},
                                                       {"params", {{"hex", util::HexEncode(Bytes(tx))}}}});
        ASSERT_FALSE(reply.contains("error")) << reply.dump();
    }

    std::unique_ptr<SyncNode> node;
    std::unique_ptr<RpcServer> server;
    brivane::test::ChainFixture fixture;
    std::vector<brivane::test::TestKey> keys;
};

TEST_F(RelayAnnouncements, EachPeerButTheSourceHearsOnceOfATransactionAndEveryPeerOnceOfANewTip) {
    FakePeer first(*node, "127.0.1.1");
    FakePeer second(*node, "127.0.2.1");
    FakePeer third(*node, "127.0.3.1");
    for (FakePeer* peer : {&first, &second, &third}) ASSERT_TRUE(peer->Next(net::MessageType::GetHeaders).has_value());
    ASSERT_TRUE(net::test::WaitFor([&] { return node->sync.GetPeerStats().size() == 3; }));

    // A transaction relayed by the first peer, and one submitted over RPC.
    const primitives::CTransaction relayed = Spend(1, keys[2]);
    first.Send(net::MakeTxMessage(Bytes(relayed)));
    const primitives::CTransaction submitted = Spend(2, keys[2]);
    const nlohmann::json reply = server->Dispatch({{"jsonrpc", "2.0"},
                                                   {"id", 1},
                                                   {"method", "sendrawtransaction"},
                                                   {"params", {{"hex", util::HexEncode(Bytes(submitted))}}}});
    ASSERT_FALSE(reply.contains("error")) << reply.dump();
    // The first peer's messages are handled in order: its relay is done once it has the answer
    // to its PING. The submission has no source among the peers.
    std::map<primitives::Hash256, std::size_t> announced = Announced(first, 1);
    EXPECT_EQ(announced[relayed.GetTxid()], 0U);
    EXPECT_EQ(announced[submitted.GetTxid()], 1U);
    EXPECT_TRUE(server->HasMempoolTx(relayed.GetTxid()));
    for (FakePeer* peer : {&second, &third}) {
        announced = Announced(*peer, 2);
        EXPECT_EQ(announced[relayed.GetTxid()], 1U);
        EXPECT_EQ(announced[submitted.GetTxid()], 1U);
    }

    // A block the first peer announces, and delivers when asked, becomes the tip.
    const primitives::CBlock block = fixture.BuildBlock({});
    first.Send(net::MakeInvMessage({net::InvItem{static_cast<uint32_t>(net::InvType::Block), block.GetHash()}}));
    ASSERT_TRUE(first.Next(net::MessageType::GetHeaders).has_value());
    first.Send(net::MakeHeadersMessage({block}));
    const std::optional<net::Message> request = first.Next(net::MessageType::GetData);
    ASSERT_TRUE(request.has_value());
    ASSERT_EQ(ItemsOf(*request).at(0).hash, block.GetHash());
    first.Send(BlockMessage(block));
    EXPECT_EQ(Announced(first, 3)[block.GetHash()], 1U);
    EXPECT_EQ(node->chain.GetHeight(), fixture.Height() + 1);
    for (FakePeer* peer : {&second, &third}) EXPECT_EQ(Announced(*peer, 4)[block.GetHash()], 1U);
    for (const char* host : {"127.0.1.1", "127.0.2.1", "127.0.3.1"}) {
        EXPECT_EQ(net::PeerManagerTestAccess::Score(node->peers, host).value_or(0), 0) << host;
    }
}

TEST_F(RelayAnnouncements, APeerPastItsCapGetsHeldBackTransactionsAndTheRebroadcastFromItsQueueParentsFirst) {
    FakePeer peer(*node, "127.0.1.1");
    ASSERT_TRUE(peer.Next(net::MessageType::GetHeaders).has_value());
    const uint64_t id = node->OnlyPeerId();
    // A child whose txid sorts before its parent's: when both were first seen in the same
    // second, only the link between them puts the parent first.
    const primitives::CTransaction parent = Spend(1, keys[2]);
    const consensus::Coin paid{parent.vout[0].value, parent.vout[0].script_pubkey, 0, false};
    primitives::CTransaction child;
    for (primitives::Amount fee = 10'000; child.vin.empty() || !(child.GetTxid() < parent.GetTxid()); fee += 1'000) {
        child = primitives::CTransaction{};
        primitives::CTxIn input;
        input.prevout = primitives::COutPoint{parent.GetTxid(), 0};
        child.vin.push_back(input);
        child.vout.push_back(primitives::CTxOut{paid.value - fee, keys[0].script});
        brivane::test::SignInput(child, 0, paid, keys[2]);
    }
    const std::vector<primitives::Hash256> both{parent.GetTxid(), child.GetTxid()};

    // Past the cap: each waits in the peer's queue, and the line says so.
    BlockSyncTestAccess::HoldRelayWindow(node->sync, id);
    testing::internal::CaptureStderr();
    Submit(parent);
    Submit(child);
    std::string log = testing::internal::GetCapturedStderr();
    for (const primitives::Hash256& txid : both) {
        EXPECT_NE(log.find("[relay] tx announced " + util::HexEncode(txid.span()) + " peers=0 queued=1\n"),
                  std::string::npos)
            << log;
    }
    BlockSyncTestAccess::OpenRelayWindow(node->sync, id);
    EXPECT_EQ(AnnouncedTxids(peer, 2, 10s), both);

    // The rebroadcast goes through the same queue, every entry of it, parents first.
    BlockSyncTestAccess::HoldRelayWindow(node->sync, id);
    testing::internal::CaptureStderr();
    server->RebroadcastMempool();
    log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[relay] rebroadcast txs=2 inv_sent=0 queued=2\n"), std::string::npos) << log;
    BlockSyncTestAccess::OpenRelayWindow(node->sync, id);
    EXPECT_EQ(AnnouncedTxids(peer, 2, 10s), both);
    EXPECT_EQ(net::PeerManagerTestAccess::Score(node->peers, "127.0.1.1").value_or(0), 0);
}

TEST_F(RelayAnnouncements, AChildWhoseParentAFullQueueGaveUpWaitsForTheRebroadcastToBringBothParentFirst) {
    FakePeer peer(*node, "127.0.1.1");
    ASSERT_TRUE(peer.Next(net::MessageType::GetHeaders).has_value());
    const uint64_t id = node->OnlyPeerId();
    const primitives::CTransaction parent = Spend(1, keys[2]);
    const consensus::Coin paid{parent.vout[0].value, parent.vout[0].script_pubkey, 0, false};
    primitives::CTransaction child;
    primitives::CTxIn input;
    input.prevout = primitives::COutPoint{parent.GetTxid(), 0};
    child.vin.push_back(input);
    child.vout.push_back(primitives::CTxOut{paid.value - 10'000, keys[0].script});
    brivane::test::SignInput(child, 0, paid, keys[2]);
    const primitives::CTransaction other = Spend(2, keys[2]);

    // The peer's queue is full of announcements of transactions that leave the pool before
    // their turn, so the parent is given up for it.
    BlockSyncTestAccess::HoldRelayWindow(node->sync, id);
    for (uint32_t n = 0;; ++n) {
        ASSERT_LT(n, 1'000'000U);
        primitives::Hash256 filler;
        for (std::size_t i = 0; i < 4; ++i) filler[i] = static_cast<uint8_t>(n >> (8 * i));
        filler[31] = 0x99;
        if (node->sync.Relay(filler, false).dropped > 0) break;
    }
    testing::internal::CaptureStderr();
    Submit(parent);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[relay] tx announced " + util::HexEncode(parent.GetTxid().span()) + " peers=0 dropped=1\n"),
              std::string::npos)
        << log;

    // The queue empties (none of it is in the pool) and the window has room again: the child
    // alone must still not go.
    BlockSyncTestAccess::OpenRelayWindow(node->sync, id);
    ASSERT_TRUE(node::TxRelayTestAccess::WaitQueuesSent(node->sync, 10s));
    Submit(other);
    ASSERT_EQ(AnnouncedTxids(peer, 1, 10s), std::vector<primitives::Hash256>{other.GetTxid()});
    testing::internal::CaptureStderr();
    Submit(child);
    log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[relay] tx announced " + util::HexEncode(child.GetTxid().span()) + " peers=0 dropped=1\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(Announced(peer, 1)[child.GetTxid()], 0U);

    // The rebroadcast offers the pool again, parents first: the peer gets the family whole.
    server->RebroadcastMempool();
    const std::vector<primitives::Hash256> pass = AnnouncedTxids(peer, 3, 10s);
    ASSERT_EQ(pass.size(), 3U);
    const auto at = [&pass](const primitives::Hash256& txid) { return std::find(pass.begin(), pass.end(), txid); };
    EXPECT_NE(at(other.GetTxid()), pass.end());
    EXPECT_NE(at(child.GetTxid()), pass.end());
    EXPECT_LT(at(parent.GetTxid()), at(child.GetTxid()));
    EXPECT_EQ(net::PeerManagerTestAccess::Score(node->peers, "127.0.1.1").value_or(0), 0);
}

}  // namespace
}  // namespace brivane::rpc
