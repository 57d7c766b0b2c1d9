#ifndef BRIVANE_RPC_MEMPOOL_JOURNAL_H
#define BRIVANE_RPC_MEMPOOL_JOURNAL_H

// The pool's journal: an append-only file beside mempool.json that keeps the transactions
// accepted since the last full save across a crash, at the cost of one record each instead of
// a rewrite of the whole pool.
//
// The file is a sequence of records, each
//   [payload length: u32 little-endian][first 4 bytes of SHA-256(payload)][payload]
// with payload = [time_first_seen: i64 little-endian][transaction serialized with witness].
// A crash can leave the last record torn; a record whose length runs past the end of the file
// or whose checksum does not match ends the readable part, and what follows is ignored and cut
// off before anything new is appended after it.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "primitives/transaction.h"

namespace brivane::rpc {

// One transaction the journal kept, with its first-seen time in the pool.
struct JournalRecord {
    primitives::CTransaction tx;
    int64_t time_first_seen = 0;
};

// What Replay read.
struct JournalContents {
    std::vector<JournalRecord> records;  // in append order: a parent before its children
    uint64_t ignored_bytes = 0;          // a torn or damaged tail, cut off
};

// Thread-safe; every member takes `mutex_`, a leaf lock (nothing else is locked or called back
// while it is held), so it may be taken under any of the RPC server's locks.
class MempoolJournal {
public:
    // An empty path: the journal is off and every operation succeeds doing nothing.
    explicit MempoolJournal(std::filesystem::path path);
    ~MempoolJournal();
    MempoolJournal(const MempoolJournal&) = delete;
    MempoolJournal& operator=(const MempoolJournal&) = delete;

    [[nodiscard]] bool enabled() const { return !path_.empty(); }
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

    // Reads the file's good records (none when it does not exist) and cuts off a damaged tail.
    // False, with the reason, when the file cannot be opened or read.
    bool Replay(JournalContents* contents, std::string* error);

    // Appends one record; with `sync`, the record is on disk (fdatasync) when this returns true.
    // On failure the file is left ending with its last good record and *error names the OS
    // reason ("<path>: No space left on device").
    bool Append(const primitives::CTransaction& tx, int64_t time_first_seen, bool sync, std::string* error);
    // Puts the records appended without `sync` on disk.
    bool Sync(std::string* error);

    // The end of the journal now. A full save of the pool takes it before it copies the pool:
    // every record before it belongs to a transaction the copy holds (or that left the pool).
    [[nodiscard]] uint64_t Mark();
    // After a full save that began at `mark` has succeeded: drops the records before it, keeping
    // those appended since (the file is emptied when there are none). Only one save at a time
    // may hold a mark.
    bool DropThrough(uint64_t mark, std::string* error);

private:
    // Opens the file (creating it), reads its good records into *contents when given and cuts
    // it to their end. Caller holds mutex_.
    bool OpenLocked(JournalContents* contents, std::string* error);
    void CloseLocked();
    // "<path>: <strerror(errno)>" into *error; false.
    bool OsFailure(std::string* error) const;

    const std::filesystem::path path_;
    std::mutex mutex_;  // leaf lock; guards everything below
    int fd_ = -1;       // open read-write; -1 before the first use and after a failure
    uint64_t end_ = 0;  // where the next record goes: the end of the last good record
    bool unsynced_ = false;
};

}  // namespace brivane::rpc

#endif  // BRIVANE_RPC_MEMPOOL_JOURNAL_H
