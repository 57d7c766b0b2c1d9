#ifndef BRIVANE_CONSENSUS_COINS_H
#define BRIVANE_CONSENSUS_COINS_H

#include <cstddef>
#include <cstdint>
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

class UTXOSet {
public:
    using Map = std::unordered_map<primitives::COutPoint, Coin, OutPointHasher>;

    // Null when the outpoint is not unspent. The pointer stays valid until that entry is
    // erased or the set is destroyed (rehashing does not move the elements).
    [[nodiscard]] Coin* Find(const primitives::COutPoint& outpoint);
    [[nodiscard]] const Coin* Find(const primitives::COutPoint& outpoint) const;
    // 1 when the entry existed, else 0.
    std::size_t Erase(const primitives::COutPoint& outpoint);
    // Creates or overwrites the entry. The coin's script is moved out: `coin` is left with an
    // empty script.
    void InsertOrAssign(const primitives::COutPoint& outpoint, Coin&& coin);

    [[nodiscard]] std::size_t size() const { return map_.size(); }
    [[nodiscard]] bool empty() const { return map_.empty(); }
    void clear() { map_.clear(); }
    void reserve(std::size_t count) { map_.reserve(count); }
    // Iteration in the map's own order (snapshot writer, reports).
    [[nodiscard]] Map::const_iterator begin() const { return map_.begin(); }
    [[nodiscard]] Map::const_iterator end() const { return map_.end(); }

    friend bool operator==(const UTXOSet&, const UTXOSet&) = default;

private:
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
    using Set = std::set<primitives::Hash256>;

    [[nodiscard]] bool Contains(const primitives::Hash256& key_hash) const;
    // True when added; false when already present (the set is then unchanged).
    bool Insert(const primitives::Hash256& key_hash);
    // Insert for keys arriving mostly in ascending order (a snapshot file): amortised constant
    // time when `key_hash` is greater than every key held. Same result as Insert.
    bool InsertAtEnd(const primitives::Hash256& key_hash);
    // 1 when removed, else 0.
    std::size_t Erase(const primitives::Hash256& key_hash);
    void Clear() { set_.clear(); }

    [[nodiscard]] std::size_t size() const { return set_.size(); }
    [[nodiscard]] bool empty() const { return set_.empty(); }
    // Ascending byte order.
    [[nodiscard]] Set::const_iterator begin() const { return set_.begin(); }
    [[nodiscard]] Set::const_iterator end() const { return set_.end(); }

    friend bool operator==(const RevealedPubkeySet&, const RevealedPubkeySet&) = default;

private:
    Set set_;
};

}  // namespace brivane::consensus

#endif  // BRIVANE_CONSENSUS_COINS_H
