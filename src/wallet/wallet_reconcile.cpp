#include "wallet/wallet_reconcile.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "crypto/sha3.h"

namespace brivane::wallet {

ReconcileResult RestoreSpendable(HDWallet& wallet, const ChainAndPoolView& view) {
    ReconcileResult result;
    std::vector<uint32_t> released_keys;
    for (WalletUtxo& utxo : wallet.utxos) {
        if (utxo.watch_only || !utxo.spent) continue;
        const primitives::COutPoint outpoint{utxo.txid, utxo.vout};
        if (!view.available(outpoint) || view.spent_by_pool(outpoint)) continue;
        utxo.spent = false;
        ++result.released;
        released_keys.push_back(utxo.key_index);
    }

    const auto phantom = [&view](const WalletUtxo& utxo) {
        return utxo.is_change && !utxo.spent && !utxo.watch_only &&
               !view.available(primitives::COutPoint{utxo.txid, utxo.vout});
    };
    const auto first_dropped = std::remove_if(wallet.utxos.begin(), wallet.utxos.end(), phantom);
    result.dropped = static_cast<std::size_t>(std::distance(first_dropped, wallet.utxos.end()));
    wallet.utxos.erase(first_dropped, wallet.utxos.end());

    // A key signs at most once on the chain: it may sign again only while no spend that
    // revealed it is in the chain or the pool.
    std::sort(released_keys.begin(), released_keys.end());
    released_keys.erase(std::unique(released_keys.begin(), released_keys.end()), released_keys.end());
    for (const uint32_t key_index : released_keys) {
        if (!wallet.IsKeyIndexBurned(key_index)) continue;
        const DerivedKey derived = wallet.DeriveKey(key_index);
        if (!derived.key || view.key_revealed(crypto::Sha3_256(derived.key->public_key))) continue;
        wallet.burned_key_indices.erase(
            std::lower_bound(wallet.burned_key_indices.begin(), wallet.burned_key_indices.end(), key_index));
        ++result.unburned;
    }
    return result;
}

std::size_t DropOutputsOf(HDWallet& wallet, const std::function<bool(const primitives::Hash256&)>& gone) {
    const auto first = std::remove_if(wallet.utxos.begin(), wallet.utxos.end(),
                                      [&gone](const WalletUtxo& utxo) { return gone(utxo.txid); });
    const auto removed = static_cast<std::size_t>(std::distance(first, wallet.utxos.end()));
    wallet.utxos.erase(first, wallet.utxos.end());
    return removed;
}

}  // namespace brivane::wallet
