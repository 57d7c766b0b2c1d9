/*
 * Keeps blocks in a bounded in-memory cache and fetches the full block behind an index entry. A
 * lookup tries the block the caller already holds, then the entry's position in the store, then
 * the cache. The map holds the cached blocks and a separate queue of hashes gives their age;
 * erasing a block touches the map alone, so the insertion path has to cope with queued hashes that
 * no longer lead to a block.
 */
#include <exception>
#include <mutex>
#include <shared_mutex>

#include "node/chain_state.h"
#include "node/chain_state_common.h"
#include "storage/block_store.h"

namespace brivane::node {
using chain_detail::SetError;

void ChainState::CacheBlockLocked(const std::string& hash_hex, const primitives::CBlock& block) {
    if (hash_hex.empty()) return;
    // Hashes whose blocks already left the cache are dropped from the front.
    while (!cache_order.empty() && !block_cache.contains(cache_order.front())) cache_order.pop_front();

    if (const auto it = block_cache.find(hash_hex); it != block_cache.end()) {
        // Same age as before: replacing a block does not make it younger.
        it->second = block;
        return;
    }
    // A queued hash may no longer be cached, in which case its erase frees nothing and the loop
    // goes on to the next one.
    while (block_cache.size() >= kMaxCachedBlocks) {
        // With no ages left there is no oldest block to pick, and front() on an empty deque would
        // be undefined.
        if (cache_order.empty()) {
            block_cache.clear();
            break;
        }
        block_cache.erase(cache_order.front());
        cache_order.pop_front();
    }
    block_cache.emplace(hash_hex, block);
    cache_order.push_back(hash_hex);
}

void ChainState::EraseCachedBlock(const std::string& hash_hex) {
    if (!hash_hex.empty()) block_cache.erase(hash_hex);
}

bool ChainState::ReadBlockLocked(const BlockIndex* entry, const primitives::CBlock* candidate,
                                 primitives::CBlock* out, std::string* error) const {
    if (entry == nullptr || out == nullptr) {
        SetError(error, "invalid block lookup request");
        return false;
    }
    // The hash is recomputed, so a candidate that is some other block falls through to the stored
    // data.
    if (candidate != nullptr && candidate->GetHash() == entry->hash) {
        *out = *candidate;
        return true;
    }
    if (entry->disk_pos) {
        // The store's constructor may throw while creating directories; for a reader that is
        // just another failed read.
        bool read = false;
        try {
            read = storage::BlockStore(blocks_path).ReadBlockAt(*entry->disk_pos, out);
        } catch (const std::exception&) {
            read = false;
        }
        if (!read) SetError(error, "failed to read block from disk");
        return read;
    }
    const auto it = block_cache.find(entry->hash_hex);
    if (it == block_cache.end()) {
        SetError(error, "block data unavailable");
        return false;
    }
    *out = it->second;
    return true;
}

bool ChainState::GetBlock(const BlockIndex* entry, primitives::CBlock* out, std::string* error) const {
    std::shared_lock lock(chain_mutex);
    return ReadBlockLocked(entry, nullptr, out, error);
}

}  // namespace brivane::node
