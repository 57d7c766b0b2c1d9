#ifndef BRIVANE_WALLET_WALLET_OUTPUT_LIST_H
#define BRIVANE_WALLET_WALLET_OUTPUT_LIST_H

#include <algorithm>
#include <cstddef>
#include <functional>
#include <iterator>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "consensus/coins.h"
#include "primitives/transaction.h"
#include "wallet/wallet_records.h"

namespace brivane::wallet {

// The wallet's outputs in the order they were learnt (the order the file keeps), with an index
// by outpoint, so that matching a transaction's inputs or outputs against the wallet costs a
// lookup per input or output, not a walk of every output the wallet ever held.
//
// Reads like a std::vector<WalletUtxo>. Elements may be changed in place except for their txid
// and vout, which the index is keyed on; every change of the list itself goes through the
// members below, which keep the index. Invariant: index_ maps each outpoint of items_ to the
// position of its first occurrence (a damaged file may repeat one; the first is the one found,
// as a walk from the front would find it).
class WalletOutputList {
public:
    using value_type = WalletUtxo;
    using iterator = std::vector<WalletUtxo>::iterator;
    using const_iterator = std::vector<WalletUtxo>::const_iterator;

    WalletOutputList() = default;
    WalletOutputList& operator=(std::vector<WalletUtxo> items) {
        items_ = std::move(items);
        Reindex();
        return *this;
    }

    // The plain list, for code that only reads it.
    operator const std::vector<WalletUtxo>&() const { return items_; }  // NOLINT(google-explicit-constructor)
    [[nodiscard]] const std::vector<WalletUtxo>& items() const { return items_; }

    [[nodiscard]] std::size_t size() const { return items_.size(); }
    [[nodiscard]] bool empty() const { return items_.empty(); }
    iterator begin() { return items_.begin(); }
    iterator end() { return items_.end(); }
    [[nodiscard]] const_iterator begin() const { return items_.begin(); }
    [[nodiscard]] const_iterator end() const { return items_.end(); }
    WalletUtxo& operator[](std::size_t position) { return items_[position]; }
    const WalletUtxo& operator[](std::size_t position) const { return items_[position]; }
    WalletUtxo& at(std::size_t position) { return items_.at(position); }
    [[nodiscard]] const WalletUtxo& at(std::size_t position) const { return items_.at(position); }
    WalletUtxo& back() { return items_.back(); }
    [[nodiscard]] const WalletUtxo& back() const { return items_.back(); }
    void reserve(std::size_t count) {
        items_.reserve(count);
        index_.reserve(count);
    }

    void push_back(WalletUtxo utxo) {
        index_.emplace(primitives::COutPoint{utxo.txid, utxo.vout}, items_.size());
        items_.push_back(std::move(utxo));
    }
    void clear() {
        items_.clear();
        index_.clear();
    }

    // The position of the output `outpoint` names; nothing when the wallet does not hold it.
    [[nodiscard]] std::optional<std::size_t> Find(const primitives::COutPoint& outpoint) const {
        const auto it = index_.find(outpoint);
        if (it == index_.end()) return std::nullopt;
        return it->second;
    }

    // Removes every output for which `gone` holds, keeping the order of the others; returns how
    // many left. The index is rebuilt only when something did.
    std::size_t RemoveIf(const std::function<bool(const WalletUtxo&)>& gone) {
        const auto first = std::remove_if(items_.begin(), items_.end(), gone);
        const auto removed = static_cast<std::size_t>(std::distance(first, items_.end()));
        if (removed == 0) return 0;
        items_.erase(first, items_.end());
        Reindex();
        return removed;
    }

private:
    void Reindex() {
        index_.clear();
        index_.reserve(items_.size());
        for (std::size_t i = 0; i < items_.size(); ++i)
            index_.emplace(primitives::COutPoint{items_[i].txid, items_[i].vout}, i);
    }

    std::vector<WalletUtxo> items_;
    std::unordered_map<primitives::COutPoint, std::size_t, consensus::OutPointHasher> index_;
};

}  // namespace brivane::wallet

#endif  // BRIVANE_WALLET_WALLET_OUTPUT_LIST_H
