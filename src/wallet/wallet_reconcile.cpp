#include "wallet/wallet_reconcile.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <unordered_map>
#include <vector>

#include "consensus/coins.h"
#include "consensus/script.h"
#include "crypto/sha3.h"

namespace brivane::wallet {
namespace {

// Finds wallet outputs by outpoint for matching inputs. A few lookups (one pool admission) walk
// the list, which costs less than indexing a large wallet; more lookups (a block, a whole pool)
// index it once. Positions are valid until the list changes other than by Add.
class OutputPositions {
public:
    OutputPositions(const std::vector<WalletUtxo>& utxos, std::size_t expected_lookups) : utxos_(utxos) {
        if (expected_lookups <= kWalkedLookups) return;
        indexed_ = true;
        positions_.reserve(utxos.size());
        for (std::size_t i = 0; i < utxos.size(); ++i)
            positions_.emplace(primitives::COutPoint{utxos[i].txid, utxos[i].vout}, i);
    }
    // Records an output just appended to the list.
    void Add(const primitives::COutPoint& outpoint, std::size_t position) {
        if (indexed_) positions_.emplace(outpoint, position);
    }
    [[nodiscard]] std::optional<std::size_t> Find(const primitives::COutPoint& outpoint) const {
        if (indexed_) {
            const auto it = positions_.find(outpoint);
            return it == positions_.end() ? std::nullopt : std::optional<std::size_t>(it->second);
        }
        for (std::size_t i = 0; i < utxos_.size(); ++i)
            if (utxos_[i].vout == outpoint.index && utxos_[i].txid == outpoint.txid) return i;
        return std::nullopt;
    }

private:
    static constexpr std::size_t kWalkedLookups = 16;
    const std::vector<WalletUtxo>& utxos_;
    bool indexed_ = false;
    std::unordered_map<primitives::COutPoint, std::size_t, consensus::OutPointHasher> positions_;
};

std::size_t InputCount(std::span<const primitives::CTransaction> txs) {
    std::size_t count = 0;
    for (const primitives::CTransaction& tx : txs) count += tx.vin.size() + 1;  // + the change lookup
    return count;
}

// Marks what `tx` spends; returns how many outputs were newly marked, and sets *spends_wallet
// when any input spends a wallet output (marked before or not).
std::size_t MarkSpentByTx(HDWallet& wallet, const OutputPositions& positions, const primitives::CTransaction& tx,
                          bool* spends_wallet) {
    std::size_t marked = 0;
    if (tx.IsCoinBase()) return 0;
    for (const primitives::CTxIn& input : tx.vin) {
        const std::optional<std::size_t> position = positions.Find(input.prevout);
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

}  // namespace

std::size_t MarkSpentByBlock(HDWallet& wallet, const primitives::CBlock& block) {
    if (wallet.utxos.empty()) return 0;
    const OutputPositions positions(wallet.utxos, InputCount(block.vtx));
    std::size_t marked = 0;
    for (const primitives::CTransaction& tx : block.vtx) marked += MarkSpentByTx(wallet, positions, tx, nullptr);
    return marked;
}

bool LearnPoolTransactions(HDWallet& wallet, std::span<const primitives::CTransaction> txs) {
    OutputPositions positions(wallet.utxos, InputCount(txs));
    const std::size_t burned_before = wallet.burned_key_indices.size();
    bool changed = false;
    for (const primitives::CTransaction& tx : txs) {
        bool spends_wallet = false;
        if (MarkSpentByTx(wallet, positions, tx, &spends_wallet) != 0) changed = true;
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
            if (positions.Find(outpoint)) continue;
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
            positions.Add(outpoint, wallet.utxos.size() - 1);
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
        const primitives::COutPoint outpoint{utxo.txid, utxo.vout};
        if (!view.available(outpoint) || view.spent_by_pool(outpoint)) continue;
        utxo.spent = false;
        ++result.released;
        if (!utxo.watch_only) released_keys.push_back(utxo.key_index);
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
