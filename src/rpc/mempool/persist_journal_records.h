#ifndef BRIVANE_RPC_MEMPOOL_PERSIST_JOURNAL_RECORDS_H
#define BRIVANE_RPC_MEMPOOL_PERSIST_JOURNAL_RECORDS_H

// The journal's records as bytes (persist_journal.h describes the layout): how one is encoded,
// how its payload reads, and the walk over a file that finds every intact record, including
// those that follow damage, and tells apart the stretches that could not be read.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "primitives/hash256.h"
#include "primitives/transaction.h"

namespace brivane::rpc {

// One transaction the journal kept, with its first-seen time in the pool.
struct JournalRecord {
    primitives::CTransaction tx;
    int64_t time_first_seen = 0;
};

// What one intact record says.
struct DecodedJournalRecord {
    bool removal = false;
    JournalRecord added;          // when !removal
    primitives::Hash256 removed;  // when removal
};

// The journal's own secret: drawn at random when the journal is begun and kept as long as it
// lives, over every file written at its path (in each file's header, and beside it), and folded
// into every record's check. Bytes inside a transaction are chosen by whoever made it,
// who cannot know this value, so they never pass for a record of the file.
struct JournalSalt {
    static constexpr std::size_t kSize = 16;
    std::array<uint8_t, kSize> bytes{};
    friend bool operator==(const JournalSalt&, const JournalSalt&) = default;
};

// A fresh salt from the system's random source.
JournalSalt NewJournalSalt();

// One copy of the salt as the journal keeps it:
//   ["BVJ1"][salt: 16 bytes][first 4 bytes of SHA-256("BVJ1" || salt)]
constexpr std::size_t kJournalSaltCopyBytes = 24;
std::array<uint8_t, kJournalSaltCopyBytes> EncodeJournalSaltCopy(const JournalSalt& salt);
// The salt of a sound copy; none when `bytes` is not exactly one.
std::optional<JournalSalt> DecodeJournalSaltCopy(std::span<const uint8_t> bytes);

// The header that begins a salted journal: the same copy twice. Its first four bytes, read as a
// record's length, exceed any record's, so a journal of an earlier version (records from its
// first byte on, checked without a salt) is told apart by them and read by its own rules.
constexpr std::size_t kJournalHeaderBytes = 2 * kJournalSaltCopyBytes;
std::array<uint8_t, kJournalHeaderBytes> EncodeJournalHeader(const JournalSalt& salt);

// Appends one whole record to `out`: the admission of `tx` at `time_field`, or, with the
// removal mark as `time_field` and `tx` null, the removal of `txid`. With `salt`, its check is
// the first 4 bytes of SHA-256(salt || SHA-256(payload)); without (a journal of an earlier
// version, still appended to until a full save empties it), those of SHA-256(payload).
void EncodeJournalRecord(std::vector<uint8_t>* out, const JournalSalt* salt, int64_t time_field,
                         const primitives::CTransaction* tx, const primitives::Hash256* txid);
// An unsalted record, as an earlier version wrote it.
inline void EncodeJournalRecord(std::vector<uint8_t>* out, int64_t time_field, const primitives::CTransaction* tx,
                                const primitives::Hash256* txid) {
    EncodeJournalRecord(out, nullptr, time_field, tx, txid);
}

// A stretch [begin, end) of the file.
struct JournalByteRange {
    uint64_t begin = 0;
    uint64_t end = 0;
};

// A stretch between intact records (or before the first, or after the last).
struct JournalGap {
    JournalByteRange range;
    // Where its last non-zero byte ends: range.begin when the gap is all zeros (what a crash
    // leaves past a file's written end, or a file system's hole), which holds no record.
    uint64_t data_end = 0;
    // The records lost in it: those its length fields chain through when they lead exactly to
    // its end, else one (which is all that can be told of a stretch whose lengths do not hold).
    uint64_t records = 0;
};

struct JournalScan {
    // The salt the records are checked with: the header's, or, when both of its copies are
    // damaged, the copy kept beside the file. None for a file of an earlier version, or one whose
    // every copy of the salt is lost (its records then fail their checks, as damage).
    std::optional<JournalSalt> salt;
    // How many of the header's two copies are damaged (or tell another salt than the first
    // sound one), in a file read with a salt: a file shorter than its header counts both.
    uint32_t damaged_header_copies = 0;
    uint64_t header_bytes = 0;    // kJournalHeaderBytes with a salt, else 0
    uint64_t intact_end = 0;      // the end of the last intact record (the header's, before any)
    uint64_t intact_bytes = 0;    // the sum of all intact records' sizes, and the header's
    std::vector<JournalGap> gaps;  // in file order; a gap of zeros too
    // What the walk read and hashed: a few times the file's size at most, whatever its bytes.
    uint64_t examined_bytes = 0;
};

// Walks the first `size` bytes of the file one record at a time, in memory bounded by one
// window and one record whatever the file's size, and hands each intact record to `on_record`
// (may be empty) in file order. After a stretch that is no intact record it looks for the next
// one byte by byte (jumping over zeros and holes), so that a wrong length or a torn record costs
// only itself. In a salted file every record found so whose check passes is taken, whatever
// surrounds it: only the file's writer can form one. In a file without a salt a checksum alone
// would take a record that the bytes inside a transaction form, so a record found so is taken
// only where the length fields of the damaged stretch lead to it, or when what follows it is
// sound as well (the end, zeros, another intact record). The work is bounded by a multiple of
// `size`; past it, the rest is one damaged stretch. False with errno set when reading fails.
// `kept_salt` (may be null): the copy of the salt kept beside the file. A non-empty file whose
// header has no sound copy and that does not begin with a record of an earlier version is read
// with it, its first kJournalHeaderBytes taken for the damaged header (not for records).
bool ScanJournalFile(int fd, uint64_t size, const std::function<void(DecodedJournalRecord&&)>& on_record,
                     JournalScan* scan, const JournalSalt* kept_salt = nullptr);

}  // namespace brivane::rpc

#endif  // BRIVANE_RPC_MEMPOOL_PERSIST_JOURNAL_RECORDS_H
