#ifndef BRIVANE_RPC_MEMPOOL_POOL_RESTORE_H
#define BRIVANE_RPC_MEMPOOL_POOL_RESTORE_H

// Rebuilding the pool at start from what it left on disk: the entries of mempool.json, then the
// journal's records. Neither lists a parent before its children: mempool.json is sorted by txid,
// and a chain switch writes the record of a transaction it returns to the pool after the records
// of the payments already spending its outputs. So the entries are admitted parents first within
// each source, and an entry refused for want of an input waits until everything else that can go
// in is in, whichever source brings its parent; only what is still refused then is rejected.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "primitives/hash256.h"
#include "primitives/transaction.h"

namespace brivane::rpc {

// One transaction a restart brings back, with its first-seen time in the pool.
struct RestoreCandidate {
    primitives::CTransaction tx;
    primitives::Hash256 txid;
    int64_t time_first_seen = 0;
};

// Where a candidate came from; each source has its own counts and its own log line.
enum class RestoreSource : uint8_t { kFile, kJournal };

// Every candidate of a source ends counted once: accepted when the pool took it, rejected when it
// could not be read or the pool refused it for good.
struct RestoreTally {
    uint64_t accepted = 0;
    uint64_t rejected = 0;
};

// Single-threaded: used by the start-up (or a reload) on one thread, before anything else
// changes the pool.
class PoolRestore {
public:
    // Admission of one candidate with its first-seen time; false with the refusal's text in
    // *reason when the pool refused it.
    using Admit = std::function<bool(const primitives::CTransaction& tx, int64_t time_first_seen, std::string* reason)>;

    explicit PoolRestore(Admit admit);

    // Elements of `source` that held no usable transaction: rejected.
    void CountUnusable(RestoreSource source, uint64_t count);
    // Admits `candidates`, every one after those of them whose outputs it spends, and otherwise
    // in their order. One refused for a missing input waits for Finish; others are rejected.
    void Offer(RestoreSource source, std::vector<RestoreCandidate> candidates);
    // The waiting candidates with one of these txids left the pool after they were saved: they
    // are rejected, not tried again.
    void Withdraw(std::span<const primitives::Hash256> txids);
    // Whether a candidate with this txid waits for Finish (a later source skips its copy, as it
    // skips one the pool holds).
    [[nodiscard]] bool Waits(const primitives::Hash256& txid) const { return waiting_txids_.contains(txid); }
    // Tries the waiting candidates again, parents first, as long as a round admits any; the
    // rest are rejected.
    void Finish();

    [[nodiscard]] const RestoreTally& tally(RestoreSource source) const;

private:
    struct Offered {
        RestoreCandidate candidate;
        RestoreSource source;
    };
    using TxidSet = std::unordered_set<primitives::Hash256, primitives::Hash256Hasher>;

    // One round over `candidates`, parents first; true when any was admitted.
    bool AdmitRound(std::vector<Offered> candidates);

    Admit admit_;
    std::array<RestoreTally, 2> tallies_{};  // by RestoreSource
    std::vector<Offered> waiting_;  // refused for a missing input, in the order refused
    TxidSet waiting_txids_;
};

}  // namespace brivane::rpc

#endif  // BRIVANE_RPC_MEMPOOL_POOL_RESTORE_H
