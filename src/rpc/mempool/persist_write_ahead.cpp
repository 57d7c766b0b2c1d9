// Keeping the pool's changes across a crash through its journal: a record for each transaction a
// caller is told about (and for those a chain switch returns), written before the pool changes,
// and one for each entry that left; replayed after mempool.json at start-up, emptied by each
// full save.
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "rpc/rpc_server.h"

namespace brivane::rpc {

void RpcServer::ReplayMempoolJournal() {
    JournalContents contents;
    std::string error;
    if (!pool.mempool_journal.Replay(&contents, &error)) {
        // Payments then fail with the same reason until the path is usable again.
        std::cerr << "[mempool] warn: failed to read the mempool journal: " + error + "\n";
        return;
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
    // First what left the pool: mempool.json may have been written while it was there, and
    // what replaced it comes below.
    if (!contents.removed.empty()) {
        std::lock_guard<std::mutex> lock(pool.mempool_mutex);
        for (const primitives::Hash256& txid : contents.removed) pool.RemoveWithDescendantsLocked(txid);
    }
    uint64_t accepted = 0;
    uint64_t rejected = 0;
    for (const JournalRecord& record : contents.records) {
        // mempool.json, or an earlier record, already brought it back.
        if (HasMempoolTx(record.tx.GetTxid())) continue;
        if (AcceptToMempool(record.tx, nullptr, record.time_first_seen)) {
            ++accepted;
        } else {
            ++rejected;
        }
    }
    // The pool now differs from mempool.json (admission marked it changed), so the next
    // periodic save folds the journal into the file and empties it.
    if (accepted + rejected > 0) {
        std::ostringstream line;
        line << "[mempool] replayed journal entries accepted=" << accepted << " rejected=" << rejected << '\n';
        std::cerr << line.str();
    }
}

bool RpcServer::AcceptDurably(const primitives::CTransaction& tx, std::string* reason) {
    std::string durability_error;
    const bool accepted = AdmitToMempool(tx, reason, std::nullopt, Journaling::kSynced, &durability_error);
    if (!durability_error.empty()) throw std::runtime_error("failed to persist transaction: " + durability_error);
    return accepted;
}

void RpcServer::SyncReturnedToPool() {
    std::string error;
    if (!pool.mempool_journal.Sync(&error))
        std::cerr << "[mempool] warn: failed to sync the mempool journal: " + error + "\n";
}

}  // namespace brivane::rpc
