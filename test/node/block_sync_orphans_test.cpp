// Blocks whose parent is unknown: delivered ahead of their parent they wait in the orphan cache
// and connect, parents first, once the parent arrives; the cache keeps to its count and byte
// bounds by dropping the oldest, and a block cached twice keeps one entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "node/block_sync_test_util.h"
#include "test_util/manual_clock.h"
#include "primitives/block_serialize.h"

namespace brivane::node {
namespace {

using sync_test::BlockMessage;
using sync_test::FakePeer;
using sync_test::SyncNode;

using sync_test::HeaderOf;

primitives::CBlock Child(const primitives::CBlock& parent, uint32_t height, uint64_t tag) {
    return test::BlockOn(parent.GetHash(), parent.time, height, tag);
}

// What the block-connected handler saw, in call order.
class ConnectedLog {
public:
    void Install(BlockSyncManager& sync) {
        sync.SetBlockConnectedHandler([this](const primitives::CBlock& block, uint32_t height) {
            std::lock_guard lock(mutex_);
            calls_.emplace_back(block.GetHash(), height);
        });
    }
    std::vector<std::pair<primitives::Hash256, uint32_t>> Calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<primitives::Hash256, uint32_t>> calls_;
};

TEST(BlockSyncOrphans, ChildrenDeliveredBeforeTheirParentConnectInOrderWhenItArrives) {
    ConnectedLog connected;  // outlives the node, whose handler reaches it
    test::ManualClock clock;
    SyncNode node(clock);
    connected.Install(node.sync);
    const primitives::CBlock genesis = node.Tip();
    // parent <- one <- two <- three, and a side branch `side` beside `two`.
    const primitives::CBlock parent = Child(genesis, 1, 1);
    const primitives::CBlock one = Child(parent, 2, 1);
    const primitives::CBlock two = Child(one, 3, 1);
    const primitives::CBlock three = Child(two, 4, 1);
    const primitives::CBlock side = Child(one, 3, 2);

    FakePeer peer(node);
    ASSERT_TRUE(peer.Next(net::MessageType::GetHeaders).has_value());
    const uint64_t id = node.OnlyPeerId();
    // Block download asks for a block only once its parent is indexed, so the requests for the
    // descendants are recorded here directly; their answers come in deepest first.
    const std::vector<const primitives::CBlock*> early{&three, &two, &side, &one};
    testing::internal::CaptureStderr();
    for (const primitives::CBlock* block : early) {
        BlockSyncTestAccess::MarkRequested(node.sync, block->GetHash(), id);
        peer.Send(BlockMessage(*block));
    }
    (void)peer.CollectBeforePong(net::MessageType::GetData);
    const std::string log = testing::internal::GetCapturedStderr();
    for (const primitives::CBlock* block : early) {
        EXPECT_NE(log.find("[sync] received out-of-order block " + test::HexOf(*block) +
                           " (missing parent); caching as orphan\n"),
                  std::string::npos)
            << log;
    }
    EXPECT_EQ(BlockSyncTestAccess::Orphans(node.sync).cached.size(), 4U);
    EXPECT_EQ(node.sync.GetStats().pending_blocks, 4U);
    EXPECT_EQ(node.chain.GetHeight(), 0U);

    // The parent is announced and requested the ordinary way; delivering it connects the lot.
    peer.Send(net::MakeHeadersMessage({HeaderOf(parent)}));
    const std::optional<net::Message> request = peer.Next(net::MessageType::GetData);
    ASSERT_TRUE(request.has_value());
    ASSERT_EQ(sync_test::ItemsOf(*request).size(), 1U);
    EXPECT_EQ(sync_test::ItemsOf(*request)[0].hash, parent.GetHash());
    peer.Send(BlockMessage(parent));
    ASSERT_TRUE(sync_test::WaitFor([&] { return node.chain.GetHeight() == 4; }));
    ASSERT_TRUE(sync_test::WaitFor([&] { return node.sync.GetStats().blocks_connected == 5; }));

    EXPECT_EQ(node.chain.GetTip()->hash_hex, test::HexOf(three));
    const BlockSyncManager::SyncStats stats = node.sync.GetStats();
    EXPECT_EQ(stats.pending_blocks, 0U);
    EXPECT_EQ(stats.best_header_height, 4U);
    const BlockSyncTestAccess::OrphanCache cache = BlockSyncTestAccess::Orphans(node.sync);
    EXPECT_TRUE(cache.cached.empty());
    EXPECT_EQ(cache.bytes, 0U);
    EXPECT_EQ(cache.parent_entries, 0U);

    // Every block of the final chain reached the handler once, at its height, parents first.
    // Which of `two` and `side` is tried first is open: `side` may lead for a moment, and is then
    // reported at its height too.
    const std::vector<std::pair<primitives::Hash256, uint32_t>> calls = connected.Calls();
    std::size_t last = 0;
    const std::vector<std::pair<const primitives::CBlock*, uint32_t>> chain{
        {&parent, 1}, {&one, 2}, {&two, 3}, {&three, 4}};
    for (const auto& [block, height] : chain) {
        const auto at = std::find(calls.begin(), calls.end(), std::make_pair(block->GetHash(), height));
        ASSERT_NE(at, calls.end()) << "height " << height;
        EXPECT_EQ(std::count(calls.begin(), calls.end(), *at), 1) << "height " << height;
        const std::size_t position = static_cast<std::size_t>(at - calls.begin());
        if (height > 1) {
            EXPECT_GT(position, last) << "height " << height;
        }
        last = position;
    }
    for (const auto& [hash, height] : calls) {
        if (hash == side.GetHash()) {
            EXPECT_EQ(height, 3U);
        }
    }
    EXPECT_LE(calls.size(), chain.size() + 1);
    EXPECT_EQ(node.Score(), 0);
}

// Blocks for the cache alone: never validated, told apart by `id`, naming parent `parent`.
primitives::CBlock CacheBlock(uint32_t id, uint32_t parent) {
    primitives::CBlock block;
    block.version = 1;
    block.prev_block_hash[0] = static_cast<uint8_t>(parent);
    block.prev_block_hash[1] = static_cast<uint8_t>(parent >> 8);
    block.prev_block_hash[31] = 0x77;
    block.nonce = id;
    return block;
}

TEST(BlockSyncOrphans, TheCacheKeepsItsBoundsByDroppingTheOldest) {
    constexpr uint64_t kMiB = 1'048'576;
    struct Step {
        enum Kind { kAdd, kTakeChildrenOf } kind;
        uint32_t id = 0;  // the block added, or the parent whose children are taken
        uint32_t parent = 0;
        uint64_t size = 0;
    };
    const auto add = [](uint32_t id, uint64_t size, uint32_t parent = 0) {
        return Step{Step::kAdd, id, parent, size};
    };
    const auto take = [](uint32_t parent) { return Step{Step::kTakeChildrenOf, parent, 0, 0}; };
    // `count` blocks from `first` on, each of `size` bytes with its own parent.
    const auto many = [&](uint32_t first, uint32_t count, uint64_t size) {
        std::vector<Step> steps;
        for (uint32_t id = first; id < first + count; ++id) steps.push_back(add(id, size, id));
        return steps;
    };
    const auto ids = [](uint32_t first, uint32_t last) {
        std::set<uint32_t> set;
        for (uint32_t id = first; id <= last; ++id) set.insert(id);
        return set;
    };
    const auto join = [](std::vector<Step> a, const std::vector<Step>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };

    const struct {
        const char* name;
        std::vector<Step> steps;
        std::set<uint32_t> kept;
        uint64_t bytes;
    } cases[] = {
        {"the 257th evicts the first", many(1, 257, 1000), ids(2, 257), 256 * 1000},
        {"bytes past 32 MiB evict the oldest until they fit",
         {add(1, 12 * kMiB), add(2, 12 * kMiB), add(3, 2 * kMiB), add(4, 20 * kMiB)}, {3, 4}, 22 * kMiB},
        {"exactly 32 MiB is kept", {add(1, 16 * kMiB), add(2, 16 * kMiB)}, {1, 2}, 32 * kMiB},
        // Cached again with another size: one entry, the new size, and its age unchanged.
        {"a duplicate replaces its entry", join({add(1, 100), add(2, 200), add(1, 300)}, many(3, 255, 1)),
         ids(2, 257), 200 + 255},
        // An orphan that its parent took is passed over when its turn to be evicted comes.
        {"a taken orphan is skipped", join({add(1, 5, 900), add(2, 5), take(900)}, many(3, 256, 1)), ids(3, 258),
         256},
        {"children of one parent leave together", {add(1, 7, 5), add(2, 8, 5), add(3, 9, 6), take(5)}, {3}, 9},
    };
    for (const auto& c : cases) {
        test::ManualClock clock;
        SyncNode node(clock);
        for (const Step& step : c.steps) {
            if (step.kind == Step::kAdd) {
                BlockSyncTestAccess::AddOrphan(node.sync, CacheBlock(step.id, step.parent), step.size);
            } else {
                BlockSyncTestAccess::TakeOrphans(node.sync, CacheBlock(0, step.id).prev_block_hash);
            }
        }
        std::set<primitives::Hash256> expected;
        for (uint32_t id : c.kept) {
            bool found = false;
            for (const Step& step : c.steps) {
                if (step.kind == Step::kAdd && step.id == id) {
                    expected.insert(CacheBlock(id, step.parent).GetHash());
                    found = true;
                    break;
                }
            }
            ASSERT_TRUE(found) << c.name;
        }
        const BlockSyncTestAccess::OrphanCache cache = BlockSyncTestAccess::Orphans(node.sync);
        EXPECT_EQ(cache.cached, expected) << c.name;
        EXPECT_EQ(cache.bytes, c.bytes) << c.name;
        EXPECT_EQ(node.sync.GetStats().pending_blocks, c.kept.size()) << c.name;
    }
}

// Orphans that their parents take leave their hashes in the eviction order; the order is swept
// once it grows past 2,048 hashes, so a peer feeding orphan after orphan cannot grow it without
// bound, and eviction still drops the oldest cached one afterwards.
TEST(BlockSyncOrphans, TheEvictionOrderIsSweptOfOrphansThatLeft) {
    test::ManualClock clock;
    SyncNode node(clock);
    for (uint32_t id = 1; id <= 5000; ++id) {
        BlockSyncTestAccess::AddOrphan(node.sync, CacheBlock(id, 1), 1);
        ASSERT_EQ(BlockSyncTestAccess::TakeOrphans(node.sync, CacheBlock(0, 1).prev_block_hash), 1U);
        ASSERT_LE(BlockSyncTestAccess::Orphans(node.sync).order_size, BlockSyncManager::kOrphanOrderCompactAt + 1);
    }
    for (uint32_t id = 10'001; id <= 10'257; ++id) BlockSyncTestAccess::AddOrphan(node.sync, CacheBlock(id, 2), 1);
    const BlockSyncTestAccess::OrphanCache cache = BlockSyncTestAccess::Orphans(node.sync);
    EXPECT_EQ(cache.cached.size(), BlockSyncManager::kMaxOrphans);
    EXPECT_FALSE(cache.cached.contains(CacheBlock(10'001, 2).GetHash()));
    EXPECT_TRUE(cache.cached.contains(CacheBlock(10'002, 2).GetHash()));
}

// A block the chain already holds is not cached, and nothing is cached while the manager is
// stopped.
TEST(BlockSyncOrphans, KnownBlocksAndAStoppedManagerCacheNothing) {
    test::ManualClock clock;
    SyncNode node(clock);
    BlockSyncTestAccess::AddOrphan(node.sync, node.Tip(), 100);
    EXPECT_TRUE(BlockSyncTestAccess::Orphans(node.sync).cached.empty());
    node.sync.Stop();
    BlockSyncTestAccess::AddOrphan(node.sync, CacheBlock(1, 1), 100);
    EXPECT_TRUE(BlockSyncTestAccess::Orphans(node.sync).cached.empty());
}

}  // namespace
}  // namespace brivane::node
