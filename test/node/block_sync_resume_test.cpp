// A node whose header supplier leaves in the middle of a download goes on with the peers that
// remain: headers another peer also sent stay usable, the headers after a full batch are asked
// of a peer that is still there, and when nobody else is known to have the headers the
// remaining peers are asked for them again.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "consensus/coins.h"
#include "node/block_sync_test_util.h"
#include "test_util/manual_clock.h"
#include "primitives/block_serialize.h"

namespace brivane::node {
namespace {

using namespace std::chrono_literals;
using sync_test::FakePeer;
using sync_test::ItemsOf;
using sync_test::SyncNode;

constexpr uint64_t kBatch = BlockSyncManager::kMaxHeadersPerBatch;

// `count` blocks on `genesis`, heights 1 to `count`.
std::vector<primitives::CBlock> ChainOn(const primitives::CBlock& genesis, uint32_t count) {
    std::vector<primitives::CBlock> chain;
    chain.reserve(count);
    const primitives::CBlock* parent = &genesis;
    for (uint32_t height = 1; height <= count; ++height) {
        chain.push_back(test::BlockOn(parent->GetHash(), parent->time, height, 1));
        parent = &chain.back();
    }
    return chain;
}

// HEADERS with the headers of `chain[from, to)`.
net::Message HeadersOf(const std::vector<primitives::CBlock>& chain, std::size_t from, std::size_t to) {
    std::vector<primitives::CBlockHeader> headers(chain.begin() + static_cast<std::ptrdiff_t>(from),
                                                  chain.begin() + static_cast<std::ptrdiff_t>(to));
    return net::MakeHeadersMessage(headers);
}

// A fake peer that holds `chain` on `genesis` and answers like a node: GETHEADERS from the
// first locator hash it knows, GETDATA with the blocks, each a prompt peer's answer time later on
// the node's clock (moved through `stepper`, with the passes due on the way).
class ServingPeer {
public:
    ServingPeer(FakePeer& peer_in, BlockSyncManager& sync_in, sync_test::ClockStepper& stepper_in,
                const primitives::CBlock& genesis, const std::vector<primitives::CBlock>& chain_in)
        : peer(peer_in), sync(sync_in), stepper(stepper_in), chain(chain_in), positions(genesis, chain_in) {}

    // Serves until `done` holds; false when the node asks for nothing more first. Each round
    // answers what the node sent before the PONG to a PING. One that found nothing to answer is
    // followed, once the chain worker has dealt with every block it was given, by one more: when
    // that too finds nothing, the node has stopped asking, however slow the machine (nothing here
    // is timed).
    bool ServeUntil(const std::function<bool()>& done) {
        while (!done()) {
            if (AnswerUntilPong() > 0) continue;
            BlockSyncTestAccess::WaitForChainWorker(sync);
            if (AnswerUntilPong() == 0) return done();
        }
        return true;
    }

private:
    // Sends a PING and answers every request that comes before its PONG; how many it answered.
    std::size_t AnswerUntilPong() {
        const uint64_t nonce = ++last_nonce;
        peer.Send(sync_test::PingMessage(nonce));
        std::size_t answered = 0;
        while (true) {
            const std::optional<net::Message> message = peer.NextAny();
            if (!message) {
                ADD_FAILURE() << "no PONG";
                return answered;
            }
            uint64_t echoed = 0;
            if (message->type == static_cast<uint16_t>(net::MessageType::Pong) &&
                net::ParsePongMessage(*message, &echoed) && echoed == nonce) {
                return answered;
            }
            if (message->type == static_cast<uint16_t>(net::MessageType::GetHeaders)) {
                answered += AnswerHeaders(*message);
            }
            if (message->type == static_cast<uint16_t>(net::MessageType::GetData)) answered += AnswerBlocks(*message);
        }
    }
    // Whether it sent any headers.
    std::size_t AnswerHeaders(const net::Message& message) {
        net::GetHeadersPayload request;
        EXPECT_TRUE(net::ParseGetHeadersMessage(message, &request));
        const std::size_t start = positions.LocatorStart(request.locator);
        const std::size_t end = std::min<std::size_t>(chain.size(), start + request.max_headers);
        if (start >= end) return 0;
        peer.Send(HeadersOf(chain, start, end));
        return 1;
    }
    // How many blocks it sent.
    std::size_t AnswerBlocks(const net::Message& message) {
        std::size_t sent = 0;
        for (const net::InvItem& item : ItemsOf(message)) {
            const std::optional<std::size_t> index = positions.IndexOf(item.hash);
            if (!index) continue;
            stepper.Deliver(peer, chain[*index]);
            ++sent;
        }
        return sent;
    }

