// A catch-up longer than one header batch: once the chain reaches the end of the first full
// batch, every peer whose own batch was full and ended there is asked for the next one (once),
// not only the peer whose batch came first, so every peer that holds the chain shows its blocks
// past the first batch and is asked for them. The duplicate batches cost no peer anything.
//
// The node connects a full batch of blocks here, which costs a disk sync each: most of the
// test's time.
//
// The node runs on a test clock that moves only as the peers serve blocks, the same step per
// block: every peer answers in the same time by that clock, however the machine schedules the
// peers' threads, so none is found slower than another (it would rightly be asked for nothing
// while a faster one has room), and no request's deadline passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "consensus/chain_params.h"
#include "consensus/coins.h"
#include "node/block_sync_test_util.h"
#include "primitives/block_serialize.h"
#include "test_util/manual_clock.h"
#include "test_util/time_scale.h"

namespace brivane::node {
namespace {

using namespace std::chrono_literals;
using sync_test::FakePeer;
using sync_test::ItemsOf;
using sync_test::SyncNode;

constexpr std::size_t kFollowUpBatch = BlockSyncManager::kMaxHeadersPerBatch;

// A writer that keeps no coin snapshot: the node is never restarted, and rewriting the whole
// coin set after each of two thousand blocks would cost most of the test's time.
bool SkipCoinSnapshotOfFollowUp(const consensus::UTXOSet& /*set*/, const std::string& /*path*/) { return true; }

// `length` blocks on `genesis`, each twice the target spacing after its parent: the chain crosses
// a retarget height at the proof-of-work limit, where blocks a spacing apart would owe harder
// bits.
std::vector<primitives::CBlock> SlowChainOf(const primitives::CBlock& genesis, std::size_t length) {
    const uint64_t spacing = consensus::GetChainParameters(config::NetworkId::regtest).target_spacing;
    std::vector<primitives::CBlock> chain;
    chain.reserve(length);
    const primitives::CBlock* parent = &genesis;
    for (std::size_t height = 1; height <= length; ++height) {
        chain.push_back(test::BlockOn(parent->GetHash(), parent->time + spacing, static_cast<uint32_t>(height), 1));
        parent = &chain.back();
    }
    return chain;
}

// A peer that holds `chain` (on the node's genesis) and answers like a node, on a thread of its
// own: GETHEADERS with at most a batch of headers after the first locator hash it knows, GETDATA
// with the blocks once `blocks_open` holds (requests made before wait for it), PING with a PONG.
// It notes the locator tip of every GETHEADERS and every block asked of it. After its first
// HEADERS it sends a PING of its own: the node handles a peer's messages in order, so its PONG
// shows that batch handled whole.
class FollowUpServer {
public:
    FollowUpServer(FakePeer& peer, const primitives::CBlock& genesis, const std::vector<primitives::CBlock>& chain,
                   const std::atomic<bool>& blocks_open, test::ManualClock& clock)
        : peer_(peer), chain_(chain), positions_(genesis, chain), blocks_open_(blocks_open), clock_(clock) {}
    ~FollowUpServer() { Stop(); }
    FollowUpServer(const FollowUpServer&) = delete;
    FollowUpServer& operator=(const FollowUpServer&) = delete;

    void Start() {
        thread_ = std::thread([this] {
            std::vector<net::Message> held;
            while (!stop_.load()) {
                if (blocks_open_.load()) {
                    for (const net::Message& request : held) AnswerBlocks(request);
                    held.clear();
                }
                std::optional<net::Message> message = peer_.NextAny(20ms);
                if (!message) continue;
                if (message->type == static_cast<uint16_t>(net::MessageType::GetHeaders)) AnswerHeaders(*message);
                if (uint64_t nonce = 0; message->type == static_cast<uint16_t>(net::MessageType::Pong) &&
                                        net::ParsePongMessage(*message, &nonce) && nonce == kFirstBatchPing) {
                    first_batch_handled_.store(true);
                }
                if (uint64_t nonce = 0; message->type == static_cast<uint16_t>(net::MessageType::Ping) &&
                                        net::ParsePingMessage(*message, &nonce)) {
                    peer_.Send(net::MakePongMessage(nonce));
                }
                if (message->type == static_cast<uint16_t>(net::MessageType::GetData)) {
                    if (blocks_open_.load()) {
                        AnswerBlocks(*message);
                    } else {
                        held.push_back(std::move(*message));
                    }
                }
            }
        });
    }
    void Stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }

