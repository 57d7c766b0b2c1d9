#ifndef BRIVANE_NODE_CHAIN_STATE_H
#define BRIVANE_NODE_CHAIN_STATE_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "consensus/coins.h"
#include "consensus/uint256.h"
#include "node/block_index.h"
#include "primitives/block.h"
#include "primitives/transaction.h"

namespace brivane::node {

class BlockUndo;

// The node's single owner of chain data: every known block (the block index), the active chain
// from genesis to the active tip, the best tip, the coin and revealed-key sets after the active
// tip, a cache for blocks not written to blocks.dat, and telemetry counters. One readers-writer
// lock guards all of it.
//
// Every public query takes the lock shared and releases it before returning. A member whose name
// ends in "Locked" expects its caller to hold the lock (exclusively when it changes anything) and
// never takes it itself; no member calls out of the chain state while the lock is held.
//
// Invariants once loaded:
//  - every entry's `prev` is null or an entry of `block_index`;
//  - `active_chain` is the path from a root to the active tip, element i at height i, and
//    exactly its entries have `in_active_chain` set;
//  - `utxo_set` and `revealed_pubkeys` are the state after applying `active_chain` in order;
//  - `block_cache` holds at most kMaxCachedBlocks blocks;
//  - an entry without `disk_pos` has its block only in `block_cache`, if anywhere.
class ChainState {
public:
    // Writes utxo.dat; storage::SaveUTXOSnapshot unless a test replaces it.
    using UTXOSnapshotWriter = bool (*)(const consensus::UTXOSet& set, const std::string& path);

    static constexpr std::size_t kMaxCachedBlocks = 1024;

    // Starts empty and touches no file. The revealed-key snapshot lives at the UTXO path with
    // ".pubkeys" appended.
    ChainState(std::string blocks_path, std::string utxo_path);
    ~ChainState();
    ChainState(const ChainState&) = delete;
    ChainState& operator=(const ChainState&) = delete;
    ChainState(ChainState&&) = delete;
    ChainState& operator=(ChainState&&) = delete;

    // Replaces the UTXO snapshot writer; null restores storage::SaveUTXOSnapshot. Exclusive lock.
    void SetUTXOSnapshotWriter(UTXOSnapshotWriter writer);

    // ---- Loading and block processing (exclusive lock for the whole call) ----

    // Indexes blocks.dat (writing the network's genesis block when there is no store yet),
    // selects the best tip, then adopts the coin and revealed-key snapshots when their meta
    // files name that tip, or rebuilds both sets by replaying the chain from genesis. Texts:
    // "failed to read block store", "block store does not contain the expected genesis block
    // for this network", "failed to write genesis block", "no best tip available", and
    // "block N invalid: ..." from a replay. A damaged block store gives "failed to read block
    // store: " and the store's text, which names the offset of the damage; the file is then
    // left unchanged. Snapshot write failures only warn.
    bool Initialize(std::string* error);

    // Submits one block. True with *connected true: the block is the new active tip (extension
    // or reorganisation). True with *connected false: indexed and cached as a side-branch block
    // that does not carry more work than the best tip. False: rejected with "duplicate block",
    // "unknown parent" (counted as an orphan), "validation failed: ...", "failed to append
    // block", "failed to load reorg blocks: ...", "failed to append reorg blocks" or "failed to
    // track reorg block disk position"; the chain is then as before, apart from the telemetry.
    bool ProcessBlock(const primitives::CBlock& block, std::string* error, bool* connected = nullptr);

    // What a caller is told of each block that joined the active chain: the block and its height.
    using NewlyActiveReport = std::function<void(const primitives::CBlock& block, uint32_t height)>;

    // The one step through which every block the node is handed (submitted over RPC, mined, or
    // received from a peer) is processed: ProcessBlock, then, when the tip changed, `report` for
    // every block that joined the active chain, from the fork point up in height order, each with
    // its own height (a reorganisation reports the stored blocks of the new branch too). Callers
    // are serialised by report_mutex, so every newly active block is reported exactly once and in
    // order whoever submitted it. `report` runs with report_mutex held: it must not submit blocks.
    // A block that joined but cannot be read back is skipped with a "[chain] warn: " line.
    bool ProcessBlockAndReport(const primitives::CBlock& block, std::string* error, bool* connected,
                               const NewlyActiveReport& report);

