#ifndef BRIVANE_NODE_BLOCK_INDEX_H
#define BRIVANE_NODE_BLOCK_INDEX_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "consensus/uint256.h"
#include "primitives/block.h"
#include "primitives/hash256.h"

namespace brivane::node {

// One block known to the chain state. Created only by the chain state, owned by its index and
// never copied or freed while a query could have handed it out, so a pointer to it stays valid
// until the chain state is destroyed.
//
// `header`, `hash`, `hash_hex`, `height`, `chain_work` and `prev` never change after creation
// and may be read through a pointer without the lock. `in_active_chain` and `disk_pos` change
// under the chain lock held exclusively and may only be read under the chain lock; callers
// outside the chain state read them through a query (for example FindBlockIndexInfo).
struct BlockIndex {
    BlockIndex() = default;
    BlockIndex(const BlockIndex&) = delete;
    BlockIndex& operator=(const BlockIndex&) = delete;

    primitives::CBlockHeader header;
    primitives::Hash256 hash;
    std::string hash_hex;  // lower-case hex of `hash` in array order; the index key
    uint64_t height = 0;   // 0 for an entry without parent, else parent's height + 1
    // Parent's chain work (0 without parent) plus this block's own work, modulo 2^256.
    consensus::UInt256 chain_work;
    const BlockIndex* prev = nullptr;  // null for a root
    bool in_active_chain = false;      // true exactly for the entries of the active chain
    // Offset of the block's record in blocks.dat; absent while the block lives only in the
    // chain state's block cache.
    std::optional<uint64_t> disk_pos;
};

// A copy of an entry's fields taken under the chain lock, for callers that must not read an
// entry after the lock is given up.
struct BlockIndexInfo {
    primitives::Hash256 hash;
    std::string hash_hex;
    uint64_t height = 0;
    primitives::CBlockHeader header;
    consensus::UInt256 chain_work;
    bool in_active_chain = false;
};

// One leaf of the block index (GetChainTips).
struct ChainTipInfo {
    std::string hash;  // the entry's hash_hex
    uint64_t height = 0;
    bool in_active_chain = false;
    bool is_best_tip = false;
    // 0 on the active chain; otherwise the steps back to the first active ancestor, or to the
    // end of the ancestry when there is none (at least 1).
    uint64_t branch_length = 0;
};

// Counters of unusual chain events, copied out by GetTelemetry.
struct ChainTelemetry {
    uint64_t orphan_blocks = 0;    // blocks refused with "unknown parent"
    uint64_t reorg_events = 0;     // reorganisations that disconnected at least one active block
    uint64_t max_reorg_depth = 0;  // most active blocks one reorganisation disconnected
    uint64_t utxo_snapshot_failures = 0;
    bool utxo_snapshot_dirty = false;  // the last snapshot write left the files behind the chain
    uint64_t pubkeys_snapshot_failures = 0;
    bool pubkeys_snapshot_dirty = false;
};

// What the header of the next block depends on, read from the active chain in one hold of the
// chain lock (block templates).
struct TemplateChainView {
    uint64_t block_count = 0;  // blocks in the active chain: the next block's height
    std::optional<BlockIndexInfo> tip;
    // Header times of the last up to 11 active blocks, the tip's first.
    std::vector<uint64_t> recent_times;
    // When the next height is a positive multiple of the retarget interval: the header times of
    // the first (next height - interval) and last (next height - 1) blocks of the window.
    std::optional<uint64_t> retarget_first_time;
    std::optional<uint64_t> retarget_last_time;
};

}  // namespace brivane::node

#endif  // BRIVANE_NODE_BLOCK_INDEX_H
