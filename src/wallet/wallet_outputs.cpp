// The outputs the wallet owns or watches, its two balances, the burned keys and the history.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>
#include <unordered_map>

#include "consensus/script.h"
#include "util/hex.h"
#include "wallet/hd_wallet.h"

namespace brivane::wallet {
namespace {

// Adds `value` to `*sum`, stopping at the money limit instead of failing.
void AddSaturating(primitives::Amount* sum, primitives::Amount value) {
    if (!primitives::AddMoney(sum, value)) *sum = primitives::kMaxMoney;
}

}  // namespace

bool HDWallet::ScanOutput(const primitives::Hash256& txid, uint32_t index, const primitives::CTxOut& output,
                          bool coinbase) {
    primitives::Hash256 program;
    if (!consensus::MatchP2BHScript(output.script_pubkey, &program)) return false;

    WalletUtxo record;
    record.txid = txid;
    record.vout = index;
    record.value = output.value;
    record.script_pubkey = output.script_pubkey;
    // A program that is both an own and a watched commitment is taken as own.
    if (const auto own = commitment_index.find(program); own != commitment_index.end()) {
        const AddressEntry& entry = addresses.at(own->second);
        record.key_index = entry.key_index;
        record.policy = entry.policy;
        return AddUtxo(record, coinbase);
    }
    if (const auto watched = watch_only_commitment_index.find(program); watched != watch_only_commitment_index.end()) {
        record.key_index = 0;
        record.policy = watch_only.at(watched->second).destination.algorithm;
        record.watch_only = true;
        return AddUtxo(record, coinbase);
    }
    return false;
}

bool HDWallet::AddUtxo(const WalletUtxo& record, bool coinbase) {
    if (!primitives::MoneyRange(record.value)) return false;

    const std::optional<std::size_t> known = utxos.Find(primitives::COutPoint{record.txid, record.vout});
    const bool appended = !known;
    if (appended) {
        WalletUtxo added = record;
        added.coinbase = coinbase;
        utxos.push_back(std::move(added));
    } else if (coinbase) {
        // A coinbase flag learnt later sticks; offering the output again without it keeps it.
        utxos[*known].coinbase = true;
    }

    // Written for a known output as well: a rescan lists again every wallet output it passes.
    HistoryEntry line;
    line.txid = util::HexEncode(record.txid.span());
    line.amount = record.value;
    line.incoming = true;
    line.label = coinbase ? "Mined" : "Incoming";
    line.timestamp = UnixTimeSeconds();
    line.fee = 0;
    line.confirmations = 0;
    line.coinbase = coinbase;
    AppendHistory(line);
    return appended;
}

primitives::Amount HDWallet::GetBalance() const {
    // A key signs at most once, so a spend can use only one of its outputs: count the largest.
    std::unordered_map<uint32_t, primitives::Amount> largest_per_key;
    for (const WalletUtxo& utxo : utxos) {
        if (utxo.spent || utxo.watch_only || utxo.value == 0 || IsKeyIndexBurned(utxo.key_index)) continue;
        primitives::Amount& best = largest_per_key[utxo.key_index];
        best = std::max(best, utxo.value);
    }
    primitives::Amount total = 0;
    for (const auto& [key_index, value] : largest_per_key) AddSaturating(&total, value);
    return total;
}

primitives::Amount HDWallet::GetWatchOnlyBalance() const {
    primitives::Amount total = 0;
    for (const WalletUtxo& utxo : utxos)
        if (utxo.watch_only && !utxo.spent) AddSaturating(&total, utxo.value);
    return total;
}

void HDWallet::BurnKeyIndex(uint32_t key_index) {
    const auto at = std::lower_bound(burned_key_indices.begin(), burned_key_indices.end(), key_index);
    if (at != burned_key_indices.end() && *at == key_index) return;
    burned_key_indices.insert(at, key_index);
}

bool HDWallet::IsKeyIndexBurned(uint32_t key_index) const {
    return std::binary_search(burned_key_indices.begin(), burned_key_indices.end(), key_index);
}

void HDWallet::AppendHistory(const HistoryEntry& entry) {
    history.push_back(entry);
    if (history.size() > kMaxHistoryEntries) {
        const auto excess = static_cast<std::ptrdiff_t>(history.size() - kMaxHistoryEntries);
        history.erase(history.begin(), history.begin() + excess);
    }
}

std::vector<HistoryEntry> HDWallet::ListTransactions() const { return history; }

}  // namespace brivane::wallet
