/*
 * Looks up, before a block is applied, the entries it can touch, and later writes those values
 * back over the changed sets. Capture only reads the sets; Restore relies on the lists and the two
 * set sizes kept in the record.
 */
#include "node/chain_state_undo.h"

#include "consensus/tx_validation.h"

namespace brivane::node {

BlockUndo BlockUndo::Capture(const primitives::CBlock& block, const consensus::UTXOSet& coins,
                             const consensus::RevealedPubkeySet& revealed) {
    BlockUndo undo;
    undo.coin_count_ = coins.size();
    undo.key_count_ = revealed.size();
    const auto note = [&undo, &coins](const primitives::COutPoint& outpoint) {
        const consensus::Coin* coin = coins.Find(outpoint);
        undo.coins_.emplace_back(outpoint, coin == nullptr ? std::nullopt : std::optional<consensus::Coin>(*coin));
    };
    for (const primitives::CTransaction& tx : block.vtx) {
        if (!tx.IsCoinBase()) {
            for (const primitives::CTxIn& in : tx.vin) {
                note(in.prevout);
                // The key hash the validator records for this input. A block that reveals a
                // known key is rejected, so only unknown keys can have been added.
                if (in.witness.empty()) continue;
                const std::optional<primitives::Hash256> key_hash = consensus::RevealedKeyHash(in.witness[0]);
                if (key_hash && !revealed.Contains(*key_hash)) undo.new_keys_.push_back(*key_hash);
            }
        }
        const primitives::Hash256 txid = tx.GetTxid();
        // An output spent later in the same block is noted here and again as an input. Both
        // lookups see the sets before the block, so the two records agree.
        for (uint32_t j = 0; j < tx.vout.size(); ++j) note(primitives::COutPoint{txid, j});
    }
    return undo;
}

bool BlockUndo::Restore(consensus::UTXOSet* coins, consensus::RevealedPubkeySet* revealed) {
    for (const primitives::Hash256& key_hash : new_keys_) revealed->Erase(key_hash);
    for (auto& [outpoint, coin] : coins_) {
        if (coin)
            coins->InsertOrAssign(outpoint, consensus::Coin(*coin));
        else
            coins->Erase(outpoint);
    }
    // With 100 coins, a block spending 1 and creating 2 leaves 101; putting back 1 and erasing 2
    // gives 100 again. Equal sizes do not prove equal contents.
    return coins->size() == coin_count_ && revealed->size() == key_count_;
}

}  // namespace brivane::node
