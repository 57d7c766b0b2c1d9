/*
 * Gives tests direct entry to private operations and fields of a ChainState. Calls that change the
 * chain hold chain_mutex exclusively, while those that read its tip, index, cache or sets share
 * it. The lock lasts for one call only, so a sequence such as Add, SelectBestTip and BestTip is
 * not atomic, and a returned pointer is used after the lock is gone.
 */
#ifndef BRIVANE_TEST_NODE_CHAIN_STATE_TEST_ACCESS_H
#define BRIVANE_TEST_NODE_CHAIN_STATE_TEST_ACCESS_H

// Reaches the chain state's internal operations from tests, each under the lock the operation
// expects. The one definition of the friend that ChainState declares; every node test includes
// this header instead of defining its own.
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "node/chain_state.h"

namespace brivane::node {

struct ChainStateTestAccess {
    // By default the block is added with no disk position, no error text is passed back, and
    // allow_existing is false.
    static const BlockIndex* Add(ChainState& chain, const primitives::CBlock& block,
                                 std::optional<uint64_t> disk_pos = std::nullopt, std::string* error = nullptr,
                                 bool allow_existing = false) {
        std::unique_lock lock(chain.chain_mutex);
        return chain.AddBlockIndexLocked(block, disk_pos, error, allow_existing);
    }
    static void SelectBestTip(ChainState& chain) {
        std::unique_lock lock(chain.chain_mutex);
        chain.SelectBestTipLocked();
    }
    static const BlockIndex* BestTip(const ChainState& chain) {
        std::shared_lock lock(chain.chain_mutex);
        return chain.best_tip;
    }
    // Locks separately from BestTip, so the two results can disagree if another thread changes the
    // chain between the calls.
    static consensus::UInt256 BestWork(const ChainState& chain) {
        std::shared_lock lock(chain.chain_mutex);
        return chain.best_work;
    }
    // Makes the path from the root to `tip` the active chain.
    static bool Activate(ChainState& chain, const BlockIndex* tip) {
        std::vector<const BlockIndex*> path;
        // The path is built before any lock is taken. SetActiveChain locks chain_mutex itself, so
        // holding it here would lock it twice on one thread.
        ChainState::BuildChainTo(tip, &path);
        return SetActiveChain(chain, std::move(path));
    }
    static bool SetActiveChain(ChainState& chain, std::vector<const BlockIndex*> path) {
        std::unique_lock lock(chain.chain_mutex);
        return chain.SetActiveChainLocked(std::move(path));
    }
    static void ClearActiveFlags(ChainState& chain) {
        std::unique_lock lock(chain.chain_mutex);
        chain.ClearActiveFlagsLocked();
    }
    static bool InActiveChain(const ChainState& chain, const BlockIndex* entry) {
        std::shared_lock lock(chain.chain_mutex);
        // The flag lives in the entry, but the chain's lock is what guards it, so pass the chain
        // that owns the entry.
        return entry->in_active_chain;
    }
    static std::optional<uint64_t> DiskPos(const ChainState& chain, const BlockIndex* entry) {
        std::shared_lock lock(chain.chain_mutex);
        return entry->disk_pos;
    }
    static bool Erase(ChainState& chain, const BlockIndex* entry) {
        std::unique_lock lock(chain.chain_mutex);
        return chain.EraseBlockIndexLocked(entry);
    }
    static void Cache(ChainState& chain, const std::string& hash_hex, const primitives::CBlock& block) {
        std::unique_lock lock(chain.chain_mutex);
        chain.CacheBlockLocked(hash_hex, block);
    }
    static void EraseCached(ChainState& chain, const std::string& hash_hex) {
        std::unique_lock lock(chain.chain_mutex);
        // Called with the lock held like the rest, although its name lacks the Locked suffix.
        chain.EraseCachedBlock(hash_hex);
    }
    static const primitives::CBlock* Cached(const ChainState& chain, const std::string& hash_hex) {
        std::shared_lock lock(chain.chain_mutex);
        const auto it = chain.block_cache.find(hash_hex);
        // Points into the cache itself, not at a copy, and is null when the hash is not cached.
        // Use it before anything erases or replaces that block.
        return it == chain.block_cache.end() ? nullptr : &it->second;
    }
    static std::size_t CacheSize(const ChainState& chain) {
        std::shared_lock lock(chain.chain_mutex);
        return chain.block_cache.size();
    }
    static bool Read(const ChainState& chain, const BlockIndex* entry, const primitives::CBlock* candidate,
                     primitives::CBlock* out, std::string* error) {
        // The block comes back through the caller's own object, so it stays usable once the lock
        // is released.
        std::shared_lock lock(chain.chain_mutex);
        return chain.ReadBlockLocked(entry, candidate, out, error);
    }
    static void SetSets(ChainState& chain, consensus::UTXOSet coins, consensus::RevealedPubkeySet revealed) {
        std::unique_lock lock(chain.chain_mutex);
        // Both sets are replaced under one hold of the lock, so no reader that takes it sees new
        // coins beside old keys.
        chain.utxo_set = std::move(coins);
        chain.revealed_pubkeys = std::move(revealed);
    }
    static ChainState::UTXOSnapshotWriter Writer(const ChainState& chain) {
        std::shared_lock lock(chain.chain_mutex);
        return chain.utxo_snapshot_writer;
    }
    static std::string PubkeysPath(const ChainState& chain) { return chain.pubkeys_path; }
    // Hash texts in the index's own iteration order.
    static std::vector<std::string> IndexOrder(const ChainState& chain) {
        std::shared_lock lock(chain.chain_mutex);
        std::vector<std::string> order;
        // Copies the hash texts, so the list stays valid if entries are erased later.
        for (const auto& [hex, entry] : chain.block_index) order.push_back(hex);
        return order;
    }
};

}  // namespace brivane::node

#endif  // BRIVANE_TEST_NODE_CHAIN_STATE_TEST_ACCESS_H