    // Validates a transaction against the coins after the best tip, as if it were in the next
    // block. Shared lock. "no active chain" before loading.
    bool CheckTransactionAtTip(const primitives::CTransaction& tx, std::string* error) const;

    // ---- Queries (shared lock) ----

    // Entries in the active chain: tip height + 1, 0 when empty.
    [[nodiscard]] uint64_t GetBlockCount() const;
    [[nodiscard]] bool IsEmpty() const;
    // Height of the active tip; 0 when the active chain is empty.
    [[nodiscard]] uint64_t GetHeight() const;
    // The active tip, or null.
    [[nodiscard]] const BlockIndex* GetTip() const;
    // The entry whose hash_hex equals `hash_hex` exactly (lower-case), on any branch, or null.
    [[nodiscard]] const BlockIndex* FindBlockIndex(const std::string& hash_hex) const;
    // The active chain's entry at `height`, or null above the tip.
    [[nodiscard]] const BlockIndex* GetBlockIndexAtHeight(uint64_t height) const;
    [[nodiscard]] uint64_t GetUTXOCount() const;
    [[nodiscard]] uint64_t GetRevealedPubkeyCount() const;
    [[nodiscard]] consensus::UTXOSet CopyUTXOSet() const;
    [[nodiscard]] consensus::RevealedPubkeySet CopyRevealedPubkeySet() const;
    // Copies of both sets taken in one hold of the lock, so they show the same tip.
    void CopyCoinAndRevealedSets(consensus::UTXOSet* coins, consensus::RevealedPubkeySet* revealed) const;
    // A copy of the unspent coin. False when `out` is null (without taking the lock) or the
    // outpoint is not unspent.
    bool GetCoin(const primitives::COutPoint& outpoint, consensus::Coin* out) const;
    // False when the outpoint is not unspent; otherwise fills whichever outputs are non-null.
    bool GetCoinInfo(const primitives::COutPoint& outpoint, uint32_t* height, bool* is_coinbase) const;
    [[nodiscard]] ChainTelemetry GetTelemetry() const;
    // One element per index entry without a child, by height descending (equal heights by hash
    // text ascending).
    [[nodiscard]] std::vector<ChainTipInfo> GetChainTips() const;
    // The full block of an entry: from blocks.dat when the entry has a position there, else
    // from the block cache. Texts: "invalid block lookup request", "failed to read block from
    // disk", "block data unavailable".
    bool GetBlock(const BlockIndex* entry, primitives::CBlock* out, std::string* error) const;

    // Copies of entry fields taken in one hold of the lock, for callers that must not read an
    // entry's changing fields after the lock is released.
    [[nodiscard]] std::optional<BlockIndexInfo> GetTipInfo() const;
    [[nodiscard]] std::optional<BlockIndexInfo> GetBlockIndexInfoAtHeight(uint64_t height) const;
    // The entry of any branch; its `in_active_chain` and `height` come from the same hold of the
    // lock, so together they say whether and where the active chain holds the block.
    [[nodiscard]] std::optional<BlockIndexInfo> FindBlockIndexInfo(const std::string& hash_hex) const;
    // The entries that joined the active chain since the block `old_tip_hex` was its tip, from
    // the fork point up in height order: every active entry above the highest ancestor of the
    // old tip that is still active. An empty text (the chain was empty) gives the whole active
    // chain; an old tip that is still the tip, or a hash the index does not know, gives none.
    [[nodiscard]] std::vector<BlockIndexInfo> GetActiveEntriesSince(const std::string& old_tip_hex) const;
    // Block count, tip, the last 11 block times and the retarget window's end times of the
    // active chain, for the current network's retarget interval, as one consistent view.
    [[nodiscard]] TemplateChainView GetTemplateChainView() const;

    // ---- Pure helpers (no state, no lock) ----

    // Work of one block of compact `bits`: floor((2^256 - 1) / (target + 1)), exactly; 0 for a
    // zero target or a target of 2^256 - 1.
    static consensus::UInt256 WorkFromBits(uint32_t bits);
    // Median of the header times of entries max(0, m - 11) .. m - 1 of `chain`, m = min(n, size):
    // element k / 2 of the k sorted times. 0 when n is 0 or the chain is empty.
    static uint64_t MedianTimePast(std::span<const BlockIndex* const> chain, uint64_t n);
    // *out = the entries from the root to `entry` along `prev`; empty for a null entry.
    static void BuildChainTo(const BlockIndex* entry, std::vector<const BlockIndex*>* out);

private:
    friend struct ChainStateTestAccess;

