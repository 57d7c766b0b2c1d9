/*
 * Turns block headers and blocks into bytes and back, and computes a block's sizes without
 * serializing it. A block is written as its header, a CompactSize count and the transactions, and
 * read in the same order. The readers work on a local position and a local object, and hand both
 * to the caller only after the last field has parsed, so a failure partway changes nothing
 * outside.
 */
#include "primitives/block_serialize.h"

#include <algorithm>
#include <utility>

#include "primitives/serialize.h"

namespace brivane::primitives {
namespace {

// The smallest transaction: version 4 + no inputs 1 + no outputs 1 + lock_time 4. Bounds
// the transaction count against the bytes that remain before anything is reserved for `vtx`.
constexpr std::size_t kMinTransactionSize = 10;

// The offset is compared first because the subtraction is unsigned and would wrap if offset lay
// past the end.
bool ReadHash(std::span<const uint8_t> buffer, std::size_t& offset, Hash256* h) {
    if (offset > buffer.size() || buffer.size() - offset < Hash256::kSize) return false;
    std::copy_n(buffer.begin() + static_cast<std::ptrdiff_t>(offset), Hash256::kSize, h->begin());
    offset += Hash256::kSize;
    return true;
}

}  // namespace

void SerializeBlockHeader(const CBlockHeader& header, std::vector<uint8_t>& out) {
    out.reserve(out.size() + kBlockHeaderSize);
    WriteU32(out, header.version);
    out.insert(out.end(), header.prev_block_hash.begin(), header.prev_block_hash.end());
    out.insert(out.end(), header.merkle_root.begin(), header.merkle_root.end());
    WriteU32(out, static_cast<uint32_t>(header.time));  // low 32 bits only
    WriteU32(out, header.bits);
    WriteU32(out, header.nonce);
}

void SerializeBlock(const CBlock& block, std::vector<uint8_t>& out) {
    SerializeBlockHeader(block, out);
    WriteCompactSize(out, block.vtx.size());
    for (const CTransaction& tx : block.vtx) SerializeTransaction(tx, out, true);
}

bool DeserializeBlockHeader(std::span<const uint8_t> buffer, std::size_t& offset,
                            CBlockHeader* header) {
    if (header == nullptr) return false;
    if (offset > buffer.size() || buffer.size() - offset < kBlockHeaderSize) return false;
    std::size_t pos = offset;
    CBlockHeader h;
    uint32_t time = 0;
    // The length test above makes every field read below succeed.
    const bool ok = ReadU32(buffer, pos, &h.version) && ReadHash(buffer, pos, &h.prev_block_hash) &&
                    ReadHash(buffer, pos, &h.merkle_root) && ReadU32(buffer, pos, &time) &&
                    ReadU32(buffer, pos, &h.bits) && ReadU32(buffer, pos, &h.nonce);
    if (!ok) return false;
    // Read through a 32-bit local because the field is 64 bits wide; the assignment leaves its
    // high half zero.
    h.time = time;
    *header = h;
    offset = pos;
    return true;
}

bool DeserializeBlock(std::span<const uint8_t> buffer, std::size_t& offset, CBlock* block,
                      bool legacy_compact_size) {
    if (block == nullptr) return false;
    std::size_t pos = offset;
    CBlock parsed;
    if (!DeserializeBlockHeader(buffer, pos, &parsed)) return false;

    uint64_t count = 0;
    const bool read = legacy_compact_size ? ReadCompactSizeLenient(buffer, pos, &count)
                                          : ReadCompactSize(buffer, pos, &count);
    // With 1,000 bytes left, at most 100 transactions of 10 bytes could follow, so a count of 101
    // fails here before any memory is reserved for it.
    if (!read || count > (buffer.size() - pos) / kMinTransactionSize) return false;

    ReserveForCount(parsed.vtx, count, buffer.size() - pos);
    for (uint64_t i = 0; i < count; ++i) {
        // Each transaction is parsed in place at the back of the vector; a failure discards the
        // whole local block.
        if (!DeserializeTransaction(buffer, pos, &parsed.vtx.emplace_back(), true, false, legacy_compact_size)) {
            return false;
        }
    }
    *block = std::move(parsed);
    offset = pos;
    return true;
}

SerializedSizes GetBlockSizes(const CBlock& block) {
    SerializedSizes sizes;
    // The header and count belong to the base size: 300 transactions start it at 80 + 3 = 83
    // bytes.
    sizes.base = kBlockHeaderSize + CompactSizeLength(block.vtx.size());
    for (const CTransaction& tx : block.vtx) {
        const SerializedSizes tx_sizes = GetTransactionSizes(tx);
        sizes.base += tx_sizes.base;
        sizes.witness += tx_sizes.witness;
    }
    sizes.total = sizes.base + sizes.witness;
    return sizes;
}

}  // namespace brivane::primitives
