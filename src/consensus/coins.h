#ifndef BRIVANE_CONSENSUS_COINS_H
#define BRIVANE_CONSENSUS_COINS_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <unordered_map>
#include <vector>

#include "primitives/amount.h"
#include "primitives/hash256.h"
#include "primitives/transaction.h"

// The consensus state that transactions are checked against: every unspent output, and the
// hash of every public key a confirmed spend has revealed. Both are plain values with no lock
// and no history: an owner that must take a change back keeps its own record of it.
namespace brivane::consensus {

// One unspent output.
struct Coin {
    primitives::Amount value = 0;
    std::vector<uint8_t> script_pubkey;
    uint32_t height = 0;  // height of the block that created the output
    bool is_coinbase = false;

    friend bool operator==(const Coin&, const Coin&) = default;
};

// Hash of an outpoint for hashed containers: the 32-byte hasher over the txid, then the index
// mixed in. All arithmetic wraps modulo 2^64. Cheap on purpose: txids are already uniform.
struct OutPointHasher {
    std::size_t operator()(const primitives::COutPoint& outpoint) const noexcept;
};

// The snapshot files carry a SHA3-256 digest beside every entry, and the chain state rewrites
// them after every connected block. Each entry of the two sets below therefore keeps the digest
// of its snapshot entry once a snapshot writer (or loader) has worked it out, so that a rewrite
// hashes only what changed since the last one. The digest covers the entry as it is stored, so
// every way of changing an entry in place forgets it. It is a cache for the snapshot code alone:
// comparisons ignore it and copies carry it along. It costs 33 bytes per entry (the set nodes
// grow by 32 bytes after allocator rounding).
//
// Filling it in is a write through a const set: a snapshot writer may do so for distinct entries
// from several threads at once, and the set's owner makes sure that nothing else reads or writes
// the set meanwhile (the chain state writes its snapshots under its exclusive lock).
class SnapshotDigestSlot {
public:
    // Null until a digest was remembered, and again once it was forgotten.
    [[nodiscard]] const primitives::Hash256* Known() const { return known_ ? &digest_ : nullptr; }
    void Remember(const primitives::Hash256& digest) const {
        digest_ = digest;
        known_ = true;
    }
    void Forget() const { known_ = false; }

private:
    mutable primitives::Hash256 digest_;
    mutable bool known_ = false;
};

// A coin as the set stores it: the coin, and the digest of its snapshot entry.
struct StoredCoin : Coin {
    SnapshotDigestSlot snapshot_digest;
};

class UTXOSet {
public:
    using Map = std::unordered_map<primitives::COutPoint, StoredCoin, OutPointHasher>;

    // Null when the outpoint is not unspent. The pointer stays valid until that entry is
    // erased or the set is destroyed (rehashing does not move the elements). The non-const form
    // lets the caller change the coin, so it forgets the entry's snapshot digest.
    [[nodiscard]] Coin* Find(const primitives::COutPoint& outpoint);
    [[nodiscard]] const Coin* Find(const primitives::COutPoint& outpoint) const;
    // 1 when the entry existed, else 0.
    std::size_t Erase(const primitives::COutPoint& outpoint);
    // Creates or overwrites the entry. The coin's script is moved out: `coin` is left with an
    // empty script.
    void InsertOrAssign(const primitives::COutPoint& outpoint, Coin&& coin);
    // The same, for an entry read from a snapshot file whose digest the reader has checked
    // against the outpoint and the coin: the next snapshot write reuses it.
    void InsertOrAssign(const primitives::COutPoint& outpoint, Coin&& coin, const primitives::Hash256& snapshot_digest);

    [[nodiscard]] std::size_t size() const { return map_.size(); }
    [[nodiscard]] bool empty() const { return map_.empty(); }
    void clear() { map_.clear(); }
    void reserve(std::size_t count) { map_.reserve(count); }
    // Iteration in the map's own order (snapshot writer, reports). Each value is a StoredCoin,
    // which is a Coin.
    [[nodiscard]] Map::const_iterator begin() const { return map_.begin(); }
    [[nodiscard]] Map::const_iterator end() const { return map_.end(); }

    // Equal outpoints with equal coins; the snapshot digests take no part.
    friend bool operator==(const UTXOSet&, const UTXOSet&) = default;

private:
    StoredCoin& Assign(const primitives::COutPoint& outpoint, Coin&& coin);

    Map map_;
};

// SHA3-256 hashes of public keys already revealed by a spend. A key may be revealed only once
// in the whole chain.
//
// Kept in ascending byte order (compared as 32 unsigned bytes), which is the order the snapshot
// file lists them in: the snapshot writer, which runs after every connected block, walks the set
// as it is instead of collecting and sorting every key again. A lookup is a logarithmic tree
// walk, which stays far below the signature check that every lookup accompanies.
class RevealedPubkeySet {
public:
    // A key hash as the set stores it, with the digest of its snapshot entry (SHA3-256 of the
    // key hash). Ordered as the key hash alone.
    struct StoredKey : primitives::Hash256 {
        explicit StoredKey(const primitives::Hash256& key_hash) : primitives::Hash256(key_hash) {}
        SnapshotDigestSlot snapshot_digest;
    };
    // Transparent: looked up by plain key hashes.
    using Set = std::set<StoredKey, std::less<>>;

    [[nodiscard]] bool Contains(const primitives::Hash256& key_hash) const;
    // True when added; false when already present (the set is then unchanged).
    bool Insert(const primitives::Hash256& key_hash);
    // Insert for keys arriving mostly in ascending order (a snapshot file): amortised constant
    // time when `key_hash` is greater than every key held. Same result as Insert.
    bool InsertAtEnd(const primitives::Hash256& key_hash);
    // The same, for a key read from a snapshot file whose digest the reader has checked: the
    // next snapshot write reuses it.
    bool InsertAtEnd(const primitives::Hash256& key_hash, const primitives::Hash256& snapshot_digest);
    // 1 when removed, else 0.
    std::size_t Erase(const primitives::Hash256& key_hash);
    void Clear() { set_.clear(); }

    [[nodiscard]] std::size_t size() const { return set_.size(); }
    [[nodiscard]] bool empty() const { return set_.empty(); }
    // Ascending byte order. Each value is a StoredKey, which is a primitives::Hash256.
    [[nodiscard]] Set::const_iterator begin() const { return set_.begin(); }
    [[nodiscard]] Set::const_iterator end() const { return set_.end(); }

    friend bool operator==(const RevealedPubkeySet&, const RevealedPubkeySet&) = default;

private:
    Set set_;
};

}  // namespace brivane::consensus

#endif  // BRIVANE_CONSENSUS_COINS_H
