/*
 * Holds the unspent outputs in a hash table and the revealed key hashes in an ordered tree.
 * Besides lookups and changes, the code keeps each entry's cached snapshot digest honest:
 * overloads that receive a digest store it, while other writes leave the entry without one.
 */
#include "consensus/coins.h"

#include <utility>

namespace brivane::consensus {

std::size_t OutPointHasher::operator()(const primitives::COutPoint& outpoint) const noexcept {
    uint64_t h = static_cast<uint64_t>(primitives::Hash256Hasher{}(outpoint.txid));
    const uint64_t index = outpoint.index;
    // Outputs of one transaction share `h` and differ only in the index; adding and xoring keep
    // them distinct in the 64-bit result.
    h ^= index + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return static_cast<std::size_t>(h);
}

Coin* UTXOSet::Find(const primitives::COutPoint& outpoint) {
    auto it = map_.find(outpoint);
    if (it == map_.end()) return nullptr;
    // Dropped at lookup, not at the write, so changes through the pointer must be finished before
    // the next snapshot write. Readers should use the const overload, which spares a rehash.
    it->second.snapshot_digest.Forget();
    return &it->second;
}

const Coin* UTXOSet::Find(const primitives::COutPoint& outpoint) const {
    auto it = map_.find(outpoint);
    return it == map_.end() ? nullptr : &it->second;
}

std::size_t UTXOSet::Erase(const primitives::COutPoint& outpoint) { return map_.erase(outpoint); }

StoredCoin& UTXOSet::Assign(const primitives::COutPoint& outpoint, Coin&& coin) {
    // The one step that may allocate comes first: if it throws, `coin` still has its script. An
    // overwritten entry keeps its old digest here, so each caller must settle it.
    StoredCoin& slot = map_[outpoint];
    slot.value = coin.value;
    slot.script_pubkey = std::move(coin.script_pubkey);
    coin.script_pubkey.clear();  // a moved-from vector is only "valid"; make it empty for sure
    slot.height = coin.height;
    slot.is_coinbase = coin.is_coinbase;
    return slot;
}

void UTXOSet::InsertOrAssign(const primitives::COutPoint& outpoint, Coin&& coin) {
    Assign(outpoint, std::move(coin)).snapshot_digest.Forget();
}

void UTXOSet::InsertOrAssign(const primitives::COutPoint& outpoint, Coin&& coin,
                             const primitives::Hash256& snapshot_digest) {
    Assign(outpoint, std::move(coin)).snapshot_digest.Remember(snapshot_digest);
}

bool RevealedPubkeySet::Contains(const primitives::Hash256& key_hash) const {
    return set_.contains(key_hash);
}

bool RevealedPubkeySet::Insert(const primitives::Hash256& key_hash) {
    return set_.emplace(key_hash).second;
}

bool RevealedPubkeySet::InsertAtEnd(const primitives::Hash256& key_hash) {
    const std::size_t before = set_.size();
    // A wrong hint costs only time. The returned iterator does not tell whether a key was added,
    // hence the size comparison.
    set_.emplace_hint(set_.end(), key_hash);
    return set_.size() != before;
}

bool RevealedPubkeySet::InsertAtEnd(const primitives::Hash256& key_hash, const primitives::Hash256& snapshot_digest) {
    const std::size_t before = set_.size();
    const auto it = set_.emplace_hint(set_.end(), key_hash);
    if (set_.size() == before) return false;
    // Set elements are const; this works because the slot is mutable and takes no part in the
    // ordering.
    it->snapshot_digest.Remember(snapshot_digest);
    return true;
}

std::size_t RevealedPubkeySet::Erase(const primitives::Hash256& key_hash) {
    const auto it = set_.find(key_hash);
    if (it == set_.end()) return 0;
    set_.erase(it);
    return 1;
}

}  // namespace brivane::consensus
