#ifndef BRIVANE_PRIMITIVES_TRANSACTION_SERIALIZE_H
#define BRIVANE_PRIMITIVES_TRANSACTION_SERIALIZE_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "primitives/transaction.h"

// The binary form of a transaction, in its plain and witness layouts:
//   version u32 | [0x00 0x01 marker and flag] | CompactSize #inputs, inputs |
//   CompactSize #outputs, outputs | [one witness stack per input] | lock_time u32
// The bracketed parts are present only in the witness layout, which is written only when
// witness data is asked for and some input has a non-empty witness stack, so a transaction
// without witness data has exactly one serialization.
namespace brivane::primitives {

// Byte counts of one serialization without (`base`) and with (`total`) witness data;
// `witness` = total - base.
struct SerializedSizes {
    uint64_t base = 0;
    uint64_t witness = 0;
    uint64_t total = 0;

    friend bool operator==(const SerializedSizes&, const SerializedSizes&) = default;
};

// The most items one input's witness stack may hold when read.
inline constexpr uint64_t kMaxWitnessItems = 64;

// Each input: prevout txid (32), prevout index (u32), CompactSize length and bytes of the
// unlocking descriptor, sequence (u32). The input count is not written.
void WriteTxIns(std::span<const CTxIn> vin, std::vector<uint8_t>& out);
// Each output: value (u64), CompactSize length and bytes of the script. No count.
void WriteTxOuts(std::span<const CTxOut> vout, std::vector<uint8_t>& out);
// For every input in order, also those with an empty stack: CompactSize item count, then
// each item length-prefixed.
void WriteWitnesses(std::span<const CTxIn> vin, std::vector<uint8_t>& out);

void SerializeTransaction(const CTransaction& tx, std::vector<uint8_t>& out, bool with_witness);
void SerializeTransactionNoWitness(const CTransaction& tx, std::vector<uint8_t>& out);

// Reads one transaction starting at `offset`. Counts and lengths use the legacy CompactSize
// reader when `legacy_compact_size` is set, the canonical one otherwise. With
// `allow_witness` false a marker byte fails the read at once. `inline_witness_fallback`
// (together with `allow_witness`) retries a failed read in the old layout that keeps each
// witness stack inside its input. On success `*tx` and `offset` receive the transaction and
// the position after it; on failure neither changes. Bytes after the transaction are not
// examined. Never throws for bad input.
bool DeserializeTransaction(std::span<const uint8_t> buffer, std::size_t& offset, CTransaction* tx,
                            bool allow_witness, bool inline_witness_fallback,
                            bool legacy_compact_size);

SerializedSizes GetTransactionSizes(const CTransaction& tx);

}  // namespace brivane::primitives

#endif  // BRIVANE_PRIMITIVES_TRANSACTION_SERIALIZE_H
