#ifndef BRIVANE_RPC_MEMPOOL_UNJOURNALED_REMOVALS_H
#define BRIVANE_RPC_MEMPOOL_UNJOURNALED_REMOVALS_H

// The pool's removals that its journal has yet to record. They are a set: the journal's reader
// decides each transaction by its last record, so the order of removals among themselves is
// moot; what matters is that they are written no later than the next admission record.
//
// Bounded in time and in memory while the journal cannot be written:
// - a new try waits until the set has doubled since the last failure, so the work per removal
//   stays constant however long the journal stays unwritable;
// - a full save of the pool supersedes what was pending when it copied the pool (Seal at the
//   copy, Superseded once the file and the journal's emptying are done): those transactions are
//   in neither file any more, and the set is handed out whole to be freed outside the pool lock;
// - the periodic retry writes them kBatch at a time, letting go of the pool lock between
//   batches, and stops at the first that fails: a full disk costs a save turn one batch under
//   the lock, not the encoding of the whole set;
// - beyond kMaxPending (only while the saves fail as well) a further removal is not kept but
//   counted: a restart after a crash may then bring such a transaction back, as it would have
//   without a journal.
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "primitives/hash256.h"
#include "rpc/mempool/txid_generations.h"

namespace brivane::rpc {

class UnjournaledRemovals {
public:
    static constexpr std::size_t kMaxPending = std::size_t{1} << 17;
    // Removals one periodic write takes: about a millisecond of encoding.
    static constexpr std::size_t kBatch = 1024;

    void Add(const primitives::Hash256& txid) {
        if (removals_.size() >= kMaxPending && !removals_.Contains(txid)) {
            ++dropped_;
            return;
        }
        removals_.Insert(txid);
    }
    // `txid` is back in the pool before its removal was written: a record of that removal would
    // now take it out of the pool a restart rebuilds.
    void Cancel(const primitives::Hash256& txid) { removals_.Erase(txid); }

    [[nodiscard]] bool empty() const { return removals_.empty(); }
    [[nodiscard]] bool Contains(const primitives::Hash256& txid) const { return removals_.Contains(txid); }
    // A write is worth trying: something is pending, and the last write failed (if it did) with
    // at most half as many removals pending as now.
    [[nodiscard]] bool Due() const { return !removals_.empty() && removals_.size() >= retry_at_; }
    // The removals to write.
    [[nodiscard]] std::vector<primitives::Hash256> Pending() const { return removals_.ToVector(); }
    // Up to kBatch of the removals, to write under one hold of the pool lock.
    [[nodiscard]] std::vector<primitives::Hash256> PendingBatch() const { return removals_.First(kBatch); }
    // The journal holds these (a batch) now.
    void WrittenSome(std::span<const primitives::Hash256> txids) {
        for (const primitives::Hash256& txid : txids) removals_.Erase(txid);
        retry_at_ = 0;
    }
    // The journal holds them now; handed out to be freed outside the pool lock.
    [[nodiscard]] std::pair<TxidGenerations::Set, TxidGenerations::Set> Written() {
        retry_at_ = 0;
        return removals_.TakeAll();
    }
    void WriteFailed() { retry_at_ = 2 * removals_.size(); }
    // The next Due holds whenever anything is pending (a periodic retry).
    void RetrySoon() { retry_at_ = 0; }

    // A full save copies the pool now: what is pending is absent from its copy.
    void Seal() { removals_.Seal(); }
    // That save's file is in place and the journal's records before its copy are gone.
    [[nodiscard]] TxidGenerations::Set Superseded() { return removals_.TakeSealed(); }

    // The removals not kept since the last call.
    [[nodiscard]] uint64_t TakeDropped() { return std::exchange(dropped_, 0); }

private:
    TxidGenerations removals_;
    std::size_t retry_at_ = 0;
    uint64_t dropped_ = 0;
};

}  // namespace brivane::rpc

#endif  // BRIVANE_RPC_MEMPOOL_UNJOURNALED_REMOVALS_H
