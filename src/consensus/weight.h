#ifndef BRIVANE_CONSENSUS_WEIGHT_H
#define BRIVANE_CONSENSUS_WEIGHT_H

#include <cstdint>

#include "primitives/block.h"

namespace brivane::consensus {

// Consensus limit on block weight.
inline constexpr uint64_t kMaxBlockWeight = 8'000'000;

struct BlockWeightStats {
    uint64_t base_size = 0;     // serialized size without witness data
    uint64_t witness_size = 0;  // bytes the witness data adds
    uint64_t weight = 0;        // 4 * base_size + witness_size
    // Sum over every input (coinbase included) with at least two witness items of the length
    // of item 1, the signature.
    uint64_t signature_bytes = 0;

    friend bool operator==(const BlockWeightStats&, const BlockWeightStats&) = default;
};

BlockWeightStats MeasureBlockWeight(const primitives::CBlock& block);

// The weight limit a block is held to. The figures are accepted but do not move it: the
// limit is always kMaxBlockWeight.
uint64_t GetAdaptiveWeightLimit(const BlockWeightStats& stats);

}  // namespace brivane::consensus

#endif  // BRIVANE_CONSENSUS_WEIGHT_H
