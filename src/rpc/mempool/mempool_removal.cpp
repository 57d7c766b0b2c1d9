// How entries enter the pool's indexes and every way they leave them: one entry, an entry with
// its in-pool descendants, eviction over the byte limit, expiry and the clean-up after a block
// joined the active chain, and the removal of entries a switch of branches left without inputs
// (the chain follower returns the left branch's transactions, chain_follower.cpp). Also the two
// read-only providers of the pool.
#include <algorithm>
#include <cstddef>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "consensus/coins.h"
#include "node/chain_state.h"
#include "primitives/transaction_serialize.h"
#include "rpc/mempool/mempool_tx.h"
#include "rpc/rpc_server.h"

namespace brivane::rpc {
namespace {

using TxidSet = std::unordered_set<primitives::Hash256, primitives::Hash256Hasher>;

// How many removals wait for an admission record before they are written on their own.
constexpr std::size_t kJournalRemovalBatch = 256;

void SortUnique(std::vector<primitives::Hash256>& txids) {
    std::sort(txids.begin(), txids.end());
    txids.erase(std::unique(txids.begin(), txids.end()), txids.end());
}

}  // namespace

bool RpcServer::HasMempoolTx(const primitives::Hash256& txid) {
    std::lock_guard<std::mutex> lock(mempool_mutex);
    return mempool.contains(txid);
}

bool RpcServer::GetMempoolTx(const primitives::Hash256& txid, std::vector<uint8_t>* out) {
    if (out == nullptr) return false;
    std::lock_guard<std::mutex> lock(mempool_mutex);
    const auto it = mempool.find(txid);
    if (it == mempool.end()) return false;
    out->clear();
    primitives::SerializeTransaction(it->second.tx, *out, true);
    return true;
}

void RpcServer::ConfigureFeeEstimator(uint64_t max_samples, double decay) {
    std::lock_guard<std::mutex> lock(mempool_mutex);
    fee_estimator.Configure(max_samples, decay);
}

void RpcServer::InsertEntryLocked(MempoolEntry entry, const std::vector<primitives::Hash256>& key_hashes) {
    const primitives::Hash256 txid = entry.txid;
    if (wallet_enabled) pool_admitted_for_wallet.push_back(entry.tx);
    // Back before its removal was written: a record of that removal would now take it out of
    // the pool a restart rebuilds.
    std::erase(mempool_removed_unjournaled, txid);
    for (const primitives::Hash256& key : key_hashes) mempool_revealed_keys.insert(key);
    for (const primitives::CTxIn& input : entry.tx.vin) mempool_spent[input.prevout] = txid;
    mempool_by_fee.emplace(entry.fee_key, txid);
    mempool_bytes += entry.size_bytes;
    mempool.emplace(txid, std::move(entry));
    mempool_dirty.store(true);
}

void RpcServer::RemoveEntryLocked(const primitives::Hash256& txid) {
    const auto it = mempool.find(txid);
    if (it == mempool.end()) return;
    const MempoolEntry& entry = it->second;
    std::vector<primitives::Hash256> keys;
    // Keys collected before a failure are erased as well.
    CollectRevealedKeyHashes(entry.tx, &keys, nullptr);
    for (const primitives::Hash256& key : keys) mempool_revealed_keys.erase(key);
    for (const primitives::CTxIn& input : entry.tx.vin) {
        const auto spent = mempool_spent.find(input.prevout);
        if (spent != mempool_spent.end() && spent->second == txid) mempool_spent.erase(spent);
    }
    mempool_by_fee.erase({entry.fee_key, txid});
    if (mempool_bytes >= entry.size_bytes) mempool_bytes -= entry.size_bytes;
    // Before the erase: `txid` may name the entry's own field.
    if (mempool_journal.enabled()) mempool_removed_unjournaled.push_back(txid);
    if (wallet_enabled) pool_removed_for_wallet.push_back(std::move(it->second.tx));
    mempool.erase(it);
    mempool_dirty.store(true);
    // Written in batches between admissions, so that a pool that only relays keeps little.
    if (mempool_removed_unjournaled.size() >= kJournalRemovalBatch) JournalRemovalsLocked();
}

void RpcServer::JournalRemovalsLocked() {
    std::string error;
    if (mempool_journal.Append(mempool_removed_unjournaled, nullptr, 0, /*sync=*/false, &error))
        mempool_removed_unjournaled.clear();
}

std::vector<primitives::Hash256> RpcServer::CollectDescendantsLocked(
    const std::vector<primitives::Hash256>& roots) const {
    // Breadth first: the list grows while it is walked, so parents precede their children.
    std::vector<primitives::Hash256> order;
    TxidSet seen;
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

void RpcServer::RemoveWithDescendantsLocked(const primitives::Hash256& txid) {
    for (const primitives::Hash256& victim : CollectDescendantsLocked({txid})) RemoveEntryLocked(victim);
}

void RpcServer::TrimToSizeLocked() {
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

void RpcServer::DecayMempoolMinFeeLocked() {
    const bool below_quarter =
        mempool_limit_bytes == 0 ||
        static_cast<double>(mempool_bytes) / static_cast<double>(mempool_limit_bytes) < 0.25;
    if (below_quarter && mempool_min_fee > kMinRelayFeeDovsPerVbyte) {
        mempool_min_fee = std::max(kMinRelayFeeDovsPerVbyte, mempool_min_fee / 2.0);
    }
}

void RpcServer::RemoveForBlock(const primitives::CBlock& block, uint32_t height) {
    if (block.vtx.size() < 2) return;
    {
        std::lock_guard<std::mutex> lock(mempool_mutex);
        if (mempool.empty()) return;
        RemoveForBlockLocked(block, height);
    }
    // Conflicts the block pushed out release the wallet's inputs: at once when the wallet is
    // free, else as soon as its holder or next user looks (the block thread never waits for a
    // wallet save here).
    FollowPoolInWalletIfFree();
}

void RpcServer::RemoveForBlockLocked(const primitives::CBlock& block, uint32_t height) {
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
        RemoveEntryLocked(txid);
    }
    SortUnique(conflicts);
    for (const primitives::Hash256& txid : conflicts) RemoveWithDescendantsLocked(txid);
    DecayMempoolMinFeeLocked();
}

void RpcServer::OnBlockConnected(const primitives::CBlock& block, uint32_t height) {
    FollowNewlyActiveBlock(block, height);
    RemoveForBlock(block, height);
}




std::size_t RpcServer::DropEntriesWithoutInputs() {
    std::lock_guard<std::mutex> lock(mempool_mutex);
    std::vector<primitives::Hash256> orphaned;
    consensus::Coin coin;
    for (const auto& [txid, entry] : mempool) {
        const auto outputs = static_cast<uint32_t>(entry.tx.vout.size());
        bool confirmed = false;
        for (uint32_t n = 0; n < outputs && !confirmed; ++n) confirmed = chain.GetCoin({txid, n}, &coin);
        if (confirmed) continue;
        for (const primitives::CTxIn& input : entry.tx.vin) {
            const auto parent = mempool.find(input.prevout.txid);
            const bool from_pool = parent != mempool.end() && input.prevout.index < parent->second.tx.vout.size();
            if (!from_pool && !chain.GetCoin(input.prevout, &coin)) {
                orphaned.push_back(txid);
                break;
            }
        }
    }
    SortUnique(orphaned);
    const std::size_t before = mempool.size();
    for (const primitives::Hash256& txid : orphaned) RemoveWithDescendantsLocked(txid);
    return before - mempool.size();
}

void RpcServer::ExpireMempool(uint64_t now) {
    if (mempool_expiry_seconds <= 0) return;
    const auto expiry = static_cast<uint64_t>(mempool_expiry_seconds);
    std::vector<primitives::Hash256> expired;
    {
        std::lock_guard<std::mutex> lock(mempool_mutex);
        for (const auto& [txid, entry] : mempool) {
            const auto seen = static_cast<uint64_t>(entry.time_first_seen);
            if (seen != 0 && seen < now && now - seen >= expiry) expired.push_back(txid);
        }
        if (expired.empty()) return;
        SortUnique(expired);
        for (const primitives::Hash256& txid : expired) RemoveWithDescendantsLocked(txid);
    }
    FollowPoolInWallet();
    std::ostringstream line;
    line << "[mempool] expired " << expired.size() << " transactions\n";
    std::cerr << line.str();
}

}  // namespace brivane::rpc
