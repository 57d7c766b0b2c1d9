#ifndef BRIVANE_RPC_FOLLOW_CHAIN_FOLLOWER_H
#define BRIVANE_RPC_FOLLOW_CHAIN_FOLLOWER_H

// rpc/follow: how the pool and the wallet follow the chain. It owns only the block it followed
// last (followed_tip_mutex, a leaf); the wallet is used under wallet_mutex and the pool under
// mempool_mutex, the wallet's lock taken first when both are held.

// What happens when the chain moves, in one place: the branch walk that finds what a switch of
// branches disconnected, and (chain_follower.cpp) the RpcServer steps that every block joining
// the active chain runs: the pool takes back the disconnected branch's transactions, the wallet
// follows the block (or catches up across the switch) and follows the pool's changes; for a block
// a peer delivered, the wallet does so on its own thread (wallet_hand_over.h). The pool
// and the wallet stay with the RpcServer that owns them; the block-by-block scan of outputs is
// in wallet_scan.cpp, the pool's own removals in mempool/mempool.cpp.

#include <functional>
#include <unordered_set>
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

// The transactions of the blocks a switch of branches disconnected, as the wallet needs them
// to take back what only that branch made: read once, by the pass that returns them to the
// pool, and handed to the wallet's catch-up when its scan tip is the same former tip.
struct LeftBranchTxids {
    primitives::Hash256 former_tip;
    std::unordered_set<primitives::Hash256, primitives::Hash256Hasher> txids;
};

// Walks from `former_tip` down through the block index (the fields it reads never change) and
// asks the chain state, one shared lock per step, whether each block is still active. A tip
// that is still active gives an empty list with itself as the fork.
LeftBranch FindLeftBranch(const node::ChainState& chain, const primitives::Hash256& former_tip);

// Reads the blocks of `branch` lowest first, one at a time, and hands each to `visit` before the
// next is read, so that a long switch never holds more than one block. A block that cannot be
// read is skipped with a "[chain] warn: " line (its transactions then stay where they are).
void ForEachLeftBlock(const node::ChainState& chain, const LeftBranch& branch,
                      const std::function<void(const primitives::CBlock&)>& visit);

}  // namespace brivane::rpc

#endif  // BRIVANE_RPC_FOLLOW_CHAIN_FOLLOWER_H
