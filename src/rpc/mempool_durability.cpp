// Keeping single accepted transactions across a crash through the pool's journal: appended for
// each transaction a caller is told about (and for those a chain switch returns), replayed after
// mempool.json at start-up, emptied by each full save.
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
    if (!mempool_journal.Replay(&contents, &error)) {
        // Payments then fail with the same reason until the path is usable again.
        std::cerr << "[mempool] warn: failed to read the mempool journal: " + error + "\n";
        return;
    }
    if (contents.ignored_bytes > 0) {
        std::ostringstream line;
        line << "[mempool] warn: ignored a damaged tail of " << contents.ignored_bytes << " bytes in "
             << mempool_journal.path().string() << '\n';
        std::cerr << line.str();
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

bool RpcServer::AppendToJournalIfPooled(const primitives::CTransaction& tx, bool sync_to_disk, std::string* error) {
    if (!mempool_journal.enabled()) return true;
    std::optional<int64_t> first_seen;
    {
        std::lock_guard<std::mutex> lock(mempool_mutex);
        if (const auto it = mempool.find(tx.GetTxid()); it != mempool.end()) first_seen = it->second.time_first_seen;
    }
    // Already gone again (evicted by a peer's transaction meanwhile): nothing to keep.
    if (!first_seen) return true;
    return mempool_journal.Append(tx, *first_seen, sync_to_disk, error);
}

void RpcServer::MakeAcceptedDurable(const primitives::CTransaction& tx) {
    std::string error;
    if (AppendToJournalIfPooled(tx, /*sync=*/true, &error)) return;
    {
        std::lock_guard<std::mutex> lock(mempool_mutex);
        RemoveWithDescendantsLocked(tx.GetTxid());
    }
    throw std::runtime_error("failed to persist transaction: " + error);
}

void RpcServer::JournalReturnedToPool(const primitives::CTransaction& tx) {
    std::string error;
    if (!AppendToJournalIfPooled(tx, /*sync=*/false, &error))
        std::cerr << "[mempool] warn: failed to journal a transaction returned by a chain switch: " + error + "\n";
}

void RpcServer::SyncReturnedToPool() {
    std::string error;
    if (!mempool_journal.Sync(&error))
        std::cerr << "[mempool] warn: failed to sync the mempool journal: " + error + "\n";
}

}  // namespace brivane::rpc