    // Whether the node has handled the first HEADERS sent (its PING after it was answered).
    bool FirstBatchHandled() const { return first_batch_handled_.load(); }
    // The tips of the locators of the GETHEADERS received, in order.
    std::vector<primitives::Hash256> LocatorTips() {
        std::lock_guard lock(mutex_);
        return locator_tips_;
    }
    // The heights the locators of the GETHEADERS received started from, for a failure's message.
    std::string LocatorHeights() {
        std::lock_guard lock(mutex_);
        std::string heights;
        for (const primitives::Hash256& tip : locator_tips_) {
            const std::optional<std::size_t> index = positions_.IndexOf(tip);
            heights += " " + (index ? std::to_string(*index + 1) : std::string("0"));
        }
        return heights;
    }
    // The height of the highest header sent.
    std::size_t HighestHeaderSent() {
        std::lock_guard lock(mutex_);
        return highest_sent_;
    }
    // How many of chain[from, to) were asked of this peer.
    std::size_t AskedAmong(std::size_t from, std::size_t to) {
        std::lock_guard lock(mutex_);
        std::size_t asked = 0;
        for (const std::size_t index : asked_) asked += index >= from && index < to ? 1 : 0;
        return asked;
    }

private:
    void AnswerHeaders(const net::Message& message) {
        net::GetHeadersPayload request;
        ASSERT_TRUE(net::ParseGetHeadersMessage(message, &request));
        const std::size_t start = positions_.LocatorStart(request.locator);
        {
            std::lock_guard lock(mutex_);
            locator_tips_.push_back(request.locator.empty() ? primitives::Hash256{} : request.locator.front());
        }
        const std::size_t end = std::min({chain_.size(), start + request.max_headers, start + kFollowUpBatch});
        if (start >= end) return;
        {
            std::lock_guard lock(mutex_);
            highest_sent_ = std::max(highest_sent_, end);
        }
        peer_.Send(net::MakeHeadersMessage(std::vector<primitives::CBlockHeader>(
            chain_.begin() + static_cast<std::ptrdiff_t>(start), chain_.begin() + static_cast<std::ptrdiff_t>(end))));
        if (!first_batch_sent_) {
            first_batch_sent_ = true;
            peer_.Send(sync_test::PingMessage(kFirstBatchPing));
        }
    }
    void AnswerBlocks(const net::Message& message) {
        for (const net::InvItem& item : ItemsOf(message)) {
            const std::optional<std::size_t> index = positions_.IndexOf(item.hash);
            if (!index) continue;
            {
                std::lock_guard lock(mutex_);
                asked_.push_back(*index);
            }
            std::vector<uint8_t> bytes;
            primitives::SerializeBlock(chain_[*index], bytes);
            clock_.Advance(kServeStep);
            peer_.Send(net::MakeBlockMessage(bytes));
        }
    }

