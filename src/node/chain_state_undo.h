#ifndef BRIVANE_NODE_CHAIN_STATE_UNDO_H
#define BRIVANE_NODE_CHAIN_STATE_UNDO_H

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "consensus/coins.h"
#include "primitives/block.h"
#include "primitives/hash256.h"
#include "primitives/transaction.h"

namespace brivane::node {

// What connecting one block is about to change in the coin and revealed-key sets, taken before
// the block is applied to the live sets. The validator takes back a block it rejects by itself;
// this record takes back a block it accepted when a later step of connecting it (the append to
// blocks.dat) fails, so that the sets never run ahead of the stored chain and no copy of a
// whole set is needed per block.
//
// It holds the prior state of every entry the block can touch: the coin under each outpoint the
// block spends or creates (or that there was none), and each key the block's inputs reveal that
// was not yet recorded. Because these are prior values, not a log of steps, putting them back
// needs no particular order.
class BlockUndo {
public:
    // Call with the sets as they are before `block` is applied to them.
    static BlockUndo Capture(const primitives::CBlock& block, const consensus::UTXOSet& coins,
                             const consensus::RevealedPubkeySet& revealed);

    // Given the sets with exactly the captured block applied since Capture, returns them to their
    // state at Capture. False when the result does not even have the sizes the sets had then,
    // which means the sets were changed by something else: the caller must rebuild them.
    bool Restore(consensus::UTXOSet* coins, consensus::RevealedPubkeySet* revealed);

private:
    std::vector<std::pair<primitives::COutPoint, std::optional<consensus::Coin>>> coins_;
    std::vector<primitives::Hash256> new_keys_;
    std::size_t coin_count_ = 0;
    std::size_t key_count_ = 0;
};

}  // namespace brivane::node

#endif  // BRIVANE_NODE_CHAIN_STATE_UNDO_H
