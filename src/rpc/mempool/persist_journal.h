#ifndef BRIVANE_RPC_MEMPOOL_PERSIST_JOURNAL_H
#define BRIVANE_RPC_MEMPOOL_PERSIST_JOURNAL_H

// The pool's journal: an append-only file beside mempool.json that keeps the pool's changes
// since the last full save across a crash, at the cost of one record each instead of a rewrite
// of the whole pool.
//
// The file is a header, then a sequence of records:
//   header: ["BVJ1"][salt: 16 random bytes][first 4 bytes of SHA-256("BVJ1" || salt)], twice
//   record: [payload length: u32 little-endian][check: 4 bytes][payload]
// where the check is the first 4 bytes of SHA-256(salt || SHA-256(payload)). The salt is secret
// to the node, so that no bytes but the journal's writer's pass a record's check: not those
// inside a transaction, which whoever made it chose without knowing the salt. It is drawn once
// and lives as long as the journal does, not per file written: a full save that empties the
// file, a rewrite without damage and the next start all keep it. A third copy of it is kept
// beside the journal, in "<journal>.salt" (one copy's 24 bytes), where damage to the journal's
// first block cannot reach it: with both copies of the header lost, the records are still
// checked, and such damage costs only the records it covers. A copy found damaged (one of the
// header's, or the one beside it) is rewritten at once from a sound one and reported once. A
// journal without the file beside it (written before it was kept) gets it at its next open.
// A file of an earlier version has no header (its first bytes, read as a header, fail) and
// records checked by the first 4 bytes of SHA-256(payload); it is read by its own rules and
// appended to as it is until a full save empties it; then the file starts over with a header.
// A record has one of two payloads:
//   admission: [time_first_seen: i64 little-endian][transaction serialized with witness]
//   removal:   [kRemovalMark as i64 little-endian][txid: 32 bytes]
// No pool entry has a negative first-seen time, so the mark never starts an admission, and a
// journal written before removals were recorded reads as admissions alone.
// A crash can leave the last record torn, and a damaged disk any record damaged. Reading goes on
// past such a stretch at the next intact record (each carries its check), so damage costs only
// the records it touched, whatever damage lies around the others (persist_journal_records.h). Before
// the file is rewritten without them, the bytes that could not be read are copied to
// "<journal>.damaged" beside it: nothing is cut from the disk unread.
// Damage is reported once: its count is put on disk ("<journal>.damaged.unreported") before the
// journal is rewritten or cut without it, and cleared once the start has told of it, so that a
// start killed in between leaves the report to the next one. The count names the damage it
// was written for while that is still in the journal (a fingerprint of its bytes), so that the
// next start tells a kill before the cut (the same damage found again, counted once) from new
// damage beside an untold count (both reported). A count that is not one the node writes, or a
// file there that cannot be read, is reported as such, not read as a number nor ignored.
// The count's text: "<records> <bytes> <fingerprint: 32 hex digits> <records> <bytes>\n", the
// last three naming the damage still in the journal when it was written (zeros when none), or,
// as an earlier version wrote it, "<records> <bytes>\n".
// Zeros (what a crash leaves past a file's written end, a file system's hole) hold no record and
// are dropped without being set aside.
// "<journal>.damaged" holds the bytes alone, appended. It never receives the same damage twice:
// before appending, the part of the damage that its end already holds is skipped: a copy that a
// crash cut short, or one made by a start that could not rewrite the journal afterwards (a
// crash, a read-only folder), which finds the damage again.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "primitives/hash256.h"
#include "primitives/transaction.h"
#include "rpc/mempool/persist_journal_records.h"

namespace brivane::rpc {

// What Replay read, resolved: the pool the journal describes on top of mempool.json.
struct JournalContents {
    // The transactions whose last record is an admission, in the order of that admission: a
    // parent before its children.
    std::vector<JournalRecord> records;
    // The transactions whose last record is a removal: they left the pool after mempool.json
    // may have been written with them.
    std::vector<primitives::Hash256> removed;
    // The records that damage cost (a run of zeros counts for none) and the bytes of them that
    // were copied to set_aside_path before the journal was rewritten without them. Reported by the Replay after the journal's first open that found them,
    // whichever use of the journal opened it (a removal written while mempool.json reloads).
    uint64_t dropped_records = 0;
    uint64_t set_aside_bytes = 0;
    std::filesystem::path set_aside_path;
    // Why the damaged bytes are still in the journal, where the next start finds them again:
    // they could not be copied aside, or, copied, the journal could not be rewritten without
    // them (the text then says where the copy is). Empty when they were set aside and cut.
    std::string set_aside_error;
    // Copies of the salt found damaged and rewritten from a sound one (the header's two and the
    // one beside the journal), since the last Replay. Counted in memory only: a start killed
    // before its report leaves a repair untold, which cost nothing.
    uint64_t repaired_salt_copies = 0;
    // Why the count of damage an earlier start cut and did not tell could not be read: the
    // file's path and the reason. Empty when there was none, or it was read.
    std::string untold_count_error;
};

// Thread-safe; every member takes `mutex_`, a leaf lock (nothing else is locked or called back
// while it is held), so it may be taken under any of the RPC server's locks.
class MempoolJournal {
public:
    // The time field of a removal record.
    static constexpr int64_t kRemovalMark = std::numeric_limits<int64_t>::min();

