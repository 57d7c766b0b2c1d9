// The one road into the pool: relayed transactions, RPC submissions and the mempool.json reload
// all pass AcceptToMempool, whose checks run in a fixed order, each refusal with its own text.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "consensus/policy.h"
#include "consensus/tx_validation.h"
#include "node/chain_state.h"
#include "primitives/amount.h"
#include "primitives/transaction_serialize.h"
#include "rpc/mempool/mempool_tx.h"
#include "rpc/mining/block_template.h"
#include "rpc/rpc_server.h"
#include "util/hex.h"

namespace brivane::rpc {
namespace {

constexpr uint64_t kMaxTransactionBytes = 1'000'000;
constexpr uint64_t kMaxTipHeight = 4'294'967'293;
constexpr std::size_t kMaxConflicts = 5;
constexpr long double kFeeFloorSlack = 0.000000001L;

using TxidSet = std::unordered_set<primitives::Hash256, primitives::Hash256Hasher>;
using OutPointSet = std::unordered_set<primitives::COutPoint, consensus::OutPointHasher>;

bool Refuse(std::string* reason, std::string text) {
    if (reason != nullptr) *reason = std::move(text);
    return false;
}

int64_t WallClockSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool HasDuplicateInput(const primitives::CTransaction& tx) {
    OutPointSet seen;
    seen.reserve(tx.vin.size());
    for (const primitives::CTxIn& input : tx.vin) {
        if (!seen.insert(input.prevout).second) return true;
    }
    return false;
}

// The pool output `outpoint` names, as a coin of the next block; nothing when no entry has it.
std::optional<consensus::Coin> PoolOutputCoin(
    const std::unordered_map<primitives::Hash256, RpcServer::MempoolEntry, primitives::Hash256Hasher>& pool,
    const primitives::COutPoint& outpoint, uint32_t next_height) {
    const auto it = pool.find(outpoint.txid);
    if (it == pool.end() || outpoint.index >= it->second.tx.vout.size()) return std::nullopt;
    const primitives::CTxOut& output = it->second.tx.vout[outpoint.index];
    return consensus::Coin{output.value, output.script_pubkey, next_height, false};
}

}  // namespace

bool RpcServer::AcceptTxFromPeer(const primitives::CTransaction& tx, std::string* reason) {
    if (reason != nullptr) reason->clear();
    if (tx.IsCoinBase()) return Refuse(reason, "coinbase transaction");
    if (!AcceptToMempool(tx, reason, std::nullopt)) return false;
    // A payment of this wallet's seed made elsewhere spends its coins. A peer's transaction never
    // waits for the wallet (a payment holds it through a journal sync and an Argon2id save): a
    // busy wallet takes the hand-over when its holder or next user looks.
    FollowPoolInWalletIfFree();
    AnnounceTx(tx);  // mempool_mutex is released: the announcement takes the sync manager's mutex
    return true;
}

bool RpcServer::AcceptToMempool(const primitives::CTransaction& tx, std::string* reason,
                                std::optional<int64_t> time_first_seen) {
    return AdmitToMempool(tx, reason, time_first_seen, Journaling::kNone, nullptr);
}

bool RpcServer::AdmitToMempool(const primitives::CTransaction& tx, std::string* reason,
                               std::optional<int64_t> time_first_seen, Journaling journaling,
                               std::string* durability_error) {
    if (reason != nullptr) reason->clear();
    if (tx.IsCoinBase()) return Refuse(reason, "coinbase transaction");
    std::string policy_reason;
    if (!consensus::IsStandardTransaction(tx, &policy_reason)) {
        return Refuse(reason, policy_reason.empty() ? "non-standard transaction" : "non-standard: " + policy_reason);
    }

    std::vector<uint8_t> serialized;
    primitives::SerializeTransaction(tx, serialized, true);
    if (serialized.empty()) return Refuse(reason, "empty transaction payload");
    if (serialized.size() > kMaxTransactionBytes) return Refuse(reason, "transaction too large");
    const uint64_t size_bytes = serialized.size();
    const primitives::SerializedSizes sizes = primitives::GetTransactionSizes(tx);
    const uint64_t vbytes = (4 * sizes.base + sizes.witness + 3) / 4;
    if (vbytes == 0) return Refuse(reason, "invalid transaction weight");
    if (HasDuplicateInput(tx)) return Refuse(reason, "duplicate input outpoint");
    const primitives::Hash256 txid = tx.GetTxid();

    // One view of the active chain, so that the height and the median time belong to one tip.
    const node::TemplateChainView view = chain.GetTemplateChainView();
    if (!view.tip) return Refuse(reason, "no active chain");
    if (view.tip->height > kMaxTipHeight) return Refuse(reason, "chain height overflow");
    const auto next_height = static_cast<uint32_t>(view.tip->height + 1);
    const uint64_t median_time = MedianTimePast(view);

    // Private coin view: chain coins, then outputs of pool transactions for the rest.
    const consensus::RevealedPubkeySet revealed = chain.CopyRevealedPubkeySet();
    consensus::UTXOSet coins;
    std::vector<primitives::COutPoint> not_in_chain;
    for (const primitives::CTxIn& input : tx.vin) {
        consensus::Coin coin;
        if (chain.GetCoin(input.prevout, &coin)) {
            coins.InsertOrAssign(input.prevout, std::move(coin));
        } else {
            not_in_chain.push_back(input.prevout);
        }
    }
    if (!not_in_chain.empty()) {
        std::lock_guard<std::mutex> lock(pool.mempool_mutex);
        for (const primitives::COutPoint& outpoint : not_in_chain) {
            std::optional<consensus::Coin> coin = PoolOutputCoin(pool.mempool, outpoint, next_height);
            if (!coin) return Refuse(reason, "missing UTXO");
            coins.InsertOrAssign(outpoint, std::move(*coin));
        }
    }

    std::vector<primitives::Hash256> key_hashes;
    std::string consensus_error;
    if (!consensus::ValidateTransaction(tx, coins, revealed, next_height, median_time, &key_hashes,
                                        &consensus_error)) {
        if (consensus_error.empty()) consensus_error = "consensus validation failed";
        return Refuse(reason, "consensus: " + consensus_error);
    }
    uint64_t fee = 0;
    if (!ComputeTransactionFee(tx, coins, &fee)) return Refuse(reason, "fee computation failed");
    const double feerate = static_cast<double>(fee) / static_cast<double>(vbytes);
    if (!std::isfinite(feerate)) return Refuse(reason, "invalid feerate");

    std::unique_lock<std::mutex> lock(pool.mempool_mutex);
    // The pool may have changed since the view was built: every input must still exist.
    for (const primitives::CTxIn& input : tx.vin) {
        consensus::Coin ignored;
        if (!chain.GetCoin(input.prevout, &ignored) && !PoolOutputCoin(pool.mempool, input.prevout, next_height))
            return Refuse(reason, "missing UTXO");
    }

    // Every attempt that gets this far lets a quiet pool's floor fall, accepted or not.
    pool.DecayMempoolMinFeeLocked();
    const long double required = static_cast<long double>(vbytes) * static_cast<long double>(pool.mempool_min_fee);
    if (required > static_cast<long double>(fee) + kFeeFloorSlack) {
        std::ostringstream text;
        text << "min relay fee not met (fee=" << fee << " required=" << static_cast<uint64_t>(std::ceil(required))
             << ")";
        return Refuse(reason, text.str());
    }
    if (pool.mempool.contains(txid)) return Refuse(reason, "already in mempool");

    std::vector<primitives::Hash256> conflicts;
    for (const primitives::CTxIn& input : tx.vin) {
        const auto spender = pool.mempool_spent.find(input.prevout);
        if (spender != pool.mempool_spent.end()) conflicts.push_back(spender->second);
    }
    std::sort(conflicts.begin(), conflicts.end());
    conflicts.erase(std::unique(conflicts.begin(), conflicts.end()), conflicts.end());
    if (conflicts.size() > kMaxConflicts) return Refuse(reason, "too many conflicts");

    // What a replacement would take out of the pool: the conflicts and their descendants. It is
    // only computed here; nothing leaves the pool before every check has passed, so a refused
    // replacement leaves the pool as it was.
    std::vector<primitives::Hash256> replaced;
    if (!conflicts.empty()) {
        uint64_t conflict_fees = 0;
        double lowest_rate = std::numeric_limits<double>::max();
        for (const primitives::Hash256& conflict : conflicts) {
            const auto it = pool.mempool.find(conflict);
            if (it == pool.mempool.end()) continue;
            if (!consensus::SignalsRBF(it->second.tx)) return Refuse(reason, "conflicting tx does not signal RBF");
            if (!primitives::AddMoney(&conflict_fees, it->second.fee_dovs))
                return Refuse(reason, "rbf fee computation overflow");
            lowest_rate = std::min(lowest_rate, it->second.feerate_dovs_per_vb);
        }
        if (static_cast<double>(conflict_fees) * 1.1 >= static_cast<double>(fee))
            return Refuse(reason, "rbf insufficient fee bump");
        if (lowest_rate >= feerate) return Refuse(reason, "rbf feerate too low");
        replaced = pool.CollectDescendantsLocked(conflicts);
    }
    const TxidSet replaced_set(replaced.begin(), replaced.end());

    // A replacement may not spend an output of a transaction it replaces: that output would be
    // gone with it.
    for (const primitives::CTxIn& input : tx.vin) {
        if (replaced_set.contains(input.prevout.txid)) return Refuse(reason, "missing UTXO");
    }

    // Keys and bytes as they will be once the replaced entries are gone. A replacement may
    // reveal a key that a transaction it replaces revealed.
    std::unordered_set<primitives::Hash256, primitives::Hash256Hasher> released_keys;
    uint64_t released_bytes = 0;
    for (const primitives::Hash256& gone : replaced) {
        const auto it = pool.mempool.find(gone);
        if (it == pool.mempool.end()) continue;
        released_keys.insert(it->second.revealed_key_hashes.begin(), it->second.revealed_key_hashes.end());
        released_bytes += it->second.size_bytes;
    }
    for (const primitives::Hash256& key : key_hashes) {
        if (pool.mempool_revealed_keys.contains(key) && !released_keys.contains(key))
            return Refuse(reason, "public key already revealed in mempool");
    }

    MempoolEntry entry;
    entry.tx = tx;
    entry.txid = txid;
    entry.size_bytes = size_bytes;
    entry.vbytes = vbytes;
    entry.fee_dovs = fee;
    entry.feerate_dovs_per_vb = feerate;
    entry.fee_key = FeeKeyFromRate(feerate);
    entry.entry_height = static_cast<uint32_t>(chain.GetHeight());
    entry.time_first_seen = time_first_seen.value_or(WallClockSeconds());

    const uint64_t remaining_bytes = pool.mempool_bytes >= released_bytes ? pool.mempool_bytes - released_bytes : 0;
    if (remaining_bytes > std::numeric_limits<uint64_t>::max() - size_bytes)
        return Refuse(reason, "mempool size overflow");
    if (pool.mempool.contains(txid)) return Refuse(reason, "mempool insert failed");

    // Write-ahead, with mempool_mutex held from the checks above to the change below: the
    // record (after the removals not yet recorded, which happened first) is where a restart
    // finds it before anything leaves or enters the pool for it, so a write that fails leaves
    // the pool exactly as it was.
    // A transaction whose removal the journal holds (it expired, or was evicted or replaced,
    // and a peer brought it back) gets a record of its own, whoever brought it: without one a
    // restart would replay that removal and drop it. Written, not synced, as the removal it
    // answers was: it outlives the process from the write on, and the next synced record puts
    // it on disk, so a peer's receive thread never waits for the disk here. One that cannot be
    // written is refused, as the payment would be: the pool holds nothing a restart would drop.
    bool returned = false;
    if (journaling == Journaling::kNone && pool.mempool_journal.enabled() && pool.RemovalJournaledLocked(txid)) {
        journaling = Journaling::kUnsynced;
        returned = true;
    }
    bool journaled = false;
    if (journaling != Journaling::kNone && pool.mempool_journal.enabled()) {
        std::string error;
        journaled = pool.JournalAdmissionLocked(tx, txid, entry.time_first_seen, journaling == Journaling::kSynced,
                                                &error);
        if (!journaled && journaling == Journaling::kSynced) {
            if (durability_error != nullptr) *durability_error = error;
            return Refuse(reason, "failed to persist transaction: " + error);
        }
        if (!journaled && returned) return Refuse(reason, "failed to persist transaction: " + error);
        if (!journaled) {
            std::cerr << "[mempool] warn: failed to journal a transaction returned by a chain switch: " + error + "\n";
        }
    }

    for (const primitives::Hash256& conflict : conflicts) pool.RemoveWithDescendantsLocked(conflict);
    pool.InsertEntryLocked(std::move(entry), key_hashes);
    pool.TrimToSizeLocked();
    // An entry the trim evicted at once never was in the pool for anyone: it is not reported
    // as accepted, so it is neither announced nor taken for a payment that went out, and its
    // record is taken back.
    if (!pool.mempool.contains(txid)) {
        std::string error;
        if (journaled && !pool.mempool_journal.Retract(txid, &error))
            std::cerr << "[mempool] warn: failed to take a refused transaction out of the mempool journal: " + error +
                             "\n";
        // Cut or answered by a removal record: either way what the journal holds of it may end
        // in a removal again.
        if (journaled) pool.mempool_removed_journaled.Insert(txid);
        // After the retraction, which can cut the record only while it is the journal's last.
        pool.JournalRemovalsLocked();
        return Refuse(reason, "mempool full");
    }
    // What it replaced and what the trim evicted, for a peer's transaction too (which has no
    // record of its own): a restart must not bring them back.
    pool.JournalRemovalsLocked();

    std::ostringstream line;
    line << "[mempool] tx accepted " << util::HexEncode(txid.span()) << " feerate_dovs_per_vb=" << feerate
         << " fee_dovs=" << fee << " vbytes=" << vbytes << " bytes=" << size_bytes << '\n';
    std::cerr << line.str();
    return true;
}

}  // namespace brivane::rpc
