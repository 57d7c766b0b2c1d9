// The block sync manager against fake peers over real loopback sessions: malformed payloads,
// headers served from a locator that names a side block, a refused block, and Stop.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/current_network.h"
#include "net/message.h"
#include "net/peer_test_util.h"
#include "node/block_sync.h"
#include "node/chain_processing_util.h"
#include "node/chain_state.h"
#include "primitives/block_serialize.h"

namespace brivane::node {
namespace {

using namespace std::chrono_literals;

// One node: chain state, a listening peer manager and the sync manager, started.
class SyncNode {
public:
    SyncNode() {
        config::SelectNetwork(config::NetworkId::regtest);
        std::string error;
        if (!chain.Initialize(&error)) throw std::runtime_error(error);
        if (!peers.Start()) throw std::runtime_error("peer manager did not start");
        sync.Start();
    }
    ~SyncNode() {
        sync.Stop();
        peers.Stop();
    }
    SyncNode(const SyncNode&) = delete;
    SyncNode& operator=(const SyncNode&) = delete;

    uint16_t Port() { return net::PeerManagerTestAccess::ListenPort(peers); }
    int32_t Score() { return net::PeerManagerTestAccess::Score(peers, "127.0.0.1").value_or(0); }
    primitives::CBlock Tip() {
        primitives::CBlock block;
        std::string error;
        EXPECT_TRUE(chain.GetBlock(chain.GetTip(), &block, &error)) << error;
        return block;
    }

    test::ChainDir dir;
    ChainState chain{dir.blocks, dir.utxo};
    net::PeerManager peers{net::test::LoopbackConfig(true)};
    BlockSyncManager sync{chain, &peers};
};

// A peer that has completed its handshake with the node, reading with a time limit.
class FakePeer {
public:
    explicit FakePeer(SyncNode& node) : session(net::test::HandshakeFrom("127.0.0.1", node.Port(),
                                                                         net::test::LoopbackConfig(true))) {
        if (!session) throw std::runtime_error("handshake failed");
    }
    ~FakePeer() { session->Close(); }
    FakePeer(const FakePeer&) = delete;
    FakePeer& operator=(const FakePeer&) = delete;

    void Send(const net::Message& message) { ASSERT_TRUE(session->Send(message)); }
    // The next message of `type` within `limit`; others are skipped.
    std::optional<net::Message> Next(net::MessageType type, std::chrono::milliseconds limit = 5000ms) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            net::Message message;
            if (!ReceiveWithin(left, &message)) return std::nullopt;
            if (message.type == static_cast<uint16_t>(type)) return message;
        }
        return std::nullopt;
    }

    std::shared_ptr<net::PeerSession> session;

private:
    // Receive on a helper thread, closing nothing; the message or nothing after `limit`.
    bool ReceiveWithin(std::chrono::milliseconds limit, net::Message* out) {
        auto result = std::make_shared<std::optional<net::Message>>();
        auto done = std::make_shared<std::atomic<bool>>(false);
        if (!pending.joinable()) {
            pending = std::thread([this, result, done] {
                net::Message message;
                if (session->Receive(&message)) *result = std::move(message);
                done->store(true);
            });
            pending_result = result;
            pending_done = done;
        }
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!pending_done->load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        if (!pending_done->load()) return false;
        pending.join();
        if (!pending_result->has_value()) return false;
        *out = std::move(**pending_result);
        return true;
    }

    std::thread pending;
    std::shared_ptr<std::optional<net::Message>> pending_result;
    std::shared_ptr<std::atomic<bool>> pending_done;

public:
    // Declared last so the session is closed (ending a pending receive) before the join.
    struct Joiner {
        std::thread* thread;
        std::shared_ptr<net::PeerSession>* session;
        ~Joiner() {
            if (thread->joinable()) {
                (*session)->Close();
                thread->join();
            }
        }
    } joiner{&pending, &session};
};

net::Message RawMessage(net::MessageType type, std::vector<uint8_t> payload) {
    return net::Message{static_cast<uint16_t>(type), std::move(payload)};
}

bool PingAnswered(FakePeer& peer, uint64_t nonce) {
    std::vector<uint8_t> payload(8);
    for (std::size_t i = 0; i < 8; ++i) payload[i] = static_cast<uint8_t>(nonce >> (8 * i));
    peer.Send(RawMessage(net::MessageType::Ping, payload));
    const std::optional<net::Message> pong = peer.Next(net::MessageType::Pong);
    uint64_t echoed = 0;
    return pong && net::ParsePongMessage(*pong, &echoed) && echoed == nonce;
}

