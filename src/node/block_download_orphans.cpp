// Block download: the orphan cache, blocks received before their parent (most of them asked for
// ahead of it) and delivered blocks the chain worker has not looked at yet, bounded together by
// count and bytes.

#include <algorithm>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "node/block_download.h"
#include "util/hex.h"

namespace brivane::node {

namespace {

std::string HexOf(const primitives::Hash256& hash) { return util::HexEncode(hash.span()); }

}  // namespace

void BlockDownload::AddOrphan(const primitives::Hash256& hash, primitives::CBlock&& block, uint64_t size) {
    if (!context.running.load() || context.chain.FindBlockIndex(HexOf(hash)) != nullptr) return;
    const primitives::Hash256 parent = block.prev_block_hash;
    const auto existing = orphan_blocks.find(hash);
    if (existing != orphan_blocks.end()) {
        OrphanBlock& entry = existing->second;
        orphan_bytes -= std::min(orphan_bytes, entry.size);
        const primitives::Hash256 old_parent = entry.parent;
        entry.block = std::move(block);
        entry.parent = parent;
        entry.size = size;
        orphan_bytes += size;
        if (old_parent != parent) {
            const auto set = orphans_by_parent.find(old_parent);
            if (set != orphans_by_parent.end()) {
                set->second.erase(hash);
                if (set->second.empty()) orphans_by_parent.erase(set);
            }
        }
        orphans_by_parent[parent].insert(hash);
    } else {
        orphan_bytes += size;
        orphan_blocks.emplace(hash, OrphanBlock{std::move(block), parent, size});
        orphans_by_parent[parent].insert(hash);
        orphan_order.push_back(hash);
        CompactOrphanOrder();
    }
    EvictOrphans();
}

std::vector<primitives::CBlock> BlockDownload::TakeOrphansByParent(const primitives::Hash256& parent) {
    std::vector<primitives::CBlock> result;
    const auto set = orphans_by_parent.find(parent);
    if (set == orphans_by_parent.end()) return result;
    const std::vector<primitives::Hash256> hashes(set->second.begin(), set->second.end());
    orphans_by_parent.erase(set);
    for (const primitives::Hash256& hash : hashes) {
        const auto it = orphan_blocks.find(hash);
        if (it == orphan_blocks.end()) continue;
        orphan_bytes -= std::min(orphan_bytes, it->second.size);
        result.push_back(std::move(it->second.block));
        orphan_blocks.erase(it);
    }
    return result;
}

bool BlockDownload::AddArrivalLocked(const primitives::Hash256& hash, primitives::CBlock&& block, uint64_t size) {
    // A second copy of a block cached already changes nothing: the first is decided on.
    if (!context.running.load() || orphan_blocks.contains(hash)) return false;
    const primitives::Hash256 parent = block.prev_block_hash;
    orphan_bytes += size;
    orphan_blocks.emplace(hash, OrphanBlock{std::move(block), parent, size});
    orphan_order.push_back(hash);
    CompactOrphanOrder();
    EvictOrphans();
    return orphan_blocks.contains(hash);
}

std::optional<primitives::Hash256> BlockDownload::ArrivalParentLocked(const primitives::Hash256& hash) const {
    const auto it = orphan_blocks.find(hash);
    if (it == orphan_blocks.end()) return std::nullopt;
    const auto waiting = orphans_by_parent.find(it->second.parent);
    if (waiting != orphans_by_parent.end() && waiting->second.contains(hash)) return std::nullopt;
    return it->second.parent;
}

std::optional<BlockDownload::OrphanBlock> BlockDownload::TakeArrivalLocked(const primitives::Hash256& hash) {
    if (!ArrivalParentLocked(hash)) return std::nullopt;
    const auto it = orphan_blocks.find(hash);
    orphan_bytes -= std::min(orphan_bytes, it->second.size);
    OrphanBlock taken = std::move(it->second);
    orphan_blocks.erase(it);
    return taken;
}

void BlockDownload::WaitForParentLocked(const primitives::Hash256& hash) {
    if (const std::optional<primitives::Hash256> parent = ArrivalParentLocked(hash)) {
        orphans_by_parent[*parent].insert(hash);
    }
}

std::vector<primitives::Hash256> BlockDownload::ReleaseWaitersOfIndexedLocked() {
    std::vector<primitives::Hash256> released;
    for (auto it = orphans_by_parent.begin(); it != orphans_by_parent.end();) {
        if (context.chain.FindBlockIndex(HexOf(it->first)) == nullptr) {
            ++it;
            continue;
        }
        released.insert(released.end(), it->second.begin(), it->second.end());
        it = orphans_by_parent.erase(it);
    }
    return released;
}

void BlockDownload::EvictOrphans() {
    // The download keeps within these bounds by itself (AheadRoomLocked counts the arrivals too),
    // so an eviction comes from a block larger than budgeted, a late copy beside the requests, or
    // blocks whose parent was indexed when they were asked for arriving while the chain worker
    // lags. A block evicted
    // whose header is still stored is still wanted: it goes back to the queue and is asked for
    // again once there is room, rather than being lost until the next rebuild of the queue.
    while (orphan_blocks.size() > kMaxOrphans || orphan_bytes > kMaxOrphanBytes) {
        if (orphan_order.empty()) return;
        const primitives::Hash256 hash = orphan_order.front();
        orphan_order.pop_front();
        const auto it = orphan_blocks.find(hash);
        if (it == orphan_blocks.end()) continue;
        orphan_bytes -= std::min(orphan_bytes, it->second.size);
        const primitives::Hash256 parent = it->second.parent;
        orphan_blocks.erase(it);
        const auto set = orphans_by_parent.find(parent);
        if (set != orphans_by_parent.end()) {
            set->second.erase(hash);
            if (set->second.empty()) orphans_by_parent.erase(set);
        }
        RequeueIfStoredLocked(hash);
    }
}

void BlockDownload::CompactOrphanOrder() {
    if (orphan_order.size() <= kOrphanOrderCompactAt) return;
    std::deque<primitives::Hash256> kept;
    for (const primitives::Hash256& hash : orphan_order) {
        if (orphan_blocks.find(hash) != orphan_blocks.end()) kept.push_back(hash);
    }
    orphan_order = std::move(kept);
}

}  // namespace brivane::node