    // An empty path: the journal is off and every operation succeeds doing nothing.
    explicit MempoolJournal(std::filesystem::path path);
    ~MempoolJournal();
    MempoolJournal(const MempoolJournal&) = delete;
    MempoolJournal& operator=(const MempoolJournal&) = delete;

    [[nodiscard]] bool enabled() const { return !path_.empty(); }
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    // Where the bytes of damaged records are copied to: "<journal>.damaged", appended to.
    [[nodiscard]] std::filesystem::path set_aside_path() const { return path_.string() + ".damaged"; }

    // Where damage taken out of the journal but not yet reported is counted, so that a start
    // killed between the cut and its report leaves it to the next start: "<journal>.damaged.unreported".
    [[nodiscard]] std::filesystem::path report_path() const { return path_.string() + ".damaged.unreported"; }

    // Where the copy of the salt beside the journal is kept: "<journal>.salt".
    [[nodiscard]] std::filesystem::path salt_path() const { return path_.string() + ".salt"; }

    // Reads the file record by record (none when it does not exist), past damaged stretches,
    // sets those aside and rewrites the file of its intact records alone. False, with the reason, when the file cannot be opened or read,
    // or is not a regular file (a directory, a FIFO: never read, never waited on).
    // The damage it reports stays counted on disk until ReportDelivered: a start killed before it
    // has told of the damage leaves the report to the next.
    bool Replay(JournalContents* contents, std::string* error);
    // What the last Replay reported has been told: its count on disk is cleared.
    void ReportDelivered();

    // Appends a removal record for each of `removed`, then the admission record of `added` (may
    // be null), in writes of a bounded size, so that a journal that cannot be written costs the
    // first of them, not the encoding of all. With `sync`, all of it is on disk (fdatasync) when
    // this returns true. On failure the file ends with its last good record again, on disk, and
    // *error names the OS reason ("<path>: No space left on device"); when even that cannot be
    // done the file is closed and the next use cuts it back before anything else.
    bool Append(std::span<const primitives::Hash256> removed, const primitives::CTransaction* added,
                int64_t time_first_seen, bool sync, std::string* error);
    bool Append(const primitives::CTransaction& tx, int64_t time_first_seen, bool sync, std::string* error) {
        return Append({}, &tx, time_first_seen, sync, error);
    }
    // Takes back the admission of `txid` that the last Append wrote: cut off when nothing was
    // appended since and no save's mark lies after its start, else followed by its removal; on
    // disk either way when this returns true. (A cut below a mark would let the next record take
    // the bytes that the save's DropThrough then drops as its own.)
    bool Retract(const primitives::Hash256& txid, std::string* error);
    // Puts the records appended without `sync` on disk.
    bool Sync(std::string* error);

    // The end of the journal now. A full save of the pool takes it before it copies the pool:
    // every record before it is of a change the copy shows. Until DropThrough, nothing before
    // the mark is cut (Retract appends a removal instead).
    [[nodiscard]] uint64_t Mark();
    // After a full save that began at `mark` has succeeded: drops the records before it, keeping
    // those appended since (the file is emptied when there are none). Only one save at a time
    // may hold a mark. A mark past the journal's end (it was rewritten meanwhile) drops nothing.
    // *emptied (when given): the journal holds no record from before the mark any more.
    bool DropThrough(uint64_t mark, std::string* error, bool* emptied = nullptr);

private:
    friend class MempoolJournalTestAccess;

    // Where the last admission record lies, while it is the last record of the file.
    struct Span {
        uint64_t start = 0;
        uint64_t end = 0;
    };
    // Damage that an open found and took out of the journal, not yet handed to a Replay.
    struct UnreportedDamage {
        uint64_t records = 0;
        uint64_t set_aside_bytes = 0;
    };
    // What identifies damage in the journal: its place and its bytes, hashed.
    using DamageFingerprint = std::array<uint8_t, 16>;
    // The count an earlier start left on disk: in all, and the part of it that was still in the
    // journal when it was written (none from an earlier version's count).
    struct UntoldCount {
        UnreportedDamage all;
        std::optional<DamageFingerprint> uncut_fingerprint;
        UnreportedDamage uncut;
    };
    // The copy of the salt beside the journal, as an open found it.
    struct KeptSalt {
        bool present = false;            // something is at salt_path()
        std::optional<JournalSalt> salt;  // when it is a sound copy
    };

