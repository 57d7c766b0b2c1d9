// Expiry of 6,000 pool entries with the pool's journal writable, and with it unwritable.
//
// Each iteration fills a pool (untimed) with 6,000 entries first seen long ago, then times the
// pool's part of an expiry pass as RpcServer::ExpireMempool runs it under the pool's lock: the
// walk for expired entries, each removal with its descendants, and the journal's record of the
// removals. "writable": the journal is a file in a temporary folder. "unwritable": its path leads
// to /dev/full, so every write fails with "No space left on device", as on a full disk. Compare
// the two: a journal that cannot be written should cost about what one that can does.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "rpc/mempool/mempool.h"
#include "rpc/mempool/mempool_tx.h"

namespace {

using namespace brivane;

constexpr uint32_t kEntries = 6000;
constexpr int64_t kFirstSeen = 1000;
constexpr uint64_t kNow = 1'000'000;
constexpr uint64_t kExpirySeconds = 3600;

// An entry that admission never saw: one input of its own, one output.
rpc::MempoolEntry Entry(uint32_t i) {
    primitives::CTransaction tx;
    primitives::CTxIn in;
    in.prevout = primitives::COutPoint{primitives::Hash256{}, i};
    tx.vin.push_back(in);
    tx.vout.push_back(primitives::CTxOut{1000, std::vector<uint8_t>(34, 1)});
    rpc::MempoolEntry entry;
    entry.txid = tx.GetTxid();
    entry.tx = std::move(tx);
    entry.size_bytes = 100;
    entry.vbytes = 100;
    entry.fee_dovs = 1000;
    entry.feerate_dovs_per_vb = 10.0;
    entry.fee_key = rpc::FeeKeyFromRate(entry.feerate_dovs_per_vb);
    entry.time_first_seen = kFirstSeen;
    return entry;
}

// The pool's part of ExpireMempool.
void Expire(rpc::Mempool& pool) {
    std::lock_guard<std::mutex> lock(pool.mempool_mutex);
    std::vector<primitives::Hash256> expired;
    for (const auto& [txid, entry] : pool.mempool) {
        const auto seen = static_cast<uint64_t>(entry.time_first_seen);
        if (seen != 0 && seen < kNow && kNow - seen >= kExpirySeconds) expired.push_back(txid);
    }
    std::sort(expired.begin(), expired.end());
    for (const primitives::Hash256& txid : expired) pool.RemoveWithDescendantsLocked(txid);
    pool.JournalRemovalsLocked();
}

void BM_ExpireWithJournal(benchmark::State& state, bool writable) {
    const std::filesystem::path dir = bench::FreshDir("brivo-journal-expiry-bench-");
    std::filesystem::create_directories(dir);
    const std::filesystem::path journal = dir / "mempool.json.journal";
    if (!writable) std::filesystem::create_symlink("/dev/full", journal);
    std::vector<rpc::MempoolEntry> entries;
    for (uint32_t i = 0; i < kEntries; ++i) entries.push_back(Entry(i));
    const std::vector<primitives::Hash256> no_keys;
    for (auto _ : state) {
        state.PauseTiming();
        {
            rpc::Mempool pool(0, journal.string(), false);
            {
                std::lock_guard<std::mutex> lock(pool.mempool_mutex);
                for (const rpc::MempoolEntry& entry : entries) pool.InsertEntryLocked(entry, no_keys);
            }
            state.ResumeTiming();
            Expire(pool);
            state.PauseTiming();
            if (!pool.mempool.empty()) state.SkipWithError("entries left after expiry");
        }
        if (writable) std::filesystem::remove(journal);
        state.ResumeTiming();
    }
    std::filesystem::remove_all(dir);
    state.counters["entries"] = kEntries;
}

BENCHMARK_CAPTURE(BM_ExpireWithJournal, writable, true)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_ExpireWithJournal, unwritable, false)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
