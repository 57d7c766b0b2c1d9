#ifndef BRIVANE_PRIMITIVES_BLOCK_H
#define BRIVANE_PRIMITIVES_BLOCK_H

#include <cstdint>
#include <vector>

#include "primitives/hash256.h"
#include "primitives/transaction.h"

namespace brivane::primitives {

struct CBlockHeader {
    uint32_t version = 1;
    Hash256 prev_block_hash{};
    Hash256 merkle_root{};
    // Seconds since the Unix epoch. 64 bits in memory, but only the low 32 bits are
    // serialized and hashed; a header read from bytes has the high half zero.
    uint64_t time = 0;
    uint32_t bits = 0;
    uint32_t nonce = 0;

    // Double SHA-256 of the 80-byte header serialization; also the proof-of-work hash.
    [[nodiscard]] Hash256 GetHash() const;

    friend bool operator==(const CBlockHeader&, const CBlockHeader&) = default;
};

// A block is its header followed by the transactions, so it can be passed wherever a header
// is expected and hashes the same as its header. No virtual members: a plain value type.
struct CBlock : CBlockHeader {
    // vtx[0] is the coinbase.
    std::vector<CTransaction> vtx;

    friend bool operator==(const CBlock&, const CBlock&) = default;
};

}  // namespace brivane::primitives

#endif  // BRIVANE_PRIMITIVES_BLOCK_H
