#ifndef BRIVANE_PRIMITIVES_MERKLE_H
#define BRIVANE_PRIMITIVES_MERKLE_H

#include <span>
#include <vector>

#include "primitives/hash256.h"
#include "primitives/transaction.h"

// Merkle roots over a block's transactions. Each parent is double SHA3-256 of its two
// children concatenated; an odd node at the end of a level is paired with itself; a single
// leaf is the root; no transactions give the all-zero hash.
namespace brivane::primitives {

// Tree over the txids, in block order.
Hash256 ComputeMerkleRoot(std::span<const CTransaction> txs);

// Tree over the wtxids. When the first transaction has coinbase shape (one input with a
// null outpoint) its leaf is 32 zero bytes, since the coinbase carries the commitment to
// this root and cannot commit to itself.
Hash256 ComputeWitnessMerkleRoot(std::span<const CTransaction> txs);

// The same tree over leaves the caller already has (for instance ids hashed on several
// threads); the two functions above are this over their own leaves.
Hash256 ComputeMerkleRootFromLeaves(std::vector<Hash256> leaves);

}  // namespace brivane::primitives

#endif  // BRIVANE_PRIMITIVES_MERKLE_H