    FakePeer& peer_;
    const std::vector<primitives::CBlock>& chain_;
    // Where each block stands, by hash: a walk of the chain per request would cost more than
    // the download.
    const sync_test::ChainPositions positions_;
    const std::atomic<bool>& blocks_open_;
    // Moved by kServeStep as each block is served.
    test::ManualClock& clock_;
    static constexpr std::chrono::milliseconds kServeStep{10};
    std::atomic<bool> stop_{false};
    // The PING after the first HEADERS, and whether its PONG came (read by the test's thread).
    static constexpr uint64_t kFirstBatchPing = 0xF0110;
    bool first_batch_sent_ = false;
    std::atomic<bool> first_batch_handled_{false};
    // Guards locator_tips_, highest_sent_ and asked_.
    std::mutex mutex_;
    std::size_t highest_sent_ = 0;
    std::vector<primitives::Hash256> locator_tips_;
    std::vector<std::size_t> asked_;
    std::thread thread_;
};

TEST(HeaderSyncFollowUp, EveryPeerWhoseFullBatchTheChainReachedServesTheNextBatch) {
    test::ManualClock clock;
    SyncNode node(clock);
    node.chain.SetUTXOSnapshotWriter(&SkipCoinSnapshotOfFollowUp);
    const primitives::CBlock genesis = node.Tip();
    constexpr std::size_t kLength = kFollowUpBatch + 100;
    const std::vector<primitives::CBlock> chain = SlowChainOf(genesis, kLength);

    const std::vector<std::string> sources = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
    std::atomic<bool> blocks_open{false};
    std::vector<std::unique_ptr<FakePeer>> peers;
    std::vector<std::unique_ptr<FollowUpServer>> servers;
    for (const std::string& source : sources) {
        peers.push_back(std::make_unique<FakePeer>(node, source));
        servers.push_back(std::make_unique<FollowUpServer>(*peers.back(), genesis, chain, blocks_open, clock));
    }
    ASSERT_TRUE(sync_test::WaitFor([&] { return node.sync.GetPeerStats().size() == sources.size(); }));
    // Each answers the request it got on joining: three full batches ending at the same header,
    // all handled whole before the first block arrives. (A batch handled after it meets a chain
    // within a batch of its end: the one that brought the headers would be followed up at once,
    // from the tip, and the peers' batches would end at different heights.)
    for (const auto& server : servers) server->Start();
    ASSERT_TRUE(sync_test::WaitFor([&] {
        const std::vector<BlockSyncManager::PeerSyncStats> stats = node.sync.GetPeerStats();
        const auto handled = [](const std::unique_ptr<FollowUpServer>& server) { return server->FirstBatchHandled(); };
        return std::all_of(servers.begin(), servers.end(), handled) &&
               std::all_of(stats.begin(), stats.end(), [&](const BlockSyncManager::PeerSyncStats& peer) {
                   return BlockSyncTestAccess::ShowedBlock(node.sync, peer.id, chain[kFollowUpBatch - 1].GetHash());
               });
    }));
    blocks_open.store(true);

    const bool reached = sync_test::WaitForHeight(node, kLength, brivane::test::Scaled(240'000ms));
    std::string asked_headers;
    for (const auto& server : servers) asked_headers += "; from" + server->LocatorHeights();
    ASSERT_TRUE(reached) << "height " << node.chain.GetHeight() << ", best header "
                         << node.sync.GetStats().best_header_height << asked_headers;
    for (const auto& server : servers) server->Stop();

    const primitives::Hash256 first_batch_end = chain[kFollowUpBatch - 1].GetHash();
    std::size_t serving_past_first_batch = 0;
    std::string asked_blocks;
    for (std::size_t i = 0; i < servers.size(); ++i) {
        // Each peer showed the chain past the first batch, drawn by one request at most.
        EXPECT_EQ(servers[i]->HighestHeaderSent(), kLength) << sources[i] << asked_headers;
        const std::vector<primitives::Hash256> tips = servers[i]->LocatorTips();
        EXPECT_LE(std::count(tips.begin(), tips.end(), first_batch_end), 1) << sources[i] << asked_headers;
        const std::size_t asked = servers[i]->AskedAmong(kFollowUpBatch, kLength);
        serving_past_first_batch += asked > 0 ? 1 : 0;
        asked_blocks += "; " + sources[i] + ": " + std::to_string(asked);
        // The duplicate batches were solicited and cost nothing against the cap: no score.
        EXPECT_EQ(net::PeerManagerTestAccess::Score(node.peers, sources[i]).value_or(0), 0) << sources[i];
    }
    // Every peer was asked for blocks past the first batch.
    EXPECT_EQ(serving_past_first_batch, servers.size()) << "blocks past the first batch asked" << asked_blocks;
}

}  // namespace
}  // namespace brivane::node
