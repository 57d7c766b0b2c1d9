#ifndef BRIVANE_STORAGE_PUBKEYS_SNAPSHOT_H
#define BRIVANE_STORAGE_PUBKEYS_SNAPSHOT_H

#include <cstdint>
#include <string>

#include "consensus/coins.h"

// utxo.dat.pubkeys: the revealed-key set after the active tip. Little-endian:
//   "BPK1" | u16 version 1 | CompactSize name length | network name | genesis hash (32) |
//   u64 count | count entries: key hash (32) | SHA3-256 of those 32 bytes
// Keys are written in ascending byte order, so equal sets give equal files.
namespace brivane::storage {

inline constexpr uint32_t kPubkeysSnapshotMagic = 0x314B5042;  // bytes B P K 1
inline constexpr uint16_t kPubkeysSnapshotVersion = 1;

// Replaces the file at `path` atomically; false when a write fails (the old file then stays).
bool SaveRevealedPubkeysSnapshot(const consensus::RevealedPubkeySet& set, const std::string& path);

// Checks magic, version and the current network, then empties *set and fills it. False at the
// first failure, including a damaged entry, a key listed twice, or bytes after the counted
// entries (a damaged count); the set may then hold part of the file, so a caller that gets
// false must rebuild it.
bool LoadRevealedPubkeysSnapshot(consensus::RevealedPubkeySet* set, const std::string& path);

}  // namespace brivane::storage

#endif  // BRIVANE_STORAGE_PUBKEYS_SNAPSHOT_H
