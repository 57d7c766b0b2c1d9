// The pool's own changes: how an entry enters its indexes and how entries leave them, one
// alone, with their in-pool descendants, by eviction over the byte limit and for a block that
// joined the active chain. They touch the pool's state alone; the caller holds mempool_mutex.
#include "rpc/mempool/mempool.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace brivane::rpc {
namespace {

void SortUnique(std::vector<primitives::Hash256>& txids) {
    std::sort(txids.begin(), txids.end());
    txids.erase(std::unique(txids.begin(), txids.end()), txids.end());
}

}  // namespace

Mempool::Mempool(uint64_t limit_bytes, std::string journal_path, bool hand_over_to_wallet_in)
    : mempool_limit_bytes(limit_bytes),
      hand_over_to_wallet(hand_over_to_wallet_in),
      mempool_journal(std::move(journal_path)) {}

void Mempool::InsertEntryLocked(MempoolEntry entry, const std::vector<primitives::Hash256>& key_hashes) {
    const primitives::Hash256 txid = entry.txid;
    entry.revealed_key_hashes = key_hashes;
    if (hand_over_to_wallet) wallet_hand_over.Admitted(entry.tx);
    // Back before its removal was written: a record of that removal would now take it out of
    // the pool a restart rebuilds.
    mempool_removed_unjournaled.Cancel(txid);
    for (const primitives::Hash256& key : key_hashes) mempool_revealed_keys.insert(key);
    for (const primitives::CTxIn& input : entry.tx.vin) mempool_spent[input.prevout] = txid;
    mempool_by_fee.emplace(entry.fee_key, txid);
    mempool_bytes += entry.size_bytes;
    mempool.emplace(txid, std::move(entry));
    mempool_dirty.store(true);
}

void Mempool::RemoveEntryLocked(const primitives::Hash256& txid, bool confirmed) {
    const auto it = mempool.find(txid);
    if (it == mempool.end()) return;
    const MempoolEntry& entry = it->second;
    for (const primitives::Hash256& key : entry.revealed_key_hashes) mempool_revealed_keys.erase(key);
    for (const primitives::CTxIn& input : entry.tx.vin) {
        const auto spent = mempool_spent.find(input.prevout);
        if (spent != mempool_spent.end() && spent->second == txid) mempool_spent.erase(spent);
    }
    mempool_by_fee.erase({entry.fee_key, txid});
    if (mempool_bytes >= entry.size_bytes) mempool_bytes -= entry.size_bytes;
    // Before the erase: `txid` may name the entry's own field.
    if (mempool_journal.enabled()) mempool_removed_unjournaled.Add(txid);
    if (hand_over_to_wallet) wallet_hand_over.Removed(std::move(it->second.tx), confirmed);
    mempool.erase(it);
    mempool_dirty.store(true);
}

bool Mempool::JournalRemovalsLocked(bool retry) {
    std::string error;
    if (!retry) {
        if (mempool_removed_unjournaled.Due()) (void)WriteRemovalsLocked(&error);
        return false;
    }
    if (mempool_removed_unjournaled.empty()) return false;
    const std::vector<primitives::Hash256> batch = mempool_removed_unjournaled.PendingBatch();
    if (!mempool_journal.Append(batch, nullptr, 0, /*sync=*/false, &error)) {
        mempool_removed_unjournaled.WriteFailed();
        return false;
    }
    mempool_removed_journaled.Insert(batch);
    mempool_removed_unjournaled.WrittenSome(batch);
    return !mempool_removed_unjournaled.empty();
}

bool Mempool::WriteRemovalsLocked(std::string* error) {
    if (mempool_removed_unjournaled.empty()) return true;
    const std::vector<primitives::Hash256> pending = mempool_removed_unjournaled.Pending();
    if (!mempool_journal.Append(pending, nullptr, 0, /*sync=*/false, error)) {
        mempool_removed_unjournaled.WriteFailed();
        return false;
    }
    mempool_removed_journaled.Insert(pending);
    // Freed here: as many as were just encoded and written.
    (void)mempool_removed_unjournaled.Written();
    return true;
}

bool Mempool::JournalAdmissionLocked(const primitives::CTransaction& tx, const primitives::Hash256& txid,
                                     int64_t time_first_seen, bool sync, std::string* error) {
    const std::vector<primitives::Hash256> pending = mempool_removed_unjournaled.Pending();
    if (!mempool_journal.Append(pending, &tx, time_first_seen, sync, error)) {
        // A failure costs this admission, not the next removal's try as well.
        mempool_removed_unjournaled.WriteFailed();
        return false;
    }
    mempool_removed_journaled.Insert(pending);
    (void)mempool_removed_unjournaled.Written();
    // Its admission record follows every removal record of it now.
    mempool_removed_journaled.Erase(txid);
    return true;
}

