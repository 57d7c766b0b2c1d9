#include "primitives/merkle.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "crypto/sha3.h"

namespace brivane::primitives {
namespace {

// Reduces the leaves level by level in place; `level` must not be empty.
Hash256 RootFromLeaves(std::vector<Hash256> level) {
    std::array<uint8_t, 2 * Hash256::kSize> pair{};
    while (level.size() > 1) {
        const std::size_t parents = (level.size() + 1) / 2;
        for (std::size_t i = 0; i < parents; ++i) {
            const Hash256& left = level[2 * i];
            // The last node of an odd-sized level is its own sibling.
            const Hash256& right = 2 * i + 1 < level.size() ? level[2 * i + 1] : left;
            std::copy(left.begin(), left.end(), pair.begin());
            std::copy(right.begin(), right.end(), pair.begin() + Hash256::kSize);
            // Parent i is written only after children 2i and 2i+1 (both >= i) were read.
            level[i] = crypto::DoubleSha3_256(pair);
        }
        level.resize(parents);
    }
    return level.front();
}

}  // namespace

Hash256 ComputeMerkleRootFromLeaves(std::vector<Hash256> leaves) {
    if (leaves.empty()) return Hash256{};
    return RootFromLeaves(std::move(leaves));
}

Hash256 ComputeMerkleRoot(std::span<const CTransaction> txs) {
    if (txs.empty()) return Hash256{};
    std::vector<Hash256> leaves;
    leaves.reserve(txs.size());
    for (const CTransaction& tx : txs) leaves.push_back(tx.GetTxid());
    return RootFromLeaves(std::move(leaves));
}

Hash256 ComputeWitnessMerkleRoot(std::span<const CTransaction> txs) {
    if (txs.empty()) return Hash256{};
    std::vector<Hash256> leaves;
    leaves.reserve(txs.size());
    for (std::size_t i = 0; i < txs.size(); ++i) {
        leaves.push_back(i == 0 && txs[0].IsCoinBase() ? Hash256{} : txs[i].GetWtxid());
    }
    return RootFromLeaves(std::move(leaves));
}

}  // namespace brivane::primitives
