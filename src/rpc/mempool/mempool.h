#ifndef BRIVANE_RPC_MEMPOOL_MEMPOOL_H
#define BRIVANE_RPC_MEMPOOL_MEMPOOL_H

// rpc/mempool: the transaction pool -- its entries and indexes, admission, removal for blocks,
// expiry and eviction, the pool file and its journal, the fee estimator and the timed
// maintenance. The pool's state is the Mempool below, guarded by its mempool_mutex; the
// RpcServer owns one and its entry points (admission, removal for a block, expiry, the saves
// and loads) run the pool's steps against the chain and the wallet.
//
// The pool's persistence has three parts: persist_file.cpp writes and reads the whole pool
// ("mempool.json"); persist_journal.{h,cpp} is the append-only journal file of the changes since
// then; persist_write_ahead.cpp admits a transaction whose caller is answered only once its
// journal record is on disk, and replays the journal at start-up.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "consensus/coins.h"
#include "primitives/block.h"
#include "primitives/hash256.h"
#include "primitives/transaction.h"
#include "rpc/follow/wallet_hand_over.h"
#include "rpc/mempool/fee_estimator.h"
#include "rpc/mempool/mempool_tx.h"
#include "rpc/mempool/journaled_removals.h"
#include "rpc/mempool/persist_journal.h"
#include "rpc/mempool/txid_generations.h"
#include "rpc/mempool/unjournaled_removals.h"

namespace brivane::rpc {

// One transaction of the pool. A plain value.
struct MempoolEntry {
    primitives::CTransaction tx;
    primitives::Hash256 txid;
    uint64_t size_bytes = 0;  // serialized with witness
    uint64_t vbytes = 0;      // (4 x base + witness + 3) / 4
    uint64_t fee_dovs = 0;
    double feerate_dovs_per_vb = 0.0;
    uint64_t fee_key = 0;          // FeeKeyFromRate(feerate_dovs_per_vb)
    uint32_t entry_height = 0;     // active tip height at admission
    int64_t time_first_seen = 0;   // Unix seconds; 0 never expires
    // The hashes of the public keys its inputs reveal, as its admission found them: its removal
    // releases them from mempool_revealed_keys without parsing and hashing each key again,
    // which would be most of what a removal costs under mempool_mutex.
    std::vector<primitives::Hash256> revealed_key_hashes;
};

// The pool's state and the changes that touch nothing else. A record whose members are read
// and written directly by the server's pool steps; every one of them is guarded by
// mempool_mutex except mempool_dirty (atomic) and the settings fixed at construction.
//
// Lock order, outer first: block_process_mutex, the chain state's report mutex, wallet_mutex,
// mempool_save_mutex, mempool_mutex, then the chain state's own lock (admission and the
// removal of entries left without inputs read the chain with mempool_mutex held, never the
// reverse). The journal's lock is a leaf, taken under mempool_mutex (an admission writes its
// record ahead of its change) and under mempool_save_mutex.
//
// Invariants whenever mempool_mutex is free: every entry has exactly one mempool_by_fee pair;
// every input of every entry has a mempool_spent record (naming it unless a later admission
// overwrote it); the revealed_key_hashes of all entries are in mempool_revealed_keys and no
// two entries reveal the same key; mempool_bytes is the sum of size_bytes; mempool_min_fee is never
// below kMinRelayFeeDovsPerVbyte. With the journal on, every entry that left the pool and is not
// back is recorded in the journal (written to the file, synced or not) or, only while the
// journal cannot be written, pending in mempool_removed_unjournaled (within its cap): every step
// that removes entries ends with JournalRemovalsLocked before it lets go of mempool_mutex, so a
// crash of the process after that never brings back what left. A full save that emptied the journal
// supersedes what was pending when it copied the pool (its file lacks them). Every entry whose
// removal record the journal holds unanswered is in mempool_removed_journaled.
class Mempool {
public:
    // `journal_path` empty: no journal. `hand_over_to_wallet`: keep the lists the wallet follows.
    Mempool(uint64_t limit_bytes, std::string journal_path, bool hand_over_to_wallet);
    Mempool(const Mempool&) = delete;
    Mempool& operator=(const Mempool&) = delete;
    Mempool(Mempool&&) = delete;
    Mempool& operator=(Mempool&&) = delete;
    ~Mempool() = default;

