#ifndef BRIVANE_RPC_CHAIN_BRANCH_H
#define BRIVANE_RPC_CHAIN_BRANCH_H

#include <vector>

#include "node/block_index.h"
#include "primitives/block.h"
#include "primitives/hash256.h"

namespace brivane::node {
class ChainState;
}  // namespace brivane::node

namespace brivane::rpc {

// The part of a branch that the active chain has left: the blocks from a former tip down to,
// not including, its highest ancestor that is still active.
struct LeftBranch {
    bool known = false;  // the chain state knows the former tip at all
    // Lowest first, so that their transactions can be offered again in the order they were
    // mined. Entries of the block index: valid for the chain state's life.
    std::vector<const node::BlockIndex*> blocks;
    const node::BlockIndex* fork = nullptr;  // highest active ancestor; null when none is active
};

// Walks from `former_tip` down through the block index (the fields it reads never change) and
// asks the chain state, one shared lock per step, whether each block is still active. A tip
// that is still active gives an empty list with itself as the fork.
LeftBranch FindLeftBranch(const node::ChainState& chain, const primitives::Hash256& former_tip);

// The blocks of `branch` that can be read, lowest first; a block that cannot be read is
// skipped with a "[chain] warn: " line (its transactions then stay where they are).
std::vector<primitives::CBlock> ReadLeftBlocks(const node::ChainState& chain, const LeftBranch& branch);

}  // namespace brivane::rpc

#endif  // BRIVANE_RPC_CHAIN_BRANCH_H
