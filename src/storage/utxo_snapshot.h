#ifndef BRIVANE_STORAGE_UTXO_SNAPSHOT_H
#define BRIVANE_STORAGE_UTXO_SNAPSHOT_H

#include <cstdint>
#include <string>

#include "consensus/coins.h"

// utxo.dat: the coin set after the active tip. Little-endian.
//   current form: "BTX2" | u16 version 2 | CompactSize name length | network name |
//                 genesis hash (32) | u64 count | count entries:
//                 txid (32) | index u32 | record length u32 (1..4,194,304) | coin record |
//                 SHA3-256(txid | index | record)
//   legacy form (read only): "BTXO" | u64 count | count entries: txid | index | length | record
//   coin record: height u32 | coinbase byte | value u64 | CompactSize script length | script
// Written in the set's iteration order; every entry carries its own digest, so damage is found
// entry by entry.
namespace brivane::storage {

inline constexpr uint32_t kUTXOSnapshotMagic = 0x32585442;        // bytes B T X 2
inline constexpr uint32_t kLegacyUTXOSnapshotMagic = 0x4254584F;  // bytes O X T B
inline constexpr uint16_t kUTXOSnapshotVersion = 2;
inline constexpr uint32_t kMaxCoinRecordSize = 4'194'304;

// Replaces the file at `path` atomically with the current form for the current network. False
// when a write fails or a coin record would exceed 4,194,304 bytes; the old file then stays.
bool SaveUTXOSnapshot(const consensus::UTXOSet& set, const std::string& path);

// Reads either form and inserts every entry into *set (overwriting equal outpoints). The current
// form must name the current network and genesis block, and in either form the counted entries
// must end exactly at the end of the file: bytes after them mean the count was damaged, and a
// set missing those coins must never be trusted. False at the first failure; entries inserted
// before it stay in the set, so a caller that gets false must rebuild the set.
bool LoadUTXOSnapshot(consensus::UTXOSet* set, const std::string& path);

}  // namespace brivane::storage

#endif  // BRIVANE_STORAGE_UTXO_SNAPSHOT_H
