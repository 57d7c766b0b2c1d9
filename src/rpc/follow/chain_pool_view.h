#ifndef BRIVANE_RPC_FOLLOW_CHAIN_POOL_VIEW_H
#define BRIVANE_RPC_FOLLOW_CHAIN_POOL_VIEW_H

// The wallet's view of the chain and the pool (wallet::ChainAndPoolView) made of the two, each
// asked under its own lock. A block moves transactions from the one to the other while the
// wallet asks: the chain state connects the block first, and only then does the pool let the
// block's transactions go. A transaction is therefore in the chain at every moment after the
// pool stopped holding it, and a question that asks the chain again after the pool said no is
// never fooled into taking a mined transaction for one that is nowhere. Every "no" of this view
// is given that way; a "yes" may come from either side at once.

#include <functional>
#include <optional>

#include "consensus/coins.h"
#include "primitives/hash256.h"
#include "primitives/transaction.h"
#include "wallet/wallet_reconcile.h"

namespace brivane::rpc {

// What the chain says; each call takes the chain's lock for itself.
struct ChainSide {
    // An unspent coin of the active chain.
    std::function<bool(const primitives::COutPoint&)> has_coin;
    // The active tip's hash (none for an empty chain): a different answer means that blocks
    // joined or left since.
    std::function<std::optional<primitives::Hash256>()> tip;
    // A copy of the hashes of every key a spend in the active chain revealed.
    std::function<consensus::RevealedPubkeySet()> copy_revealed;
};

// What the pool says; each call takes the pool's lock for itself.
struct PoolSide {
    // An output of a pool transaction.
    std::function<bool(const primitives::COutPoint&)> has_output;
    // A pool transaction spends the outpoint.
    std::function<bool(const primitives::COutPoint&)> spends;
    // A pool transaction revealed the key with this hash.
    std::function<bool(const primitives::Hash256&)> key_revealed;
};

// The chain's revealed keys as the view copied them, with the tip read just before the copy:
// the copy shows at least that tip. Copied when first asked, again only when the tip moved.
// Belongs to one caller, for the length of one reconciliation.
struct ChainKeysCopy {
    std::optional<consensus::RevealedPubkeySet> keys;
    std::optional<primitives::Hash256> tip;
};

// The view over both sides. `keys` must outlive the view.
wallet::ChainAndPoolView ComposeChainAndPoolView(ChainSide chain, PoolSide pool, ChainKeysCopy* keys);

}  // namespace brivane::rpc

#endif  // BRIVANE_RPC_FOLLOW_CHAIN_POOL_VIEW_H