    // Opens the file (creating it), cuts a pending rollback, reads its records into *contents
    // when given, sets damaged stretches aside and leaves the file holding its intact records
    // alone. Caller holds mutex_.
    bool OpenLocked(JournalContents* contents, std::string* error);
    // Copies the damaged stretches of `scan` to set_aside_path(), less what its end already
    // holds of them, and syncs them. Caller holds mutex_ with fd_ open.
    bool SetAsideLocked(const JournalScan& scan, std::string* error);
    // Reads the count of unreported damage that an earlier start left on disk, once per object,
    // into pending_report_, or why it cannot be read into untold_error_. Caller holds mutex_.
    void LoadReportLocked();
    // Puts `counts` on disk as the damage to report (removes the count when there is none), with
    // `uncut` (its part still in the journal, named by `fingerprint`) when given; false when that
    // fails. Caller holds mutex_.
    bool WriteReportLocked(const UnreportedDamage& counts, const DamageFingerprint* fingerprint,
                           const UnreportedDamage& uncut);
    bool WriteReportLocked(const UnreportedDamage& counts) { return WriteReportLocked(counts, nullptr, {}); }
    // The fingerprint of the damage of `scan` in the open file of `size` bytes; none when it
    // cannot be read. Caller holds mutex_ with fd_ open.
    std::optional<DamageFingerprint> FingerprintLocked(const JournalScan& scan, uint64_t size) const;
    // The copy of the salt beside the journal. Caller holds mutex_.
    KeptSalt ReadKeptSaltLocked() const;
    // Makes the copies of salt_ sound: the header's (`damaged_header_copies` of them, in place,
    // when the file holds a header) and the one beside the journal; counts each damaged copy
    // rewritten in repaired_copies_. Caller holds mutex_ with fd_ open.
    void RepairSaltCopiesLocked(uint32_t damaged_header_copies, const KeptSalt& kept);
    // A test's crash point: called at each step of setting damage aside and rewriting.
    void StepLocked(std::string_view step) const {
        if (step_hook_) step_hook_(step);
    }
    // Replaces the file by its intact records alone (those of `scan`) in one step and reopens
    // it. Caller holds mutex_ with fd_ open.
    bool RewriteIntactLocked(const JournalScan& scan, std::string* error);
    void CloseLocked();
    // Cuts the file back to `end` on disk; when that fails, closes it and leaves the cut to the
    // next open. Caller holds mutex_.
    void RollBackLocked(uint64_t end);
    // "<path>: <strerror(errno)>" into *error; false.
    bool OsFailure(std::string* error) const;

    const std::filesystem::path path_;
    std::mutex mutex_;  // leaf lock; guards everything below
    int fd_ = -1;       // open read-write; -1 before the first use and after a failure
    uint64_t end_ = 0;  // where the next record goes: the end of the last good record
    bool unsynced_ = false;
    std::optional<Span> last_added_;
    // A length the file must be cut back to before it is used again: a rollback that failed.
    std::optional<uint64_t> cut_at_;
    // The mark a full save holds, from Mark to DropThrough: no cut goes below it.
    std::optional<uint64_t> held_mark_;
    UnreportedDamage unreported_;
    // The count an earlier start left on disk, read by the first open; less its uncut part when
    // that open finds the same damage in the journal still (counted again there).
    std::optional<UntoldCount> pending_report_;
    // Why that count could not be read ("<path>: <reason>"), until a Replay reports it.
    std::string untold_error_;
    // Damaged copies of the salt rewritten, not yet handed to a Replay.
    uint64_t repaired_copies_ = 0;
    // The copy beside the journal is known to hold salt_.
    bool kept_salt_sound_ = false;
    bool report_loaded_ = false;
    // report_path() holds a count (what unreported_ holds, or more while a rewrite is under way).
    bool report_on_disk_ = false;
    // The journal's salt: its header's, else the copy beside it, else (a journal begun here)
    // drawn at construction.
    JournalSalt salt_;
    // Records are written salted: the file begins with a header (or is empty, and gets one with
    // its first record). False only while a file of an earlier version is appended to.
    bool salted_ = true;
    // Set by tests only (MempoolJournalTestAccess), before the journal is used.
    std::function<void(std::string_view)> step_hook_;
};

}  // namespace brivane::rpc

#endif  // BRIVANE_RPC_MEMPOOL_PERSIST_JOURNAL_H
