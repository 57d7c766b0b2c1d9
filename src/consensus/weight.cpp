#include "consensus/weight.h"

#include "primitives/block_serialize.h"

namespace brivane::consensus {

BlockWeightStats MeasureBlockWeight(const primitives::CBlock& block) {
    const primitives::SerializedSizes sizes = primitives::GetBlockSizes(block);
    BlockWeightStats stats;
    stats.base_size = sizes.base;
    stats.witness_size = sizes.witness;
    // Sizes of anything held in memory are far below 2^61, so the product cannot wrap.
    stats.weight = 4 * stats.base_size + stats.witness_size;
    for (const auto& tx : block.vtx) {
        for (const auto& in : tx.vin) {
            if (in.witness.size() >= 2) stats.signature_bytes += in.witness[1].size();
        }
    }
    return stats;
}

uint64_t GetAdaptiveWeightLimit(const BlockWeightStats& /*stats*/) { return kMaxBlockWeight; }

}  // namespace brivane::consensus
