#ifndef BRIVANE_RPC_MEMPOOL_TXID_GENERATIONS_H
#define BRIVANE_RPC_MEMPOOL_TXID_GENERATIONS_H

// A set of txids in two generations, so that a full save of the pool can retire everything that
// was there when it copied the pool without walking it: Seal at the copy moves the open
// generation aside, and TakeSealed once the save holds it hands the sealed one to the caller
// whole, to be freed after the pool's lock is let go. Every step but Seal's merge and ToVector
// costs the same whatever the size.
#include <algorithm>
#include <cstddef>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include "primitives/hash256.h"

namespace brivane::rpc {

class TxidGenerations {
public:
    using Set = std::unordered_set<primitives::Hash256, primitives::Hash256Hasher>;

    void Insert(const primitives::Hash256& txid) { open_.insert(txid); }
    void Insert(std::span<const primitives::Hash256> txids) { open_.insert(txids.begin(), txids.end()); }
    void Erase(const primitives::Hash256& txid) {
        open_.erase(txid);
        sealed_.erase(txid);
    }
    [[nodiscard]] bool Contains(const primitives::Hash256& txid) const {
        return open_.contains(txid) || sealed_.contains(txid);
    }
    [[nodiscard]] bool empty() const { return open_.empty() && sealed_.empty(); }
    // A txid in both generations counts twice: a bound, not a count.
    [[nodiscard]] std::size_t size() const { return open_.size() + sealed_.size(); }
    [[nodiscard]] std::vector<primitives::Hash256> ToVector() const {
        std::vector<primitives::Hash256> out;
        out.reserve(size());
        out.insert(out.end(), sealed_.begin(), sealed_.end());
        for (const primitives::Hash256& txid : open_) {
            if (!sealed_.contains(txid)) out.push_back(txid);
        }
        return out;
    }
    // Up to `count` of the txids, the sealed generation's first; costs what it returns.
    [[nodiscard]] std::vector<primitives::Hash256> First(std::size_t count) const {
        std::vector<primitives::Hash256> out;
        out.reserve(std::min(count, size()));
        for (auto it = sealed_.begin(); it != sealed_.end() && out.size() < count; ++it) out.push_back(*it);
        for (auto it = open_.begin(); it != open_.end() && out.size() < count; ++it) {
            if (!sealed_.contains(*it)) out.push_back(*it);
        }
        return out;
    }
    // Everything so far joins the sealed generation. When an earlier one is still sealed (the
    // save that sealed it could not retire it), the smaller set is merged into the larger, so a
    // run of failing saves costs what was added since the last of them, not the whole set.
    void Seal() {
        if (open_.size() > sealed_.size()) std::swap(open_, sealed_);
        sealed_.insert(open_.begin(), open_.end());
        Set().swap(open_);
    }
    // The sealed generation, moved out; destroying it is the caller's.
    [[nodiscard]] Set TakeSealed() { return std::exchange(sealed_, Set{}); }
    // Everything, moved out.
    [[nodiscard]] std::pair<Set, Set> TakeAll() {
        return {std::exchange(open_, Set{}), std::exchange(sealed_, Set{})};
    }

private:
    Set open_;
    Set sealed_;
};

}  // namespace brivane::rpc

#endif  // BRIVANE_RPC_MEMPOOL_TXID_GENERATIONS_H
