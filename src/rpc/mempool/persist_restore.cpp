// The pool a start-up rebuilds from disk: mempool.json, then the journal's changes since it was
// written, in one restore, so that an entry of either waits for a parent that the other brings.
#include <cstddef>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "rpc/mempool/pool_restore.h"
#include "rpc/rpc_server.h"

namespace brivane::rpc {

void RpcServer::RestorePool() {
    PoolRestore restore = NewPoolRestore();
    // A file that cannot be used leaves its part of the pool empty; the node starts all the same.
    std::string error;
    if (!LoadMempoolInto(restore, &error)) {
        std::cerr << "[mempool] warn: failed to load persisted mempool: " + (error.empty() ? "unknown error" : error) +
                         "\n";
    }
    // After the file: the journal holds what changed since the file was written.
    const std::size_t removed = ReplayMempoolJournal(restore);
    FinishRestore(restore, removed);
}

PoolRestore RpcServer::NewPoolRestore() {
    return PoolRestore([this](const primitives::CTransaction& tx, int64_t time_first_seen, std::string* reason) {
        return AcceptToMempool(tx, reason, time_first_seen);
    });
}

void RpcServer::FinishRestore(PoolRestore& restore, std::size_t removed_by_journal) {
    restore.Finish();
    const RestoreTally& file = restore.tally(RestoreSource::kFile);
    const RestoreTally& journal = restore.tally(RestoreSource::kJournal);
    // The pool is what mempool.json holds when the file came back whole and the journal changed
    // nothing; otherwise the admissions left it marked changed, so that the next periodic save
    // rewrites the file (and empties the journal).
    if (file.rejected == 0 && journal.accepted == 0 && removed_by_journal == 0) pool.mempool_dirty.store(false);
    const auto report = [](const char* what, const RestoreTally& tally) {
        if (tally.accepted + tally.rejected == 0) return;
        std::ostringstream line;
        line << "[mempool] " << what << " accepted=" << tally.accepted << " rejected=" << tally.rejected << '\n';
        std::cerr << line.str();
    };
    report("loaded persisted entries", file);
    report("replayed journal entries", journal);
}

}  // namespace brivane::rpc
