#include "rpc/follow/chain_pool_view.h"

#include <utility>

namespace brivane::rpc {
namespace {

// Takes a fresh copy of the chain's revealed keys. The tip is read before the copy, so that the
// copy shows at least the tip it is stored with.
void CopyChainKeys(const ChainSide& chain, ChainKeysCopy* keys, std::optional<primitives::Hash256> tip) {
    keys->tip = std::move(tip);
    keys->keys = chain.copy_revealed();
}

}  // namespace

wallet::ChainAndPoolView ComposeChainAndPoolView(ChainSide chain, PoolSide pool, ChainKeysCopy* keys) {
    return wallet::ChainAndPoolView{
        .available =
            [chain, pool](const primitives::COutPoint& outpoint) {
                // Asked again after the pool: a block that took the transaction from the pool
                // meanwhile was connected before the pool let it go.
                return chain.has_coin(outpoint) || pool.has_output(outpoint) || chain.has_coin(outpoint);
            },
        .spent_by_pool = [pool](const primitives::COutPoint& outpoint) { return pool.spends(outpoint); },
        .key_revealed =
            [chain, pool, keys](const primitives::Hash256& key_hash) {
                if (!keys->keys) CopyChainKeys(chain, keys, chain.tip());
                if (keys->keys->Contains(key_hash) || pool.key_revealed(key_hash)) return true;
                // The copy may be older than a block that took the revealing spend from the pool
                // before the pool was asked; a tip that moved since the copy tells.
                std::optional<primitives::Hash256> now = chain.tip();
                if (now == keys->tip) return false;
                CopyChainKeys(chain, keys, std::move(now));
                return keys->keys->Contains(key_hash);
            },
    };
}

}  // namespace brivane::rpc