TEST(BlockSync, MalformedPayloadsCostTheirScoresAndTheNodeKeepsServing) {
    SyncNode node;
    FakePeer peer(node);
    ASSERT_TRUE(peer.Next(net::MessageType::GetHeaders).has_value());
    const struct {
        net::MessageType type;
        int32_t score;
    } cases[] = {
        {net::MessageType::Inv, 10},       {net::MessageType::GetData, 10}, {net::MessageType::GetHeaders, 10},
        {net::MessageType::Headers, 20},   {net::MessageType::Ping, 5},
    };
    int32_t expected = 0;
    for (const auto& entry : cases) {
        peer.Send(RawMessage(entry.type, {0xff, 0x01}));
        expected += entry.score;
        EXPECT_TRUE(net::test::WaitFor([&] { return node.Score() == expected; }))
            << static_cast<int>(entry.type) << " score " << node.Score();
    }
    // A BLOCK that does not parse costs nothing and is dropped.
    peer.Send(RawMessage(net::MessageType::Block, {0x01}));
    EXPECT_TRUE(PingAnswered(peer, 0x1122334455667788ULL));
    EXPECT_EQ(node.Score(), expected);
    // A second peer is served as well.
    FakePeer other(node);
    EXPECT_TRUE(PingAnswered(other, 42));
}

TEST(BlockSync, HeadersAnswerALocatorFromItsFirstActiveHash) {
    SyncNode node;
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

TEST(BlockSync, ARefusedBlockIsRequestedOnceAndNotAgain) {
    SyncNode node;
    const primitives::CBlock genesis = node.Tip();
    // A header with valid proof of work whose block breaks a rule: the coinbase pays too much.
    primitives::CBlock bad = test::BlockOn(genesis.GetHash(), genesis.time, 1, 9, 1);
    bad.vtx[0].vout[0].value += 1;
    test::FinalizeBlock(bad);

    FakePeer peer(node);
    ASSERT_TRUE(peer.Next(net::MessageType::GetHeaders).has_value());
    peer.Send(net::MakeHeadersMessage({static_cast<const primitives::CBlockHeader&>(bad)}));
    const std::optional<net::Message> request = peer.Next(net::MessageType::GetData);
    ASSERT_TRUE(request.has_value());
    std::vector<net::InvItem> items;
    ASSERT_TRUE(net::ParseGetDataMessage(*request, &items));
    ASSERT_EQ(items.size(), 1U);
    EXPECT_EQ(items[0].hash, bad.GetHash());

    std::vector<uint8_t> bytes;
    primitives::SerializeBlock(bad, bytes);
    peer.Send(net::MakeBlockMessage(bytes));
    EXPECT_FALSE(peer.Next(net::MessageType::GetData, 1500ms).has_value());
    EXPECT_TRUE(net::test::WaitFor([&] {
        const BlockSyncManager::SyncStats stats = node.sync.GetStats();
        return stats.pending_blocks == 0 && stats.best_header_height == 0;
    }));
    EXPECT_EQ(node.sync.GetStats().blocks_connected, 0U);
    EXPECT_EQ(node.Score(), 0);
    EXPECT_EQ(node.chain.GetHeight(), 0U);
}

TEST(BlockSync, AfterStopAConnectingPeerGetsNoState) {
    SyncNode node;
    {
        FakePeer first(node);
        ASSERT_TRUE(first.Next(net::MessageType::GetHeaders).has_value());
        EXPECT_EQ(node.sync.GetPeerStats().size(), 1U);
        node.sync.Stop();
        EXPECT_TRUE(node.sync.GetPeerStats().empty());
    }
    FakePeer late(node);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(node.sync.GetPeerStats().empty());
    EXPECT_EQ(node.sync.RelayTransaction(primitives::Hash256{}, false), 0U);
    // Start again begins afresh and serves new peers.
    node.sync.Start();
    FakePeer again(node);
    EXPECT_TRUE(again.Next(net::MessageType::GetHeaders).has_value());
    EXPECT_TRUE(net::test::WaitFor([&] { return node.sync.GetPeerStats().size() == 1; }));
}

}  // namespace
}  // namespace brivane::node
