// The download's working set: while the chain worker lags (held here), the blocks asked for
// ahead of their parent and the blocks delivered but not yet connected stay within
// kMaxAheadWorkingSet, however many peers offer however long a chain; once the worker goes on,
// the rest is asked for as room returns and the whole chain connects.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "node/block_sync_test_util.h"
#include "node/chain_worker_gate.h"

namespace brivane::node {
namespace {

using namespace std::chrono_literals;
using sync_test::BlockMessage;
using sync_test::Chain;
using sync_test::ChainWorkerGate;
using sync_test::FakePeer;
using sync_test::ItemsOf;
using sync_test::SyncNode;
using sync_test::WaitForHeight;
using WorkingSetClock = std::chrono::steady_clock;


// Every block any serving peer was asked for, once each.
class WorkingSetAsks {
public:
    void Add(const primitives::Hash256& hash) {
        std::lock_guard lock(mutex_);
        asked_.insert(hash);
    }
    std::size_t Count() {
        std::lock_guard lock(mutex_);
        return asked_.size();
    }

private:
    std::mutex mutex_;
    std::set<primitives::Hash256> asked_;
};

// A peer that has shown the whole chain and answers every GETDATA at once, on a thread of its own,
// until it is destroyed.
class ServingPeer {
public:
    ServingPeer(SyncNode& node, const std::string& source, const std::vector<primitives::CBlock>& chain,
                WorkingSetAsks& asks)
        : peer_(node, source) {
        for (const primitives::CBlock& block : chain) blocks_.emplace(block.GetHash(), block);
        ready_ = peer_.Next(net::MessageType::GetHeaders).has_value();
        if (!ready_) return;
        peer_.Send(net::MakeHeadersMessage(std::vector<primitives::CBlockHeader>(chain.begin(), chain.end())));
        server_ = std::thread([this, &asks] { Serve(asks); });
    }
    ~ServingPeer() {
        stop_.store(true);
        if (server_.joinable()) server_.join();
    }
    ServingPeer(const ServingPeer&) = delete;
    ServingPeer& operator=(const ServingPeer&) = delete;

    bool ready() const { return ready_; }

private:
    void Serve(WorkingSetAsks& asks) {
        while (!stop_.load()) {
            const std::optional<net::Message> message = peer_.Next(net::MessageType::GetData, 50ms);
            if (!message) continue;
            for (const net::InvItem& item : ItemsOf(*message)) {
                asks.Add(item.hash);
                const auto block = blocks_.find(item.hash);
                if (block != blocks_.end()) peer_.Send(BlockMessage(block->second));
            }
        }
    }

    FakePeer peer_;
    std::map<primitives::Hash256, primitives::CBlock> blocks_;
    bool ready_ = false;
    std::atomic<bool> stop_{false};
    std::thread server_;  // declared last: joined before the rest goes
};

// Four peers offer a chain of 200 blocks and answer at once, while the chain worker is held at the
// first block: the node asks for (and holds) no more than the working set beyond that block, not
// the orphan cache's worth (it used to take all 199 ahead, 256 being the cache's bound). Released,
// the worker connects what it holds, more is asked for as room returns, and the chain completes.
TEST(BlockSyncWorkingSet, AHeldChainWorkerBoundsTheBlocksAskedAheadAndCached) {
    constexpr uint32_t kLength = 200;
    static_assert(kLength > BlockDownload::kMaxAheadWorkingSet + BlockDownload::kMaxBlocksInFlight);
    static_assert(kLength < BlockSyncManager::kMaxOrphans);
    ChainWorkerGate gate;  // outlives the node, whose worker may wait in it
    SyncNode node;
    const std::vector<primitives::CBlock> chain = Chain(node.Tip(), kLength);
    BlockSyncTestAccess::SetChainStepHook(
        node.sync, [&gate, first = chain[0].GetHash()](const primitives::Hash256& hash,
                                                       BlockSyncTestAccess::ChainStep step) {
            if (hash == first && step == BlockSyncTestAccess::ChainStep::kSubmitting) gate.Hold();
        });

    WorkingSetAsks asks;
    std::vector<std::unique_ptr<ServingPeer>> peers;
    for (const char* source : {"127.0.1.1", "127.0.2.1", "127.0.3.1", "127.0.4.1"}) {
        peers.push_back(std::make_unique<ServingPeer>(node, source, chain, asks));
        ASSERT_TRUE(peers.back()->ready());
    }
    ASSERT_TRUE(gate.WaitEntered(5s));

    // Watched until nothing more is asked for 1 s: the held block, and the working set.
    std::size_t most_cached = 0;
    std::size_t last_count = 0;
    WorkingSetClock::time_point last_change = WorkingSetClock::now();
    const WorkingSetClock::time_point give_up = last_change + 15s;
    while (WorkingSetClock::now() - last_change < 1s && WorkingSetClock::now() < give_up) {
        most_cached = std::max(most_cached, BlockSyncTestAccess::ArrivalsAndCached(node.sync).second);
        const std::size_t count = asks.Count();
        if (count != last_count) {
            last_count = count;
            last_change = WorkingSetClock::now();
        }
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(node.chain.GetHeight(), 0U);
    EXPECT_LE(most_cached, BlockDownload::kMaxAheadWorkingSet);
    EXPECT_LE(last_count, 1 + BlockDownload::kMaxAheadWorkingSet);
    // Ahead requests are still made, past one set of requests: the worker has work waiting.
    EXPECT_GT(last_count, BlockDownload::kMaxBlocksInFlight);

    gate.Release();
    ASSERT_TRUE(WaitForHeight(node, kLength, sync_test::kOrderingLimit));
    EXPECT_EQ(asks.Count(), kLength);
    EXPECT_TRUE(sync_test::WaitFor([&] { return node.sync.GetStats().pending_blocks == 0; }));
    EXPECT_TRUE(BlockSyncTestAccess::Orphans(node.sync).cached.empty());
}

}  // namespace
}  // namespace brivane::node
