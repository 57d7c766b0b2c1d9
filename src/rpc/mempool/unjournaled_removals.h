#ifndef BRIVANE_RPC_MEMPOOL_UNJOURNALED_REMOVALS_H
#define BRIVANE_RPC_MEMPOOL_UNJOURNALED_REMOVALS_H

// The pool's removals that its journal has yet to record, oldest first. Every step costs the same
// whatever the queue's length, except Pending, which the journal's write of them costs anyway;
// while the journal cannot be written, a new try waits until the queue has doubled, so that the
// work per removal stays constant however long the journal stays unwritable.
#include <cstddef>
#include <unordered_set>
#include <vector>

#include "primitives/hash256.h"

namespace brivane::rpc {

class UnjournaledRemovals {
public:
    void Add(const primitives::Hash256& txid) {
        order_.push_back(txid);
        pending_.insert(txid);
    }
    // `txid` is back in the pool before its removal was written: a record of that removal would
    // now take it out of the pool a restart rebuilds. (Its place in order_ is skipped.)
    void Cancel(const primitives::Hash256& txid) { pending_.erase(txid); }

    [[nodiscard]] bool empty() const { return pending_.empty(); }
    // A write is worth trying: something is pending, and the last write failed (if it did) with
    // at most half as many removals queued as now.
    [[nodiscard]] bool Due() const { return !pending_.empty() && order_.size() >= retry_at_; }
    // The removals to write, oldest first (a transaction that left twice is listed twice).
    [[nodiscard]] std::vector<primitives::Hash256> Pending() const {
        std::vector<primitives::Hash256> out;
        out.reserve(order_.size());
        for (const primitives::Hash256& txid : order_) {
            if (pending_.contains(txid)) out.push_back(txid);
        }
        return out;
    }
    // The journal holds them now.
    void Written() {
        order_.clear();
        pending_.clear();
        retry_at_ = 0;
    }
    void WriteFailed() { retry_at_ = 2 * order_.size(); }
    // The next Due holds whenever anything is pending (a periodic retry).
    void RetrySoon() { retry_at_ = 0; }

private:
    std::vector<primitives::Hash256> order_;
    std::unordered_set<primitives::Hash256, primitives::Hash256Hasher> pending_;
    std::size_t retry_at_ = 0;
};

}  // namespace brivane::rpc

#endif  // BRIVANE_RPC_MEMPOOL_UNJOURNALED_REMOVALS_H
