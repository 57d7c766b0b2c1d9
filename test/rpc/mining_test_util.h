#ifndef BRIVANE_TEST_RPC_MINING_TEST_UTIL_H
#define BRIVANE_TEST_RPC_MINING_TEST_UTIL_H

// Reaching into the RPC server's pool for tests (admission is not part of the node yet, so
// tests place hand-built entries), and a regtest chain whose early coinbases pay spendable keys.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "primitives/transaction_serialize.h"
#include "rpc/mempool/mempool_tx.h"
#include "rpc/rpc_server.h"
#include "rpc/rpc_test_util.h"

namespace brivane::rpc {

struct RpcServerTestAccess {
    using Entry = RpcServer::MempoolEntry;

    static void Insert(RpcServer& server, Entry entry) {
        std::vector<primitives::Hash256> keys;
        CollectRevealedKeyHashes(entry.tx, &keys, nullptr);
        std::lock_guard<std::mutex> lock(server.pool.mempool_mutex);
        server.pool.InsertEntryLocked(std::move(entry), keys);
    }
    static bool Contains(RpcServer& server, const primitives::Hash256& txid) { return server.HasMempoolTx(txid); }
    static std::mutex& WalletMutex(RpcServer& server) { return server.wallet_mutex; }
    static std::mutex& PoolMutex(RpcServer& server) { return server.pool.mempool_mutex; }
    static std::size_t Size(RpcServer& server) {
        std::lock_guard<std::mutex> lock(server.pool.mempool_mutex);
        return server.pool.mempool.size();
    }
    static uint64_t Bytes(RpcServer& server) {
        std::lock_guard<std::mutex> lock(server.pool.mempool_mutex);
        return server.pool.mempool_bytes;
    }
    static double MinFee(RpcServer& server) {
        std::lock_guard<std::mutex> lock(server.pool.mempool_mutex);
        return server.pool.mempool_min_fee;
    }
    static void SetMinFee(RpcServer& server, double value) {
        std::lock_guard<std::mutex> lock(server.pool.mempool_mutex);
        server.pool.mempool_min_fee = value;
    }
    static std::vector<FeeEstimator::Sample> Samples(RpcServer& server) {
        std::lock_guard<std::mutex> lock(server.pool.mempool_mutex);
        return server.pool.fee_estimator.samples;
    }
    static FeeEstimator Estimator(RpcServer& server) {
        std::lock_guard<std::mutex> lock(server.pool.mempool_mutex);
        return server.pool.fee_estimator;
    }
    // Checks the pool's index invariants; empty when they hold.
    static std::string Inconsistency(RpcServer& server) {
        std::lock_guard<std::mutex> lock(server.pool.mempool_mutex);
        uint64_t bytes = 0;
        for (const auto& [txid, entry] : server.pool.mempool) {
            bytes += entry.size_bytes;
            if (!server.pool.mempool_by_fee.contains({entry.fee_key, txid})) return "fee index misses an entry";
            for (const auto& input : entry.tx.vin)
                if (!server.pool.mempool_spent.contains(input.prevout)) return "spent index misses an input";
        }
        if (server.pool.mempool_by_fee.size() != server.pool.mempool.size()) return "fee index has stale pairs";
        for (const auto& [outpoint, txid] : server.pool.mempool_spent)
            if (!server.pool.mempool.contains(txid)) return "spent index names a removed entry";
        if (bytes != server.pool.mempool_bytes) return "byte count is off";
        return {};
    }
    static void RemoveWithDescendants(RpcServer& server, const primitives::Hash256& txid) {
        std::lock_guard<std::mutex> lock(server.pool.mempool_mutex);
        server.pool.RemoveWithDescendantsLocked(txid);
    }
    static void Trim(RpcServer& server) {
        std::lock_guard<std::mutex> lock(server.pool.mempool_mutex);
        server.pool.TrimToSizeLocked();
    }
    static bool Dirty(RpcServer& server) { return server.pool.mempool_dirty.load(); }
    // Pool changes waiting for the wallet.
    static std::size_t HandOverSize(RpcServer& server) {
        std::lock_guard<std::mutex> lock(server.pool.mempool_mutex);
        return server.pool.wallet_hand_over.size();
    }
    // The held wallet, for single-threaded tests.
    static wallet::HDWallet* Wallet(RpcServer& server) { return server.wallet.get(); }
    // Runs `probe` each time "sendtoaddress" has had a payment admitted, before the wallet
    // records it (RpcServer::payment_admitted_probe).
    static void SetPaymentAdmittedProbe(RpcServer& server, std::function<void(const primitives::Hash256&)> probe) {
        std::lock_guard<std::mutex> lock(server.wallet_mutex);
        server.payment_admitted_probe = std::move(probe);
    }
};

}  // namespace brivane::rpc

