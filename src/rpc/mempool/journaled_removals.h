#ifndef BRIVANE_RPC_MEMPOOL_JOURNALED_REMOVALS_H
#define BRIVANE_RPC_MEMPOOL_JOURNALED_REMOVALS_H

// The removals the journal holds unanswered: a transaction among them that comes back to the
// pool needs an admission record of its own, or a restart would replay its removal and drop it.
// Retired by generations (TxidGenerations) as full saves empty the journal.
//
// Bounded: while full saves fail and the journal can still be written, the journal gains a
// removal record for every entry that leaves, and this set would grow with it. Past kMaxHeld it
// keeps no more txids but remembers that its generation overflowed: until a save retires that
// generation, any transaction may have an unanswered removal, and every one that enters the pool
// is journaled (one unsynced record each), never one too few.
#include <cstddef>
#include <span>

#include "primitives/hash256.h"
#include "rpc/mempool/txid_generations.h"

namespace brivane::rpc {

class JournaledRemovals {
public:
    static constexpr std::size_t kMaxHeld = std::size_t{1} << 17;

    void Insert(const primitives::Hash256& txid) {
        if (txids_.size() >= kMaxHeld && !txids_.Contains(txid)) {
            open_overflowed_ = true;
            return;
        }
        txids_.Insert(txid);
    }
    void Insert(std::span<const primitives::Hash256> txids) {
        for (const primitives::Hash256& txid : txids) Insert(txid);
    }
    // `txid` has an admission record after every removal record of it. (An overflowed
    // generation still answers yes for it: a record too many, never one too few.)
    void Erase(const primitives::Hash256& txid) { txids_.Erase(txid); }
    [[nodiscard]] bool Contains(const primitives::Hash256& txid) const {
        return open_overflowed_ || sealed_overflowed_ || txids_.Contains(txid);
    }
    [[nodiscard]] std::size_t size() const { return txids_.size(); }
    [[nodiscard]] bool overflowed() const { return open_overflowed_ || sealed_overflowed_; }

    // A full save copies the pool now.
    void Seal() {
        txids_.Seal();
        sealed_overflowed_ = sealed_overflowed_ || open_overflowed_;
        open_overflowed_ = false;
    }
    // That save emptied the journal of every record before its copy: the sealed generation is
    // answered; handed out to be freed outside the pool lock.
    [[nodiscard]] TxidGenerations::Set TakeSealed() {
        sealed_overflowed_ = false;
        return txids_.TakeSealed();
    }

private:
    TxidGenerations txids_;
    bool open_overflowed_ = false;
    bool sealed_overflowed_ = false;
};

}  // namespace brivane::rpc

#endif  // BRIVANE_RPC_MEMPOOL_JOURNALED_REMOVALS_H
