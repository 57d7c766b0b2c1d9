#ifndef BRIVANE_NODE_SNAPSHOT_META_H
#define BRIVANE_NODE_SNAPSHOT_META_H

#include <cstdint>
#include <string>

// The ".meta" companion of a snapshot file: which tip the snapshot belongs to. Text of exactly
// two lines, the height in decimal and the block hash as 64 lower-case hex digits, each ended by
// "\n". A snapshot whose meta file does not name the chain's best tip is never trusted.
namespace brivane::node {

// The snapshot path with ".meta" appended to its last component.
std::string SnapshotMetaPath(const std::string& snapshot_path);

// Replaces the meta file of `snapshot_path` atomically. On failure *error (when non-null)
// receives the atomic writer's text ("create_directories failed: ...", "writer failed",
// "rename failed: ..." and the like).
bool WriteSnapshotTipMeta(const std::string& snapshot_path, uint32_t height, const std::string& hash_hex,
                          std::string* error);

// Reads the meta file of `snapshot_path`. The height line is read like strtoull in base 10:
// leading white space and a sign are accepted, reading stops at the first non-digit, a minus
// negates modulo 2^64; no digits or a value beyond 64 bits fail, and a value of 2^32 or more
// reads as 4294967295. The second line is returned as read, unchecked; it may lack its final
// newline but must not be empty. False for a missing file, a missing or empty second line, or
// null outputs.
bool ReadSnapshotTipMeta(const std::string& snapshot_path, uint32_t* height, std::string* hash_hex);

}  // namespace brivane::node

#endif  // BRIVANE_NODE_SNAPSHOT_META_H