namespace brivane::test {

// A pool entry for `tx` with the given fee, as admission would record it.
inline rpc::RpcServer::MempoolEntry MakeEntry(const primitives::CTransaction& tx, uint64_t fee,
                                              uint32_t entry_height = 0, int64_t time_first_seen = 0) {
    rpc::RpcServer::MempoolEntry entry;
    entry.tx = tx;
    entry.txid = tx.GetTxid();
    const primitives::SerializedSizes sizes = primitives::GetTransactionSizes(tx);
    entry.size_bytes = sizes.total;
    entry.vbytes = (4 * sizes.base + sizes.witness + 3) / 4;
    entry.fee_dovs = fee;
    entry.feerate_dovs_per_vb = static_cast<double>(fee) / static_cast<double>(entry.vbytes);
    entry.fee_key = rpc::FeeKeyFromRate(entry.feerate_dovs_per_vb);
    entry.entry_height = entry_height;
    entry.time_first_seen = time_first_seen;
    return entry;
}

// A transaction that is never validated: inputs spending `prevouts`, `outputs` outputs of 1000
// dovs each, told apart by `tag`.
inline primitives::CTransaction FakeTx(const std::vector<primitives::COutPoint>& prevouts, uint32_t outputs,
                                       uint32_t tag) {
    primitives::CTransaction tx;
    for (const auto& prevout : prevouts) {
        primitives::CTxIn in;
        in.prevout = prevout;
        tx.vin.push_back(std::move(in));
    }
    for (uint32_t i = 0; i < outputs; ++i) tx.vout.push_back(primitives::CTxOut{1000, std::vector<uint8_t>(34, 1)});
    tx.lock_time = tag;
    return tx;
}

inline primitives::COutPoint OutPointOf(const primitives::CTransaction& tx, uint32_t index) {
    return primitives::COutPoint{tx.GetTxid(), index};
}

// A regtest chain of 1 + kFunded + 100 blocks fed to the chain state: block i (1..kFunded)
// pays its coinbase to keys[i - 1], all of them mature.
class FundedChainTest : public RpcChainTest {
protected:
    static constexpr uint32_t kFunded = 4;

    void SetUp() override {
        RpcChainTest::SetUp();
        for (uint32_t i = 0; i < kFunded + 4; ++i) keys.push_back(TestKey::Generate());
        for (uint32_t i = 0; i < kFunded; ++i) fixture.MineBlocks(1, {keys[i].script});
        fixture.MineBlocks(100);
        Feed(fixture);
    }

    // Spends coinbase output `funded` (1-based block) to `payees`, leaving `fee`.
    primitives::CTransaction SpendCoinbase(uint32_t funded, const std::vector<const TestKey*>& payees, uint64_t fee) {
        const primitives::Amount value = fixture.CoinbaseValue(funded);
        std::vector<primitives::CTxOut> outs;
        const primitives::Amount share = (value - fee) / payees.size();
        for (std::size_t i = 0; i < payees.size(); ++i)
            outs.push_back(primitives::CTxOut{share + (i == 0 ? (value - fee) % payees.size() : 0), payees[i]->script});
        return MakeSpend({{fixture.CoinbaseOutPoint(funded), &keys[funded - 1]}}, fixture.Coins(), std::move(outs));
    }

    ChainFixture fixture;
    std::vector<TestKey> keys;
};

}  // namespace brivane::test

#endif  // BRIVANE_TEST_RPC_MINING_TEST_UTIL_H
