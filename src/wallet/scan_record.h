#ifndef BRIVANE_WALLET_SCAN_RECORD_H
#define BRIVANE_WALLET_SCAN_RECORD_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "primitives/hash256.h"

// How far the chain scan of a wallet got, kept in a small file beside the wallet file rather than
// in it, so that the wallet file keeps its format and is not rewritten (an Argon2id save) for
// every block that pays the wallet nothing.
//
// File "<wallet path>.scan", 74 bytes, little-endian:
//   0  magic u32 0x52535742 (bytes 42 57 53 52)   4  version u16 (1)
//   6  height u32 of the last scanned block       10 its 32-byte hash
//   42 SHA3-256 of the wallet file the record goes with
// The record speaks only for that exact file: after a save the record is written anew, and a
// wallet file put back from a backup (or a crash between the two writes) leaves a digest that no
// longer matches, so the record is ignored rather than trusted.
namespace brivane::wallet {

// The last block the chain scan covered: its outputs and those of every block below it on its
// branch are in the wallet.
struct ScanTip {
    uint32_t height = 0;
    primitives::Hash256 hash;

    friend bool operator==(const ScanTip&, const ScanTip&) = default;
};

struct ScanRecord {
    ScanTip tip;
    primitives::Hash256 wallet_digest;  // SHA3-256 of the wallet file's bytes
};

// Where the chain holds a block: its height when the block is known (on the active chain or
// another branch), nothing otherwise.
using KnownBlockHeight = std::function<std::optional<uint64_t>(const primitives::Hash256&)>;

inline constexpr uint32_t kScanRecordMagic = 0x52535742;
inline constexpr uint16_t kScanRecordVersion = 1;
inline constexpr std::size_t kScanRecordBytes = 74;

// "<wallet path>.scan".
std::string ScanRecordPath(const std::string& wallet_path);

// The record at `path`; nothing when the file is missing, of another size, magic or version.
// When something is at `path` that is no usable record (not a regular file, unreadable, of
// another size, magic or version), *problem (may be null) says what; it is left empty for a
// missing file and for a record read.
std::optional<ScanRecord> ReadScanRecord(const std::string& path, std::string* problem = nullptr);

// Replaces the record at `path` atomically; false with the writer's reason in *error (may be
// null).
bool WriteScanRecord(const std::string& path, const ScanRecord& record, std::string* error);

// Removes the record at `path`, if any (a missing one is no failure); false with the reason in
// *error (may be null) when something stays there. A directory is never removed.
bool RemoveScanRecord(const std::string& path, std::string* error);

}  // namespace brivane::wallet

#endif  // BRIVANE_WALLET_SCAN_RECORD_H
