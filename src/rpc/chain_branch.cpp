/*
 * Follows parent links from a former tip to the first active block, collecting index entries only;
 * block bodies are loaded in a separate step.
 */
#include "rpc/chain_branch.h"

#include <algorithm>
#include <iostream>
#include <optional>
#include <string>

#include "node/chain_state.h"
#include "util/hex.h"

namespace brivane::rpc {

LeftBranch FindLeftBranch(const node::ChainState& chain, const primitives::Hash256& former_tip) {
    LeftBranch branch;
    const node::BlockIndex* entry = chain.FindBlockIndex(util::HexEncode(former_tip.span()));
    branch.known = entry != nullptr;
    while (entry != nullptr) {
        const std::optional<node::BlockIndexInfo> info = chain.FindBlockIndexInfo(entry->hash_hex);
        // An entry without info counts as left, so the walk goes on to its parent.
        if (info && info->in_active_chain) break;
        branch.blocks.push_back(entry);
        entry = entry->prev;
    }
    // Null both for an unknown tip and for a walk that ran out of parents; `known` tells them
    // apart.
    branch.fork = entry;
    std::reverse(branch.blocks.begin(), branch.blocks.end());
    return branch;
}

std::vector<primitives::CBlock> ReadLeftBlocks(const node::ChainState& chain, const LeftBranch& branch) {
    std::vector<primitives::CBlock> blocks;
    blocks.reserve(branch.blocks.size());
    for (const node::BlockIndex* entry : branch.blocks) {
        primitives::CBlock block;
        std::string error;
        if (!chain.GetBlock(entry, &block, &error)) {
            std::cerr << "[chain] warn: cannot read disconnected block " + entry->hash_hex + ": " + error + "\n";
            // The result can be shorter than `branch.blocks`, so the two must not be paired by
            // index.
            continue;
        }
        blocks.push_back(std::move(block));
    }
    return blocks;
}

}  // namespace brivane::rpc