    // ---- Index maintenance (exclusive lock held by the caller) ----

    // Indexes a block by its header. An already indexed hash gives "duplicate block" (null), or
    // with `allow_existing` the existing entry, which takes `disk_pos` if it had none. A
    // non-null parent hash that names no entry gives "unknown parent" (null); an all-zero one
    // makes a root at height 0. Nothing else about the block is checked.
    const BlockIndex* AddBlockIndexLocked(const primitives::CBlock& block, std::optional<uint64_t> disk_pos,
                                          std::string* error, bool allow_existing);
    // best_tip = the first entry met in the index walk with the greatest chain work (only
    // strictly greater work replaces a candidate); best_work follows.
    void SelectBestTipLocked();
    void ClearActiveFlagsLocked();
    // Makes `chain` the active chain (flags included). `chain` must run from a root, element i
    // at height i, each element's prev the one before; otherwise false and nothing changes.
    bool SetActiveChainLocked(std::vector<const BlockIndex*> chain);
    // Removes an entry that a failing block submission created: false (nothing removed) for an
    // entry that is unknown, active or a parent of another entry. Clears best_tip when it was
    // that entry; the caller then reselects.
    bool EraseBlockIndexLocked(const BlockIndex* entry);

    // ---- Loading and replay (exclusive lock held by the caller) ----

    // Rebuilds the index from blocks.dat (each record at its offset, the first of a duplicated
    // block wins, the walk ends quietly at a record whose parent is unknown), cuts a torn tail
    // off the store (with a warning) and selects the best tip. Leaves the active chain empty.
    // A corrupt record, or a short one that a whole record follows, fails before anything on
    // disk changes.
    bool LoadBlocksLocked(std::string* error);
    // Appends the network's genesis block to a new store and makes it the only, active block.
    bool WriteGenesisLocked(std::string* error);
    // Adopts the snapshots when both meta files name the best tip, else replays (falling back
    // once to the block the UTXO meta file names), then rewrites the snapshot files.
    bool LoadOrRebuildSnapshotsLocked(std::string* error);
    // Replays every block from the root to `entry` into fresh sets with full validation; on
    // success `entry` becomes the active and best tip. On failure nothing changes.
    bool RebuildStateToLocked(const BlockIndex* entry, std::string* error);
    // The sets a replay builds.
    struct ReplayedSets {
        consensus::UTXOSet coins;
        consensus::RevealedPubkeySet revealed;
    };
    // How a replay reports the block that failed: `text` makes the error text from the block's
    // height and the reason it failed; `action`, when set, runs first.
    struct ReplayFailure {
        std::string (*text)(std::size_t height, const std::string& reason);
        std::function<void()> action;
    };
    // What a replay checks first for each block: its header rules (time, then difficulty), as
    // start-up does, or its data, as a reorganisation does. The order decides which reason a
    // block that fails both reports.
    enum class ReplayOrder : uint8_t { kHeaderRulesFirst, kBlockDataFirst };
    // Validates every block of `chain` (from its root) into `out`, which starts empty: its data
    // (`tip_block` for the last entry when given, else blocks.dat or the cache) and its time and
    // difficulty rules in `order`, then the block itself. Stops at the first failure, reported as
    // `failure` says; *out is then partial and nothing else has changed.
    bool ReplayChainLocked(std::span<const BlockIndex* const> chain, const primitives::CBlock* tip_block,
                           ReplayOrder order, ReplayedSets* out, const ReplayFailure& failure,
                           std::string* error) const;
    // Time rule for element i of a candidate chain: after the median of the up to 11 blocks
    // before it, at most two hours ahead of the local clock. *median_out gets that median.
    static bool CheckBlockTimeAt(std::span<const BlockIndex* const> chain, uint64_t i, uint64_t* median_out,
                                 std::string* error);
    // Difficulty rule for element i of a candidate chain: genesis bits, bootstrap bits, then the
    // parent's bits or the retarget result at each multiple of the retarget interval.
    static bool CheckDifficultyAt(std::span<const BlockIndex* const> chain, uint64_t i, std::string* error);

    // ---- Block processing (exclusive lock held by the caller) ----

