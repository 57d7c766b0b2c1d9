#ifndef BRIVANE_STORAGE_BLOCK_STORE_H
#define BRIVANE_STORAGE_BLOCK_STORE_H

#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <string>

#include "primitives/block.h"

// blocks.dat: the node's only store of full blocks. A plain concatenation of records with no
// file header, little-endian:
//   current form "BBL2": magic u32 | payload size u32 | SHA3-256 of the payload (32) | payload
//   legacy form  "BBLK": magic u32 | payload size u32 | payload          (read only)
// The payload is the block serialized with witness data, 1 to 1,048,576 bytes. A block's
// position is the byte offset of its record.
//
// The file only grows, except that a record cut short at its end (a crash mid-append, or a
// failed append) is cut away again, so that a new record never lands behind a fragment that
// would make the next walk see corruption. Only a real torn tail is cut: when a whole,
// verifying record follows the short one, the short one is damage in the middle of the file,
// and the file is left exactly as it is.
namespace brivane::storage {

inline constexpr uint32_t kBlockRecordMagic = 0x324C4242;        // bytes B B L 2
inline constexpr uint32_t kLegacyBlockRecordMagic = 0x42424C4B;  // bytes K L B B
inline constexpr uint32_t kMaxBlockRecordPayload = 1'048'576;
inline constexpr uint64_t kBlockRecordHeaderSize = 8;
inline constexpr uint64_t kBlockRecordDigestSize = 32;
// The position reported when none is known.
inline constexpr uint64_t kUnknownBlockPosition = 0xFFFFFFFFFFFFFFFF;

// Outcome of reading one record; the numeric values are part of the interface.
enum class RecordStatus : int {
    kOk = 0,         // a whole record was read, verified and parsed
    kEnd = 1,        // fewer than 8 bytes were left for the record header (none included)
    kReadError = 2,  // the header read failed short of the end, or the file ended or failed
                     // inside the digest or payload
    kCorrupt = 3,    // bad magic, size out of range, digest mismatch, unparsable payload, payload
                     // not consumed exactly, or a stream that is not usable
};

// What TrimTornTail found and did.
enum class TailRepair {
    kDone,     // the file (if any) now ends at a record boundary; a torn tail was cut if present
    kDamaged,  // a record in the file is damaged; nothing was changed
    kFailed,   // the file could not be read or cut
};

// A small object around the path. It keeps no other state and holds no lock of its own: the
// chain state serialises appends against reads and against each other under its lock. Every
// operation opens and closes the file.
class BlockStore {
public:
    using BlockCallback =
        std::function<bool(primitives::CBlock block, uint64_t record_number, uint64_t offset)>;

    // Stores the path and creates its missing parent directories; a failure to create them
    // throws std::filesystem::filesystem_error. The file itself is not created.
    explicit BlockStore(std::string path);

    // Whether anything exists at the path. A file-system error other than "not found" throws.
    [[nodiscard]] bool Exists() const;

    // Appends one current-form record. An empty serialization or one above 1,048,576 bytes
    // fails before the file is touched. A torn tail left by an earlier crash is cut away first,
    // as TrimTornTail does; a damaged file fails the append untouched. On success *position
    // (when non-null) is the record's offset, which is the file's size before the write. On
    // failure the file is cut back to its size before the call, and false is returned; the
    // write is synced to disk before success.
    bool AppendBlock(const primitives::CBlock& block, uint64_t* position);
    bool AppendBlock(const primitives::CBlock& block);

    // Walks the records from offset 0 and calls `callback` for each whole record with its
    // record number and offset. False when the file cannot be opened or a record is corrupt
    // (the walk never skips a bad record). A clean end, a read error or a record cut short at
    // the end ends the walk with true; so does a callback returning false. On false, *error
    // (when non-null) says why: "failed to open block store: <system text>" or "corrupt record
    // at offset N".
    bool ForEachBlock(const BlockCallback& callback) const;
    bool ForEachBlock(const BlockCallback& callback, std::string* error) const;

    // Reads the record at `offset`; `out` may be null (read and verify only). False for any
    // status other than kOk, including an offset at or past the end.
    bool ReadBlockAt(uint64_t offset, primitives::CBlock* out) const;

    // Reads one record at the stream's current position. *record_length (when non-null) is set
    // once the header is read and valid, to 8 + size (+ 32 for the current form), whatever
    // the rest of the record holds. *out (when non-null) receives the block on kOk only.
    static RecordStatus ReadRecord(std::istream& in, primitives::CBlock* out, uint64_t* record_length);

    // Size of the file for rolling back appends: 0 when nothing exists at the path, the file's
    // length when it exists, no value when the file system cannot tell.
    [[nodiscard]] std::optional<uint64_t> FileSize() const;

    // Rolls the file back to `size` bytes. Only ever shrinks: a file already at or below `size`
    // is left alone, because growing it would write zero bytes that read back as a corrupt
    // record. False with the system's message in *error (when non-null) if the resize fails.
    bool TruncateTo(uint64_t size, std::string* error);

    // Cuts away a torn tail: the bytes after the last whole record when they are fewer than 8,
    // or a record whose header announces more bytes than remain, and no whole, verifying
    // record starts anywhere after the start of that fragment. Each cut writes
    // "[chain] warn: cut torn block store tail at offset N (M bytes)" to standard error.
    // Record headers are examined up to the fragment; payloads only while looking for a
    // record after it. kDamaged, with nothing changed, for a bad magic or size ("corrupt
    // record at offset N") or for a short record that a whole one follows ("record at offset
    // N runs past the end of the file, but a whole record follows at offset M"). A missing
    // file needs no repair. On kDone *end (when non-null) is the offset just past the last
    // whole record. The file is always examined afresh, whatever this process saw of it before.
    TailRepair TrimTornTail(uint64_t* end, std::string* error);

    [[nodiscard]] const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace brivane::storage

#endif  // BRIVANE_STORAGE_BLOCK_STORE_H
