/*
 * Maintains the tree of known blocks and marks one path through it as the active chain. A new
 * entry is linked to its parent and takes its height and accumulated work from it, which is why
 * parents have to be indexed before their children. Accumulated work then decides the best tip,
 * while activation is a separate step that checks a whole path before it changes a flag. The raw
 * pointers between entries stay valid because the map owns each entry through its own heap
 * allocation.
 */
#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>
#include <utility>

#include "consensus/pow.h"
#include "node/chain_state.h"
#include "node/chain_state_common.h"
#include "util/hex.h"

namespace brivane::node {
namespace {

constexpr std::size_t kMedianTimeSpan = 11;

}  // namespace

using chain_detail::SetError;

// Example: a target of 2^255 - 1 gives (2^256 - 1) / 2^255, rounded down to 1. A smaller target
// gives a larger quotient, so harder blocks weigh more.
consensus::UInt256 ChainState::WorkFromBits(uint32_t bits) {
    const consensus::Target target_bytes = consensus::CompactToTarget(bits);
    const consensus::UInt256 target = consensus::UInt256::FromBigEndian(target_bytes);
    // target + 1 would wrap for the all-ones target; both it and zero count as no work.
    if (target.IsZero() || target == consensus::UInt256::Max()) return consensus::UInt256();
    return consensus::UInt256::Max() / (target + consensus::UInt256(1));
}

uint64_t ChainState::MedianTimePast(std::span<const BlockIndex* const> chain, uint64_t n) {
    if (n == 0 || chain.empty()) return 0;
    const std::size_t m = static_cast<std::size_t>(std::min<uint64_t>(n, chain.size()));
    // For n = 20 on a long enough chain this starts at entry 9 and takes entries 9 to 19, eleven
    // in all.
    const std::size_t first = m > kMedianTimeSpan ? m - kMedianTimeSpan : 0;
    std::vector<uint64_t> times;
    times.reserve(m - first);
    for (std::size_t i = first; i < m; ++i) times.push_back(chain[i]->header.time);
    std::sort(times.begin(), times.end());
    // An even number of times yields the upper of the two middle ones: 10, 12, 11, 15 sort to 10,
    // 11, 12, 15 and element 2 is 12.
    return times[times.size() / 2];
}

void ChainState::BuildChainTo(const BlockIndex* entry, std::vector<const BlockIndex*>* out) {
    out->clear();
    // Walking `prev` meets the newest block first, hence the reversal that puts the root at
    // element 0.
    for (const BlockIndex* e = entry; e != nullptr; e = e->prev) out->push_back(e);
    std::reverse(out->begin(), out->end());
}

const BlockIndex* ChainState::AddBlockIndexLocked(const primitives::CBlock& block, std::optional<uint64_t> disk_pos,
                                                  std::string* error, bool allow_existing) {
    const primitives::Hash256 hash = block.GetHash();
    std::string hex = util::HexEncode(hash.span());

    if (const auto existing = block_index.find(hex); existing != block_index.end()) {
        if (!allow_existing) {
            SetError(error, "duplicate block");
            return nullptr;
        }
        // A block stored twice keeps the position of its first record.
        BlockIndex* entry = existing->second.get();
        if (disk_pos && !entry->disk_pos) entry->disk_pos = disk_pos;
        return entry;
    }

    const BlockIndex* parent = nullptr;
    if (!block.prev_block_hash.IsNull()) {
        const auto found = block_index.find(util::HexEncode(block.prev_block_hash.span()));
        if (found == block_index.end()) {
            SetError(error, "unknown parent");
            return nullptr;
        }
        parent = found->second.get();
    }

    auto entry = std::make_unique<BlockIndex>();
    entry->header = static_cast<const primitives::CBlockHeader&>(block);
    entry->hash = hash;
    entry->hash_hex = hex;
    entry->prev = parent;
    entry->height = parent != nullptr ? parent->height + 1 : 0;
    // Work is a running total from the root, so two branches can be compared by their last entries
    // alone.
    entry->chain_work = (parent != nullptr ? parent->chain_work : consensus::UInt256()) + WorkFromBits(block.bits);
    entry->disk_pos = disk_pos;
    // Taken before the move below empties `entry`; the object itself does not move, so the pointer
    // stays good when the map rehashes.
    const BlockIndex* result = entry.get();
    block_index.emplace(std::move(hex), std::move(entry));
    return result;
}

void ChainState::SelectBestTipLocked() {
    best_tip = nullptr;
    best_work = consensus::UInt256();
    for (const auto& [hex, entry] : block_index) {
        // Among entries of equal work the winner depends on the map's iteration order, not on
        // height or arrival.
        if (best_tip == nullptr || entry->chain_work > best_tip->chain_work) best_tip = entry.get();
    }
    if (best_tip != nullptr) best_work = best_tip->chain_work;
}

void ChainState::ClearActiveFlagsLocked() {
    for (auto& [hex, entry] : block_index) entry->in_active_chain = false;
}

bool ChainState::SetActiveChainLocked(std::vector<const BlockIndex*> chain) {
    // The whole path is checked before any flag is touched, so a refusal leaves the old active
    // chain intact. An empty path passes and deactivates everything.
    for (std::size_t i = 0; i < chain.size(); ++i) {
        const BlockIndex* entry = chain[i];
        const BlockIndex* expected_prev = i == 0 ? nullptr : chain[i - 1];
        if (entry == nullptr || entry->height != i || entry->prev != expected_prev) return false;
    }
    ClearActiveFlagsLocked();
    for (const BlockIndex* entry : chain) MutableEntry(entry)->in_active_chain = true;
    active_chain = std::move(chain);
    return true;
}

bool ChainState::EraseBlockIndexLocked(const BlockIndex* entry) {
    if (entry == nullptr || entry->in_active_chain) return false;
    // The entry is read here, so the pointer must still be live. Comparing addresses as well as
    // hashes makes sure that what is erased is this very object.
    const auto it = block_index.find(entry->hash_hex);
    if (it == block_index.end() || it->second.get() != entry) return false;
    // A child would be left pointing at freed memory.
    for (const auto& [hex, other] : block_index) {
        if (other->prev == entry) return false;
    }
    // Must precede the erase, which frees the entry and would leave best_tip dangling.
    if (best_tip == entry) {
        best_tip = nullptr;
        best_work = consensus::UInt256();
    }
    block_index.erase(it);
    return true;
}

std::vector<ChainTipInfo> ChainState::GetChainTips() const {
    std::shared_lock lock(chain_mutex);
    // An entry that no other entry names as `prev` is a tip, so one pass collects the parents and
    // a second keeps what is left.
    std::unordered_set<const BlockIndex*> parents;
    parents.reserve(block_index.size());
    for (const auto& [hex, entry] : block_index) {
        if (entry->prev != nullptr) parents.insert(entry->prev);
    }

    std::vector<ChainTipInfo> tips;
    for (const auto& [hex, entry] : block_index) {
        if (parents.contains(entry.get())) continue;
        ChainTipInfo tip;
        tip.hash = entry->hash_hex;
        tip.height = entry->height;
        tip.in_active_chain = entry->in_active_chain;
        tip.is_best_tip = entry.get() == best_tip;
        if (!entry->in_active_chain) {
            const BlockIndex* e = entry.get();
            // Counts the tip itself and its ancestors down to, but not including, the first active
            // one. A tip at height 7 on a branch that leaves the active chain at height 5 adds
            // two, for heights 7 and 6.
            do {
                ++tip.branch_length;
                e = e->prev;
            } while (e != nullptr && !e->in_active_chain);
        }
        tips.push_back(std::move(tip));
    }
    std::sort(tips.begin(), tips.end(), [](const ChainTipInfo& a, const ChainTipInfo& b) {
        if (a.height != b.height) return a.height > b.height;
        return a.hash < b.hash;
    });
    return tips;
}

}  // namespace brivane::node
