// The download's remembered sets stay within their bounds however much is noted: the parents
// that left from under blocks asked above them, and each peer's blocks it lacks or was overdue
// with. Each starts afresh at its bound rather than grow, and keeps what was noted last.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "node/block_sync_test_util.h"
#include "test_util/manual_clock.h"

namespace brivane::node {
namespace {

primitives::Hash256 BoundsHash(uint32_t n) {
    primitives::Hash256 hash;
    hash.bytes[0] = 0xb0;
    for (std::size_t i = 0; i < 4; ++i) hash.bytes[i + 1] = static_cast<uint8_t>(n >> (8 * i));
    return hash;
}

TEST(BlockDownloadBounds, GoneParentsStayWithinTheirBound) {
    test::ManualClock clock;
    sync_test::SyncNode node(clock);
    // Each request's parent is neither indexed, stored, in flight nor cached: it is released at
    // once and its parent remembered as gone.
    for (uint32_t i = 0; i < 2 * BlockDownload::kMaxGoneParents + 1; ++i) {
        const primitives::Hash256 parent = BoundsHash(2 * i + 1);
        BlockSyncTestAccess::RequestAboveAndRelease(node.sync, BoundsHash(2 * i), 7, parent);
        for (const auto& [table, size] : BlockSyncTestAccess::SessionTableSizes(node.sync)) {
            if (table == "blocks in flight") {
                ASSERT_EQ(size, 0U) << i;
            }
        }
        const std::vector<primitives::Hash256> gone = BlockSyncTestAccess::GoneParents(node.sync);
        ASSERT_LE(gone.size(), BlockDownload::kMaxGoneParents) << i;
        ASSERT_NE(std::find(gone.begin(), gone.end(), parent), gone.end()) << i;
    }
}

TEST(BlockDownloadBounds, APeersLackedAndOverdueBlocksStayWithinTheirBounds) {
    struct Case {
        const char* name;
        void (*note)(DownloadPeerState&, const primitives::Hash256&);
        const std::unordered_set<primitives::Hash256, primitives::Hash256Hasher>& (*set)(const DownloadPeerState&);
        std::size_t bound;
    };
    const Case cases[] = {
        {"lacks", &BlockSyncTestAccess::NoteLacks, [](const DownloadPeerState& s) -> const auto& { return s.lacks; },
         BlockDownload::kMaxLackedBlocks},
        {"overdue", &BlockSyncTestAccess::NoteOverdue,
         [](const DownloadPeerState& s) -> const auto& { return s.overdue; }, BlockDownload::kMaxOverdue},
    };
    for (const Case& c : cases) {
        DownloadPeerState state;
        for (uint32_t i = 0; i < 2 * c.bound + 1; ++i) {
            c.note(state, BoundsHash(i));
            ASSERT_LE(c.set(state).size(), c.bound) << c.name << " " << i;
            ASSERT_TRUE(c.set(state).contains(BoundsHash(i))) << c.name << " " << i;
        }
    }
}

}  // namespace
}  // namespace brivane::node