    // ---- Changes (caller holds mempool_mutex) ----
    // Records `entry` in every index; `key_hashes` are the public keys it reveals (kept as its
    // revealed_key_hashes).
    void InsertEntryLocked(MempoolEntry entry, const std::vector<primitives::Hash256>& key_hashes);
    // `confirmed`: a block of the active chain holds the entry (the wallet keeps what it did).
    void RemoveEntryLocked(const primitives::Hash256& txid, bool confirmed = false);
    void RemoveWithDescendantsLocked(const primitives::Hash256& txid);
    // Evicts by ascending fee key while over the byte limit; may raise mempool_min_fee.
    void TrimToSizeLocked();
    // The pool's part of a block joining the active chain at `height`: its transactions leave
    // (each alone, feeding the fee estimator), the entries conflicting with it leave with their
    // descendants, and the minimum fee decays.
    void RemoveForBlockLocked(const primitives::CBlock& block, uint32_t height);
    // Halves mempool_min_fee toward kMinRelayFeeDovsPerVbyte while the pool is below a quarter of its limit.
    void DecayMempoolMinFeeLocked();
    // `roots` and every in-pool transaction that spends their outputs, transitively, breadth
    // first (parents before children); roots not in the pool are listed but add nothing.
    std::vector<primitives::Hash256> CollectDescendantsLocked(const std::vector<primitives::Hash256>& roots) const;
    // Writes the removal records RemoveEntryLocked collected, in one write and without a sync (a
    // file's written data survives the process; the next synced record puts them on disk).
    // When the journal cannot be written they stay pending, and the next try waits until their
    // number has doubled (UnjournaledRemovals), so that no removal costs a rewrite or a sync of
    // the whole queue. `retry`: try now whatever the last failure (the periodic turn), one
    // batch only (UnjournaledRemovals::kBatch), so that the lock is held for a bounded time
    // however many are pending; true when that batch was written and more are pending, for the
    // caller to go on after letting go of the lock.
    bool JournalRemovalsLocked(bool retry = false);
    // Writes the pending removals now, whatever the last failure; false with the OS reason.
    bool WriteRemovalsLocked(std::string* error);
    // Appends the admission record of `tx`, after the pending removals (which happened first),
    // synced to disk when `sync`. On success the journal no longer holds a removal of `tx`
    // unanswered. False with the OS reason, and nothing changed, when it cannot be written.
    bool JournalAdmissionLocked(const primitives::CTransaction& tx, const primitives::Hash256& txid,
                                int64_t time_first_seen, bool sync, std::string* error);
    // The journal holds a removal record of `txid` that no admission record of it follows: a
    // restart would take it out of the pool, so it needs a record of its own to stay.
    [[nodiscard]] bool RemovalJournaledLocked(const primitives::Hash256& txid) const {
        return mempool_removed_journaled.Contains(txid);
    }
    // A full save of the pool copies it now: the entries, the journal's mark for its
    // DropThrough, and what is pending or journaled of the removals so far is set aside for
    // FinishSaveLocked.
    struct SaveCopy {
        uint64_t journal_mark = 0;
        std::vector<MempoolEntry> entries;  // in no order
    };
    [[nodiscard]] SaveCopy BeginSaveLocked();
    // What a finished save retires, freed by the caller once mempool_mutex is let go.
    struct RetiredRemovals {
        TxidGenerations::Set unjournaled;
        TxidGenerations::Set journaled;
        uint64_t dropped = 0;  // removals the pending set's cap let go since the last save
    };
    // The save that BeginSaveLocked began is over, and `journal_emptied`: its file is in place
    // and the journal's records before its mark are gone. Only then are the removals it set
    // aside moot (its file lacks them, and no record remains that they would answer);
    // otherwise they stay, to be set aside again by the next save.
    [[nodiscard]] RetiredRemovals FinishSaveLocked(bool journal_emptied);

    std::unordered_map<primitives::Hash256, MempoolEntry, primitives::Hash256Hasher> mempool;
    std::unordered_map<primitives::COutPoint, primitives::Hash256, consensus::OutPointHasher> mempool_spent;
    std::unordered_set<primitives::Hash256, primitives::Hash256Hasher> mempool_revealed_keys;
    std::set<std::pair<uint64_t, primitives::Hash256>> mempool_by_fee;  // first: next to evict
    // What the wallet has yet to follow of the pool (RpcServer::FollowPoolInWalletLocked), bounded.
    // Kept only when hand_over_to_wallet; every pool change is followed by a hand-over that
    // empties it, or, when the wallet was busy, by the wallet's follower thread.
    PoolHandOver wallet_hand_over;
    mutable std::mutex mempool_mutex;
    uint64_t mempool_bytes = 0;
    double mempool_min_fee = kMinRelayFeeDovsPerVbyte;  // dovs per virtual byte
    FeeEstimator fee_estimator{512, 0.95};

    const uint64_t mempool_limit_bytes;  // 0: no limit
    const bool hand_over_to_wallet;      // wallet support is on
    // "<pool file>.journal"; off with persistence.
    MempoolJournal mempool_journal;
    // The removals not yet in the journal; also written ahead of the next admission record, so
    // that a restart never brings back a transaction ahead of what replaced it.
    UnjournaledRemovals mempool_removed_unjournaled;
    // The removals the journal holds (written, synced or not) since a full save last emptied it,
    // of transactions not admitted with a record since: a transaction a peer brings back after
    // its removal was written is journaled (RemovalJournaledLocked), or the restart would drop it.
    // Retired by each save that empties the journal, and capped while saves fail
    // (JournaledRemovals: past the cap every returning transaction is journaled).
    JournaledRemovals mempool_removed_journaled;

    std::atomic<bool> mempool_dirty{false};  // set by every change of the pool
};

}  // namespace brivane::rpc

#endif  // BRIVANE_RPC_MEMPOOL_MEMPOOL_H