    FakePeer& peer;
    BlockSyncManager& sync;
    sync_test::ClockStepper& stepper;
    uint64_t last_nonce = 0x5e00;
    const std::vector<primitives::CBlock>& chain;
    // Where each block of `chain` stands, by hash: a node asks for thousands of blocks, and a
    // header hash is a double SHA-256, so a walk of the chain per request would cost the test
    // more than the download it serves.
    sync_test::ChainPositions positions;
};

// The header supplier: sends `chain[0, count)` when asked on connecting and takes the request
// for the first block, which it never answers.
void SupplyHeadersAndHoldTheFirstBlock(FakePeer& supplier, const std::vector<primitives::CBlock>& chain,
                                       std::size_t count) {
    ASSERT_TRUE(supplier.Next(net::MessageType::GetHeaders).has_value());
    supplier.Send(HeadersOf(chain, 0, count));
    const std::optional<net::Message> request = supplier.Next(net::MessageType::GetData);
    ASSERT_TRUE(request.has_value());
    ASSERT_EQ(ItemsOf(*request).at(0).hash, chain[0].GetHash());
}

TEST(BlockSyncResume, HeadersAnotherPeerAlsoSentOutliveTheirSupplier) {
    test::ManualClock clock;
    SyncNode node(clock);
    SyncNode other(clock);
    const std::vector<primitives::CBlock> chain = ChainOn(node.Tip(), 8);
    std::string error;
    for (const primitives::CBlock& block : chain) ASSERT_TRUE(other.chain.ProcessBlock(block, &error)) << error;

    FakePeer supplier(node);
    SupplyHeadersAndHoldTheFirstBlock(supplier, chain, chain.size());
    // A node with the same chain is added; its answer holds only headers already stored, and
    // it gets no request while the first block is in flight to the supplier.
    ASSERT_TRUE(node.peers.Connect("127.0.0.1", other.Port(), &error, false)) << error;
    ASSERT_TRUE(sync_test::WaitFor([&] { return node.sync.GetStats().headers_received == 2 * chain.size(); }));

    supplier.session->Close();
    EXPECT_TRUE(sync_test::WaitFor([&] { return node.chain.GetHeight() == chain.size(); }))
        << "height " << node.chain.GetHeight() << ", pending " << node.sync.GetStats().pending_blocks;
    EXPECT_EQ(node.Score(), 0);
}

// A writer that keeps no coin snapshot, for a node that is never restarted: the chain state
// rewrites the whole coin set after every block, which over a chain of a full batch of headers
// would cost most of the test's time under the sanitizers and test nothing of the download.
bool KeepNoCoinSnapshot(const consensus::UTXOSet& /*set*/, const std::string& /*path*/) { return true; }

TEST(BlockSyncResume, AfterAFullBatchFromADepartedPeerTheNextIsAskedOfOneThatRemains) {
    test::ManualClock clock;
    SyncNode node(clock);
    node.chain.SetUTXOSnapshotWriter(&KeepNoCoinSnapshot);
    const primitives::CBlock genesis = node.Tip();
    const std::vector<primitives::CBlock> chain = ChainOn(genesis, static_cast<uint32_t>(kBatch + 5));

    FakePeer supplier(node);
    SupplyHeadersAndHoldTheFirstBlock(supplier, chain, kBatch);
    FakePeer other(node, "127.0.0.2");
    sync_test::ClockStepper stepper(clock, node.sync);
    ServingPeer serving(other, node.sync, stepper, genesis, chain);
    // Its answer, a full batch too, holds only stored headers.
    ASSERT_TRUE(serving.ServeUntil([&] { return node.sync.GetStats().headers_received == 2 * kBatch; }));
    EXPECT_EQ(node.sync.GetStats().best_header_height, kBatch);

    supplier.session->Close();
    // The node has let the supplier go, and whatever it asked of the others on that is sent.
    ASSERT_TRUE(sync_test::WaitFor([&] { return node.sync.GetPeerStats().size() == 1; }));
    BlockSyncTestAccess::WaitForHandOffs(node.sync);
    const auto height = [&] { return node.chain.GetHeight(); };
    EXPECT_TRUE(serving.ServeUntil([&] { return height() == chain.size(); }))
        << "height " << height() << ", best header " << node.sync.GetStats().best_header_height;
    EXPECT_EQ(node.Score(), 0);
}

TEST(BlockSyncResume, WhenNobodyElseSentTheHeadersTheRemainingPeersAreAskedAgain) {
    test::ManualClock clock;
    SyncNode node(clock);
    const primitives::CBlock genesis = node.Tip();
    const std::vector<primitives::CBlock> chain = ChainOn(genesis, 6);

    // A peer that has nothing yet when it connects, so its first request draws no answer.
    FakePeer remaining(node, "127.0.0.2");
    ASSERT_TRUE(remaining.Next(net::MessageType::GetHeaders).has_value());

    FakePeer supplier(node);
    SupplyHeadersAndHoldTheFirstBlock(supplier, chain, chain.size());
    // A peer that sent the same headers and left before the supplier neither takes a header
    // with it nor keeps one alive.
    {
        FakePeer passing(node, "127.0.0.3");
        ASSERT_TRUE(passing.Next(net::MessageType::GetHeaders).has_value());
        passing.Send(HeadersOf(chain, 0, chain.size()));
        ASSERT_TRUE(sync_test::WaitFor([&] { return node.sync.GetStats().headers_received == 2 * chain.size(); }));
    }
    ASSERT_TRUE(sync_test::WaitFor([&] { return node.sync.GetPeerStats().size() == 2; }));
    EXPECT_EQ(node.sync.GetStats().pending_blocks, chain.size());

    supplier.session->Close();
    // The supplier's headers went with it, and nothing is left waiting for them.
    EXPECT_TRUE(sync_test::WaitFor([&] {
        const BlockSyncManager::SyncStats stats = node.sync.GetStats();
        return stats.best_header_height == 0 && stats.pending_blocks == 0;
    }));
    // The peer that remains is asked again and, now that it has the chain, serves it.
    ASSERT_TRUE(remaining.Next(net::MessageType::GetHeaders).has_value());
    remaining.Send(HeadersOf(chain, 0, chain.size()));
    sync_test::ClockStepper stepper(clock, node.sync);
    ServingPeer serving(remaining, node.sync, stepper, genesis, chain);
    EXPECT_TRUE(serving.ServeUntil([&] { return node.chain.GetHeight() == chain.size(); }))
        << "height " << node.chain.GetHeight();
    EXPECT_EQ(node.Score(), 0);
}

}  // namespace
}  // namespace brivane::node
