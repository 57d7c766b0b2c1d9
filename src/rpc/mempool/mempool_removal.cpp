// The server's removal entry points: the clean-up after a block joined the active chain, expiry,
// and the removal of entries a switch of branches left without inputs (the chain follower
// returns the left branch's transactions, chain_follower.cpp). The pool's own changes are
// Mempool's (mempool.cpp). Also the two read-only providers of the pool.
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

void SortUnique(std::vector<primitives::Hash256>& txids) {
    std::sort(txids.begin(), txids.end());
    txids.erase(std::unique(txids.begin(), txids.end()), txids.end());
}

}  // namespace

bool RpcServer::HasMempoolTx(const primitives::Hash256& txid) {
    std::lock_guard<std::mutex> lock(pool.mempool_mutex);
    return pool.mempool.contains(txid);
}

bool RpcServer::GetMempoolTx(const primitives::Hash256& txid, std::vector<uint8_t>* out) {
    if (out == nullptr) return false;
    std::lock_guard<std::mutex> lock(pool.mempool_mutex);
    const auto it = pool.mempool.find(txid);
    if (it == pool.mempool.end()) return false;
    out->clear();
    primitives::SerializeTransaction(it->second.tx, *out, true);
    return true;
}

void RpcServer::ConfigureFeeEstimator(uint64_t max_samples, double decay) {
    std::lock_guard<std::mutex> lock(pool.mempool_mutex);
    pool.fee_estimator.Configure(max_samples, decay);
}

bool RpcServer::RemoveForBlockFromPool(const primitives::CBlock& block, uint32_t height) {
    if (block.vtx.size() < 2) return false;
    std::lock_guard<std::mutex> lock(pool.mempool_mutex);
    if (pool.mempool.empty()) return false;
    pool.RemoveForBlockLocked(block, height);
    pool.JournalRemovalsLocked();
    return true;
}

void RpcServer::RemoveForBlock(const primitives::CBlock& block, uint32_t height) {
    // Conflicts the block pushed out release the wallet's inputs: at once when the wallet is
    // free, else as soon as the follower thread or its next user looks (the block thread never
    // waits for a wallet save here).
    if (RemoveForBlockFromPool(block, height)) FollowPoolInWalletIfFree();
}

void RpcServer::OnBlockConnected(const primitives::CBlock& block, uint32_t height) {
    FollowBlockFromPeer(block, height);
}

std::size_t RpcServer::DropEntriesWithoutInputs() {
    std::lock_guard<std::mutex> lock(pool.mempool_mutex);
    std::vector<primitives::Hash256> orphaned;
    consensus::Coin coin;
    for (const auto& [txid, entry] : pool.mempool) {
        const auto outputs = static_cast<uint32_t>(entry.tx.vout.size());
        bool confirmed = false;
        for (uint32_t n = 0; n < outputs && !confirmed; ++n) confirmed = chain.GetCoin({txid, n}, &coin);
        if (confirmed) continue;
        for (const primitives::CTxIn& input : entry.tx.vin) {
            const auto parent = pool.mempool.find(input.prevout.txid);
            const bool from_pool = parent != pool.mempool.end() && input.prevout.index < parent->second.tx.vout.size();
            if (!from_pool && !chain.GetCoin(input.prevout, &coin)) {
                orphaned.push_back(txid);
                break;
            }
        }
    }
    SortUnique(orphaned);
    const std::size_t before = pool.mempool.size();
    for (const primitives::Hash256& txid : orphaned) pool.RemoveWithDescendantsLocked(txid);
    pool.JournalRemovalsLocked();
    return before - pool.mempool.size();
}

void RpcServer::ExpireMempool(uint64_t now) {
    if (mempool_expiry_seconds <= 0) return;
    const auto expiry = static_cast<uint64_t>(mempool_expiry_seconds);
    std::vector<primitives::Hash256> expired;
    {
        std::lock_guard<std::mutex> lock(pool.mempool_mutex);
        for (const auto& [txid, entry] : pool.mempool) {
            const auto seen = static_cast<uint64_t>(entry.time_first_seen);
            if (seen != 0 && seen < now && now - seen >= expiry) expired.push_back(txid);
        }
        if (expired.empty()) return;
        SortUnique(expired);
        for (const primitives::Hash256& txid : expired) pool.RemoveWithDescendantsLocked(txid);
        pool.JournalRemovalsLocked();
    }
    // The maintenance thread never waits for the wallet: its periodic save comes next.
    FollowPoolInWalletIfFree();
    std::ostringstream line;
    line << "[mempool] expired " << expired.size() << " transactions\n";
    std::cerr << line.str();
}

}  // namespace brivane::rpc
