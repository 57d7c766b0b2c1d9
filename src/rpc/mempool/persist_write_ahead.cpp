// Keeping the pool's changes across a crash through its journal: a record for each transaction a
// caller is told about (and for those a chain switch returns), written before the pool changes,
// and one for each entry that left; replayed after mempool.json at start-up (in one restore
// with it), emptied by each full save.
#include <cstddef>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "rpc/mempool/pool_restore.h"
#include "rpc/rpc_server.h"

namespace brivane::rpc {

std::size_t RpcServer::ReplayMempoolJournal(PoolRestore& restore) {
    JournalContents contents;
    std::string error;
    if (!pool.mempool_journal.Replay(&contents, &error)) {
        // Payments then fail with the same reason until the path is usable again.
        std::cerr << "[mempool] warn: failed to read the mempool journal: " + error + "\n";
        return 0;
    }
    // Once: the journal has been rewritten without the damage (or, when its bytes could not be
    // set aside, says why they are still there).
    if (contents.dropped_records > 0) {
        std::ostringstream line;
        line << "[mempool] warn: dropped " << contents.dropped_records << " damaged records in "
             << pool.mempool_journal.path().string();
        if (contents.set_aside_error.empty()) {
            line << ", their " << contents.set_aside_bytes << " bytes set aside in " << contents.set_aside_path.string();
        } else {
            line << ", their bytes left in place: " << contents.set_aside_error;
        }
        line << '\n';
        std::cerr << line.str();
    }
    if (!contents.untold_count_error.empty()) {
        std::cerr << "[mempool] warn: an earlier start dropped damaged records in " +
                         pool.mempool_journal.path().string() +
                         " and did not tell them; their count cannot be read: " + contents.untold_count_error + "\n";
    }
    if (contents.repaired_salt_copies > 0) {
        std::cerr << "[mempool] warn: rewrote " + std::to_string(contents.repaired_salt_copies) +
                         " damaged copies of the salt of " + pool.mempool_journal.path().string() + "\n";
    }
    // Told: a later start does not tell it again (a kill before this leaves it to that start).
    pool.mempool_journal.ReportDelivered();
    // First what left the pool: mempool.json may have been written while it was there, and
    // what replaced it comes below. An entry of the file still waiting for its parent does not
    // come back either.
    std::size_t removed = 0;
    if (!contents.removed.empty()) {
        std::lock_guard<std::mutex> lock(pool.mempool_mutex);
        const std::size_t before = pool.mempool.size();
        for (const primitives::Hash256& txid : contents.removed) pool.RemoveWithDescendantsLocked(txid);
        removed = before - pool.mempool.size();
        // Their records stay in the journal until a full save empties it: a peer that brings
        // one back must journal it.
        pool.mempool_removed_journaled.Insert(contents.removed);
    }
    restore.Withdraw(contents.removed);
    std::vector<RestoreCandidate> candidates;
    candidates.reserve(contents.records.size());
    for (JournalRecord& record : contents.records) {
        const primitives::Hash256 txid = record.tx.GetTxid();
        // mempool.json already brought it back, or will once its parent is in.
        if (HasMempoolTx(txid) || restore.Waits(txid)) continue;
        candidates.push_back(RestoreCandidate{std::move(record.tx), txid, record.time_first_seen});
    }
    // In the order of their admissions, except that a transaction a chain switch returned to
    // the pool comes after the payments that spend it: the restore puts parents first.
    restore.Offer(RestoreSource::kJournal, std::move(candidates));
    return removed;
}

bool RpcServer::AcceptDurably(const primitives::CTransaction& tx, std::string* reason) {
    std::string durability_error;
    const bool accepted = AdmitToMempool(tx, reason, std::nullopt, Journaling::kSynced, &durability_error);
    if (!durability_error.empty()) throw std::runtime_error("failed to persist transaction: " + durability_error);
    return accepted;
}

void RpcServer::PersistRemovalOfPayment(const primitives::Hash256& txid) {
    if (!pool.mempool_journal.enabled()) return;
    {
        std::lock_guard<std::mutex> lock(pool.mempool_mutex);
        // Back already: nothing left the pool to be kept out of it.
        if (pool.mempool.contains(txid)) return;
        std::string error;
        if (pool.mempool_removed_unjournaled.Contains(txid) && !pool.WriteRemovalsLocked(&error))
            throw std::runtime_error("failed to persist removal from mempool: " + error);
    }
    // Its removal record is written (or a full save superseded it): the sync puts it on disk,
    // with every record before it.
    std::string error;
    if (!pool.mempool_journal.Sync(&error))
        throw std::runtime_error("failed to persist removal from mempool: " + error);
}

void RpcServer::SyncReturnedToPool() {
    std::string error;
    if (!pool.mempool_journal.Sync(&error))
        std::cerr << "[mempool] warn: failed to sync the mempool journal: " + error + "\n";
}

}  // namespace brivane::rpc
