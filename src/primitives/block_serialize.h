#ifndef BRIVANE_PRIMITIVES_BLOCK_SERIALIZE_H
#define BRIVANE_PRIMITIVES_BLOCK_SERIALIZE_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "primitives/block.h"
#include "primitives/transaction_serialize.h"

// The 80-byte block header and the block (header, CompactSize transaction count, every
// transaction with its witness data). Same conventions as the transaction functions.
namespace brivane::primitives {

inline constexpr std::size_t kBlockHeaderSize = 80;

// version u32 | prev_block_hash 32 | merkle_root 32 | low 32 bits of time | bits u32 | nonce u32
void SerializeBlockHeader(const CBlockHeader& header, std::vector<uint8_t>& out);
void SerializeBlock(const CBlock& block, std::vector<uint8_t>& out);

// Reads 80 bytes; the high half of `time` comes back zero. False when fewer remain.
bool DeserializeBlockHeader(std::span<const uint8_t> buffer, std::size_t& offset,
                            CBlockHeader* header);
// Reads one block; its transactions are read with the witness layout allowed, without the
// inline fallback, and with the CompactSize form chosen by `legacy_compact_size`. The block
// need not end the buffer: callers that need a record consumed whole compare the offset.
// On failure `*block` and `offset` are left unchanged.
bool DeserializeBlock(std::span<const uint8_t> buffer, std::size_t& offset, CBlock* block,
                      bool legacy_compact_size);

// base = 80 + length of the count + sum of the transactions' base sizes; witness = sum of
// their witness sizes; total = base + witness = length of SerializeBlock.
SerializedSizes GetBlockSizes(const CBlock& block);

}  // namespace brivane::primitives

#endif  // BRIVANE_PRIMITIVES_BLOCK_SERIALIZE_H
