#include "wallet/wallet_reconcile.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "consensus/coins.h"
#include "consensus/script.h"

namespace brivane::wallet {
namespace {

// Marks what `tx` spends; returns how many outputs were newly marked, and sets *spends_wallet
// when any input spends a wallet output (marked before or not).
std::size_t MarkSpentByTx(HDWallet& wallet, const primitives::CTransaction& tx, bool* spends_wallet) {
    std::size_t marked = 0;
    if (tx.IsCoinBase()) return 0;
    for (const primitives::CTxIn& input : tx.vin) {
        const std::optional<std::size_t> position = wallet.utxos.Find(input.prevout);
        if (!position) continue;
        WalletUtxo& utxo = wallet.utxos[*position];
        if (spends_wallet != nullptr) *spends_wallet = true;
        if (!utxo.watch_only) wallet.BurnKeyIndex(utxo.key_index);
        if (utxo.spent) continue;
        utxo.spent = true;
        ++marked;
    }
    return marked;
}

using TxidSet = std::unordered_set<primitives::Hash256, primitives::Hash256Hasher>;

// Clears the spent flag of `utxo` when what spent it is neither in the chain nor in the pool:
// the output is still available and no pool transaction spends it. The key of an own output
// goes to *released_keys. True when the flag was cleared.
bool ReleaseIfUnspent(WalletUtxo& utxo, const ChainAndPoolView& view, std::vector<uint32_t>* released_keys) {
    const primitives::COutPoint outpoint{utxo.txid, utxo.vout};
    // The pool first: a spend that a block takes from the pool after this question is in the
    // chain by the time the output's availability is asked, and the output is no coin then.
    // Asked the other way round, a coin seen just before the block and no pool spend seen just
    // after it would release an output the chain has spent.
    if (view.spent_by_pool(outpoint) || !view.available(outpoint)) return false;
    utxo.spent = false;
    if (!utxo.watch_only) released_keys->push_back(utxo.key_index);
    return true;
}

// The change of a send that is neither in the chain nor in the pool.
bool IsPhantomChange(const WalletUtxo& utxo, const ChainAndPoolView& view) {
    return utxo.is_change && !utxo.spent && !utxo.watch_only &&
           !view.available(primitives::COutPoint{utxo.txid, utxo.vout});
}

// No output of `tx` (whose txid is `txid`) can be spent now: it is neither a coin of the chain
// nor an output of a pool transaction.
bool NoOutputAvailable(const primitives::CTransaction& tx, const primitives::Hash256& txid,
                       const ChainAndPoolView& view) {
    for (std::size_t index = 0; index < tx.vout.size(); ++index) {
        if (view.available(primitives::COutPoint{txid, static_cast<uint32_t>(index)})) return false;
    }
    return true;
}

// A key signs at most once on the chain: a released key may sign again only while no spend
// that revealed it is in the chain or the pool. Returns how many keys were unburned.
std::size_t UnburnReleasedKeys(HDWallet& wallet, const ChainAndPoolView& view, std::vector<uint32_t> released_keys) {
    std::sort(released_keys.begin(), released_keys.end());
    released_keys.erase(std::unique(released_keys.begin(), released_keys.end()), released_keys.end());
    std::erase_if(released_keys, [&wallet](uint32_t key_index) { return !wallet.IsKeyIndexBurned(key_index); });
    // The entries keep their keys' hashes from the derivation that made them; any still without
    // one have their keys generated in one batch rather than one after another.
    wallet.PreparePublicKeyHashes(released_keys);
    std::size_t unburned = 0;
    for (const uint32_t key_index : released_keys) {
        if (view.key_revealed(wallet.PublicKeyHash(key_index))) continue;
        wallet.burned_key_indices.erase(
            std::lower_bound(wallet.burned_key_indices.begin(), wallet.burned_key_indices.end(), key_index));
        ++unburned;
    }
    return unburned;
}

// The first half of whether the payment `txid`, whose outputs the wallet holds at `positions`,
// is neither in the chain nor in the pool (DropVanishedPayments tells why this is enough): no
// output of it up to the last one held is a coin or in the pool, and none held is watched.
bool NoOutputOfPaymentAvailable(const HDWallet& wallet, const primitives::Hash256& txid,
                                std::span<const std::size_t> positions, const ChainAndPoolView& view) {
    uint64_t last = 0;
    for (const std::size_t position : positions) {
        const WalletUtxo& utxo = wallet.utxos[position];
        // Watched outputs are learnt only from blocks, and carry no key to ask about.
        if (utxo.watch_only) return false;
        last = std::max<uint64_t>(last, utxo.vout);
    }
    for (uint64_t index = 0; index <= last; ++index) {
        if (view.available(primitives::COutPoint{txid, static_cast<uint32_t>(index)})) return false;
    }
    return true;
}

// The second half: no key of an output held at `positions` was revealed by the chain or the
// pool. The first question may copy the chain's revealed keys.
bool NoKeyOfPaymentRevealed(HDWallet& wallet, std::span<const std::size_t> positions, const ChainAndPoolView& view) {
    for (const std::size_t position : positions) {
        if (view.key_revealed(wallet.PublicKeyHash(wallet.utxos[position].key_index))) return false;
    }
    return true;
}

}  // namespace

std::size_t MarkSpentByBlock(HDWallet& wallet, const primitives::CBlock& block) {
    if (wallet.utxos.empty()) return 0;
    std::size_t marked = 0;
    for (const primitives::CTransaction& tx : block.vtx) marked += MarkSpentByTx(wallet, tx, nullptr);
    return marked;
}

bool LearnPoolTransactions(HDWallet& wallet, std::span<const primitives::CTransaction> txs) {
    const std::size_t burned_before = wallet.burned_key_indices.size();
    bool changed = false;
    for (const primitives::CTransaction& tx : txs) {
        bool spends_wallet = false;
        if (MarkSpentByTx(wallet, tx, &spends_wallet) != 0) changed = true;
        // A payment of this wallet puts its change last, after the payees (a payment without
        // change has no such output): only that output is held, as the send holds it.
        if (!spends_wallet || tx.vout.size() < 2) continue;
        const primitives::Hash256 txid = tx.GetTxid();
        {
            const std::size_t index = tx.vout.size() - 1;
            const primitives::CTxOut& output = tx.vout[index];
            primitives::Hash256 program;
            if (!consensus::MatchP2BHScript(output.script_pubkey, &program)) continue;
            const auto own = wallet.commitment_index.find(program);
            if (own == wallet.commitment_index.end() || !primitives::MoneyRange(output.value)) continue;
            const primitives::COutPoint outpoint{txid, static_cast<uint32_t>(index)};
            wallet.unmined_payments.insert(txid);
            if (wallet.utxos.Find(outpoint)) continue;
            const AddressEntry& entry = wallet.addresses.at(own->second);
            WalletUtxo change;
            change.txid = txid;
            change.vout = outpoint.index;
            change.value = output.value;
            change.script_pubkey = output.script_pubkey;
            change.key_index = entry.key_index;
            change.policy = entry.policy;
            change.is_change = true;
            wallet.utxos.push_back(std::move(change));
            changed = true;
        }
    }
    return changed || wallet.burned_key_indices.size() != burned_before;
}

ReconcileResult RestoreSpendable(HDWallet& wallet, const ChainAndPoolView& view) {
    ReconcileResult result;
    std::vector<uint32_t> released_keys;
    for (WalletUtxo& utxo : wallet.utxos) {
        if (!utxo.spent) continue;
        if (ReleaseIfUnspent(utxo, view, &released_keys)) ++result.released;
    }
    result.dropped = wallet.utxos.RemoveIf([&view](const WalletUtxo& utxo) { return IsPhantomChange(utxo, view); });
    result.unburned = UnburnReleasedKeys(wallet, view, std::move(released_keys));
    return result;
}

ReconcileResult FollowPoolRemovals(HDWallet& wallet, std::span<const PoolRemoval> removed,
                                   const ChainAndPoolView& view) {
    ReconcileResult result;
    std::vector<uint32_t> released_keys;
    for (const PoolRemoval& removal : removed) {
        if (removal.tx.IsCoinBase()) continue;
        for (const primitives::CTxIn& input : removal.tx.vin) {
            const std::optional<std::size_t> position = wallet.utxos.Find(input.prevout);
            if (!position || !wallet.utxos[*position].spent) continue;
            if (ReleaseIfUnspent(wallet.utxos[*position], view, &released_keys)) ++result.released;
        }
    }
    // Only transactions whose outputs the wallet holds are looked at further, so that a pool
    // trimming strangers' transactions costs a lookup per output and nothing more.
    TxidSet nowhere;
    TxidSet with_phantom_change;
    for (const PoolRemoval& removal : removed) {
        const primitives::Hash256 txid = removal.tx.GetTxid();
        bool held = false;
        bool phantom = false;
        for (std::size_t index = 0; index < removal.tx.vout.size(); ++index) {
            const std::optional<std::size_t> position =
                wallet.utxos.Find(primitives::COutPoint{txid, static_cast<uint32_t>(index)});
            if (!position) continue;
            held = true;
            if (!phantom) phantom = IsPhantomChange(wallet.utxos[*position], view);
        }
        if (!held) continue;
        if (!removal.confirmed && NoOutputAvailable(removal.tx, txid, view)) {
            nowhere.insert(txid);
        } else if (phantom) {
            with_phantom_change.insert(txid);
        }
    }
    for (const primitives::Hash256& txid : nowhere) wallet.unmined_payments.erase(txid);
    if (nowhere.empty() && with_phantom_change.empty()) {
        result.unburned = UnburnReleasedKeys(wallet, view, std::move(released_keys));
        return result;
    }
    // Rare (a payment of this wallet left the pool unmined): one pass removes them all.
    for (const WalletUtxo& utxo : wallet.utxos) {
        if (utxo.spent && !utxo.watch_only && nowhere.contains(utxo.txid)) released_keys.push_back(utxo.key_index);
    }
    result.dropped = wallet.utxos.RemoveIf([&](const WalletUtxo& utxo) {
        return nowhere.contains(utxo.txid) ||
               (with_phantom_change.contains(utxo.txid) && IsPhantomChange(utxo, view));
    });
    result.unburned = UnburnReleasedKeys(wallet, view, std::move(released_keys));
    return result;
}

ReconcileResult DropVanishedPayments(HDWallet& wallet, const ChainAndPoolView& view) {
    ReconcileResult result;
    if (wallet.unmined_payments.empty()) return result;
    // Where each payment's outputs stand in the wallet: one walk of the outputs.
    std::unordered_map<primitives::Hash256, std::vector<std::size_t>, primitives::Hash256Hasher> held;
    for (std::size_t position = 0; position < wallet.utxos.size(); ++position) {
        const primitives::Hash256& txid = wallet.utxos[position].txid;
        if (wallet.unmined_payments.contains(txid)) held[txid].push_back(position);
    }
    // Only the keys of payments none of whose outputs is a coin or in the pool are asked about.
    // Their hashes come from the address entries, which keep them from the derivation that made
    // them (a load derives every stored address): no key generation per payment. An entry still
    // without one has its key generated here, all of them in one batch.
    TxidSet unavailable;
    std::vector<uint32_t> keys_to_ask;
    for (const auto& [txid, positions] : held) {
        if (!NoOutputOfPaymentAvailable(wallet, txid, positions, view)) continue;
        unavailable.insert(txid);
        for (const std::size_t position : positions) keys_to_ask.push_back(wallet.utxos[position].key_index);
    }
    wallet.PreparePublicKeyHashes(keys_to_ask);
    TxidSet nowhere;
    std::vector<uint32_t> released_keys;
    for (auto payment = wallet.unmined_payments.begin(); payment != wallet.unmined_payments.end();) {
        const auto outputs = held.find(*payment);
        if (outputs != held.end() &&
            (!unavailable.contains(*payment) || !NoKeyOfPaymentRevealed(wallet, outputs->second, view))) {
            ++payment;
            continue;
        }
        if (outputs != held.end()) {
            nowhere.insert(*payment);
            for (const std::size_t position : outputs->second) {
                if (wallet.utxos[position].spent) released_keys.push_back(wallet.utxos[position].key_index);
            }
        }
        payment = wallet.unmined_payments.erase(payment);
    }
    if (nowhere.empty()) return result;
    result.dropped = wallet.utxos.RemoveIf([&nowhere](const WalletUtxo& utxo) { return nowhere.contains(utxo.txid); });
    result.unburned = UnburnReleasedKeys(wallet, view, std::move(released_keys));
    return result;
}

ReconcileResult ReleaseStaleSpendsOfBlock(HDWallet& wallet, const primitives::CBlock& block,
                                          const ChainAndPoolView& view) {
    ReconcileResult result;
    if (wallet.utxos.empty()) return result;
    std::vector<uint32_t> released_keys;
    for (const primitives::CTransaction& tx : block.vtx) {
        const primitives::Hash256 txid = tx.GetTxid();
        for (std::size_t index = 0; index < tx.vout.size(); ++index) {
            const std::optional<std::size_t> position =
                wallet.utxos.Find(primitives::COutPoint{txid, static_cast<uint32_t>(index)});
            if (!position || !wallet.utxos[*position].spent) continue;
            if (ReleaseIfUnspent(wallet.utxos[*position], view, &released_keys)) ++result.released;
        }
    }
    result.unburned = UnburnReleasedKeys(wallet, view, std::move(released_keys));
    return result;
}

std::size_t RecallUnminedPayments(HDWallet& wallet) {
    std::size_t joined = 0;
    for (const WalletUtxo& utxo : wallet.utxos) {
        if (utxo.is_change && !utxo.watch_only && wallet.unmined_payments.insert(utxo.txid).second) ++joined;
    }
    return joined;
}

std::size_t DropOutputsOf(HDWallet& wallet, const std::function<bool(const primitives::Hash256&)>& gone) {
    return wallet.utxos.RemoveIf([&gone](const WalletUtxo& utxo) { return gone(utxo.txid); });
}

}  // namespace brivane::wallet