Mempool::SaveCopy Mempool::BeginSaveLocked() {
    // All under mempool_mutex: every record before the mark is of a change the copy shows, and
    // every removal set aside here is absent from the copy.
    SaveCopy copy;
    copy.journal_mark = mempool_journal.Mark();
    mempool_removed_unjournaled.Seal();
    mempool_removed_journaled.Seal();
    copy.entries.reserve(mempool.size());
    for (const auto& [txid, entry] : mempool) copy.entries.push_back(entry);
    return copy;
}

Mempool::RetiredRemovals Mempool::FinishSaveLocked(bool journal_emptied) {
    RetiredRemovals retired;
    retired.dropped = mempool_removed_unjournaled.TakeDropped();
    if (!journal_emptied) return retired;
    retired.unjournaled = mempool_removed_unjournaled.Superseded();
    retired.journaled = mempool_removed_journaled.TakeSealed();
    return retired;
}

std::vector<primitives::Hash256> Mempool::CollectDescendantsLocked(
    const std::vector<primitives::Hash256>& roots) const {
    // Breadth first: the list grows while it is walked, so parents precede their children.
    std::vector<primitives::Hash256> order;
    TxidGenerations::Set seen;
    for (const primitives::Hash256& root : roots) {
        if (seen.insert(root).second) order.push_back(root);
    }
    for (std::size_t i = 0; i < order.size(); ++i) {
        const auto it = mempool.find(order[i]);
        if (it == mempool.end()) continue;
        const auto outputs = static_cast<uint32_t>(it->second.tx.vout.size());
        for (uint32_t n = 0; n < outputs; ++n) {
            const auto spender = mempool_spent.find(primitives::COutPoint{order[i], n});
            if (spender != mempool_spent.end() && seen.insert(spender->second).second)
                order.push_back(spender->second);
        }
    }
    return order;
}

void Mempool::RemoveWithDescendantsLocked(const primitives::Hash256& txid) {
    for (const primitives::Hash256& victim : CollectDescendantsLocked({txid})) RemoveEntryLocked(victim);
}

void Mempool::TrimToSizeLocked() {
    if (mempool_limit_bytes == 0 || mempool_bytes <= mempool_limit_bytes) return;
    bool evicted = false;
    while (mempool_bytes > mempool_limit_bytes && !mempool_by_fee.empty()) {
        const primitives::Hash256 cheapest = mempool_by_fee.begin()->second;
        if (mempool.contains(cheapest)) {
            RemoveWithDescendantsLocked(cheapest);
            evicted = true;
        } else {
            mempool_by_fee.erase(mempool_by_fee.begin());
        }
    }
    if (!evicted || mempool_by_fee.empty()) return;
    // The floor rises to the rate of the cheapest transaction that stayed, never falls here.
    const auto it = mempool.find(mempool_by_fee.begin()->second);
    if (it != mempool.end() && it->second.feerate_dovs_per_vb > mempool_min_fee)
        mempool_min_fee = it->second.feerate_dovs_per_vb;
}

void Mempool::DecayMempoolMinFeeLocked() {
    const bool below_quarter =
        mempool_limit_bytes == 0 ||
        static_cast<double>(mempool_bytes) / static_cast<double>(mempool_limit_bytes) < 0.25;
    if (below_quarter && mempool_min_fee > kMinRelayFeeDovsPerVbyte) {
        mempool_min_fee = std::max(kMinRelayFeeDovsPerVbyte, mempool_min_fee / 2.0);
    }
}

void Mempool::RemoveForBlockLocked(const primitives::CBlock& block, uint32_t height) {
    std::vector<primitives::Hash256> block_txids;
    std::vector<primitives::Hash256> conflicts;
    for (std::size_t i = 1; i < block.vtx.size(); ++i) {
        const primitives::CTransaction& tx = block.vtx[i];
        const primitives::Hash256 txid = tx.GetTxid();
        block_txids.push_back(txid);
        for (const primitives::CTxIn& input : tx.vin) {
            const auto spender = mempool_spent.find(input.prevout);
            if (spender != mempool_spent.end() && spender->second != txid) conflicts.push_back(spender->second);
        }
    }
    for (const primitives::Hash256& txid : block_txids) {
        const auto it = mempool.find(txid);
        if (it == mempool.end()) continue;
        if (it->second.entry_height < height)
            fee_estimator.AddSample(height - it->second.entry_height, it->second.feerate_dovs_per_vb);
        // The entry alone: pool transactions spending its outputs now spend chain coins.
        RemoveEntryLocked(txid, /*confirmed=*/true);
    }
    SortUnique(conflicts);
    for (const primitives::Hash256& txid : conflicts) RemoveWithDescendantsLocked(txid);
    DecayMempoolMinFeeLocked();
}

}  // namespace brivane::rpc