    // Time and difficulty of a header that is to extend the active tip at `height`.
    bool CheckContextualHeaderLocked(const primitives::CBlockHeader& header, uint64_t height,
                                     uint64_t* median_time_out, std::string* error) const;
    // Validates `block` on the live sets and stores it; a block that fails either step leaves
    // the sets as they were.
    bool ExtendTipLocked(const BlockIndex* entry, const primitives::CBlock& block, std::string* error);
    // Takes the block that `undo` was captured for back out of the sets (replaying the active
    // chain if the record falls short), after the block could not be stored.
    void UndoAppliedBlockLocked(BlockUndo& undo);
    bool ReorganizeLocked(const BlockIndex* entry, const primitives::CBlock& block, std::string* error);
    // The height at which `chain` (from the root) leaves the active chain. When that is below
    // the active tip, switching to `chain` disconnects blocks: counted as a reorganisation, with
    // its depth, in the telemetry.
    std::size_t NoteForkLocked(std::span<const BlockIndex* const> chain);
    // Drops the entry a failing submission created and reselects the best tip.
    void DropFailedEntryLocked(const BlockIndex* entry);
    // Rewrites the four snapshot files for the best tip. `after_rebuild` selects the start-up
    // wording of the warnings. Failures only count, warn and mark the snapshots dirty.
    void WriteSnapshotsLocked(bool after_rebuild);
    // Both meta files for the best tip, the revealed-key one first; sets the dirty flags.
    void WriteSnapshotMetasLocked();
    // An older activation path kept for completeness; block processing does not use it.
    bool ConnectTipLocked(const BlockIndex* entry, std::string* error);
    bool ActivateBestChainLocked(const BlockIndex* entry, std::string* error, bool* activated);

    // ---- Block data (caller holds the lock; exclusively for the cache writers) ----

    // Caches a block that is not in blocks.dat; the oldest insertion is evicted first once
    // kMaxCachedBlocks are held. Re-caching a cached hash replaces its block but keeps its age.
    void CacheBlockLocked(const std::string& hash_hex, const primitives::CBlock& block);
    // Drops a block from the cache (not from cache_order). Caller holds the lock exclusively.
    void EraseCachedBlock(const std::string& hash_hex);
    // The block of `entry`: `candidate` when its hash matches, else blocks.dat at disk_pos (no
    // cache fallback when that read fails), else the cache.
    bool ReadBlockLocked(const BlockIndex* entry, const primitives::CBlock* candidate, primitives::CBlock* out,
                         std::string* error) const;

    // Entries are created non-const and owned by block_index; everything else refers to them as
    // const. The fields that change after creation are written only through this, under the
    // exclusive lock.
    static BlockIndex* MutableEntry(const BlockIndex* entry) { return const_cast<BlockIndex*>(entry); }
    static BlockIndexInfo CopyEntryLocked(const BlockIndex& entry);

    std::string blocks_path;
    std::string utxo_path;
    std::vector<const BlockIndex*> active_chain;  // element i at height i; tip last
    std::unordered_map<std::string, std::unique_ptr<BlockIndex>> block_index;  // by hash_hex
    const BlockIndex* best_tip = nullptr;  // greatest chain work as last selected
    consensus::UInt256 best_work;          // best_tip's chain_work, 0 when null
    consensus::UTXOSet utxo_set;
    consensus::RevealedPubkeySet revealed_pubkeys;
    std::string pubkeys_path;
    std::unordered_map<std::string, primitives::CBlock> block_cache;  // by hash_hex
    // hash_hex in insertion order. May hold hashes no longer cached, and one hash more than
    // once; eviction skips those.
    std::deque<std::string> cache_order;
    ChainTelemetry telemetry;
    UTXOSnapshotWriter utxo_snapshot_writer;
    // The chain lock. Lock order: taken after the block sync manager's mutex, the mempool mutex
    // and the RPC server's wallet mutex, never before them. While it is held the chain state
    // calls no other subsystem; the only lock taken under it is the block store's internal
    // append mutex, which is innermost.
    mutable std::shared_mutex chain_mutex;
    // Serialises ProcessBlockAndReport from processing to the last report. Outermost of the chain
    // state's locks and taken before the mempool and wallet mutexes that reports reach; taken
    // after the RPC server's and the sync manager's own block-processing mutexes.
    std::mutex report_mutex;
};

}  // namespace brivane::node

#endif  // BRIVANE_NODE_CHAIN_STATE_H
