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
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <type_traits>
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

// The time a periodic save turn holds the pool's lock while removals are pending for a journal
// that cannot be written (/dev/full), by how many removals piled up (range(0)): the copy of the
// pool for mempool.json, the end of that save, and the try of what is still pending. The file's
// own write and the journal's emptying, which run without the lock, are not timed. The pool has
// kSavedEntries entries; compare the two sizes: the hold should not grow with the removals.
// range(1) = 1: mempool.json cannot be written either (a full disk), so the save retires nothing
// and every removal, up to the pending set's cap, is still pending at the try. The figure is the
// longest single hold of the lock in the turn.
constexpr uint32_t kSavedEntries = 1000;

// One try of the pending removals: true when the caller is to try again. The call returns
// nothing where it wrote every pending removal at once.
template <typename Pool>
bool TryPending(Pool& pool) {
    if constexpr (std::is_same_v<decltype(pool.JournalRemovalsLocked(true)), void>) {
        pool.JournalRemovalsLocked(/*retry=*/true);
        return false;
    } else {
        return pool.JournalRemovalsLocked(/*retry=*/true);
    }
}

primitives::Hash256 RemovedTxid(uint64_t i) {
    primitives::Hash256 txid;
    for (std::size_t b = 0; b < 8; ++b) txid[b] = static_cast<uint8_t>(i >> (8 * b));
    txid[31] = 0xEE;
    return txid;
}

void BM_SaveTurnPoolLockWithPendingRemovals(benchmark::State& state) {
    const std::filesystem::path dir = bench::FreshDir("brivo-journal-save-turn-bench-");
    std::filesystem::create_directories(dir);
    const std::filesystem::path journal = dir / "mempool.json.journal";
    std::filesystem::create_symlink("/dev/full", journal);
    const auto pending = static_cast<uint64_t>(state.range(0));
    const bool save_fails = state.range(1) != 0;
    std::chrono::steady_clock::duration turn_total{};
    std::vector<rpc::MempoolEntry> entries;
    for (uint32_t i = 0; i < kSavedEntries; ++i) entries.push_back(Entry(i));
    const std::vector<primitives::Hash256> no_keys;
    for (auto _ : state) {
        rpc::Mempool pool(0, journal.string(), false);
        {
            std::lock_guard<std::mutex> lock(pool.mempool_mutex);
            for (const rpc::MempoolEntry& entry : entries) pool.InsertEntryLocked(entry, no_keys);
            for (uint64_t i = 0; i < pending; ++i) pool.mempool_removed_unjournaled.Add(RemovedTxid(i));
            // As the removal steps leave them: tried once, failed.
            pool.JournalRemovalsLocked(/*retry=*/true);
        }
        using Clock = std::chrono::steady_clock;
        Clock::duration held{};  // the longest hold
        Clock::duration turn{};  // all holds of the turn
        const auto hold = [&held, &turn](Clock::time_point since) {
            const Clock::duration took = Clock::now() - since;
            held = std::max(held, took);
            turn += took;
        };
        rpc::Mempool::RetiredRemovals retired;
        Clock::time_point start = Clock::now();
        rpc::Mempool::SaveCopy copy;
        {
            std::lock_guard<std::mutex> lock(pool.mempool_mutex);
            copy = pool.BeginSaveLocked();
        }
        hold(start);
        bool emptied = false;
        std::string error;
        if (!save_fails) (void)pool.mempool_journal.DropThrough(copy.journal_mark, &error, &emptied);
        start = Clock::now();
        {
            std::lock_guard<std::mutex> lock(pool.mempool_mutex);
            retired = pool.FinishSaveLocked(emptied);
        }
        hold(start);
        // As the maintenance turn tries: until a try fails or nothing is left (one try before
        // the tries came in batches).
        for (bool more = true; more;) {
            start = Clock::now();
            std::lock_guard<std::mutex> lock(pool.mempool_mutex);
            more = TryPending(pool);
            hold(start);
        }
        state.SetIterationTime(std::chrono::duration<double>(held).count());
        turn_total += turn;
        if (copy.entries.size() != kSavedEntries) state.SkipWithError("the copy lacks entries");
    }
    std::filesystem::remove_all(dir);
    state.counters["pending"] = static_cast<double>(pending);
    state.counters["save_fails"] = save_fails ? 1 : 0;
    // All the turn's holds together, in microseconds per turn.
    state.counters["turn_us"] = std::chrono::duration<double, std::micro>(turn_total).count() /
                                static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}

BENCHMARK(BM_SaveTurnPoolLockWithPendingRemovals)
    ->Args({1'000, 0})
    ->Args({1'000'000, 0})
    ->Args({1'000, 1})
    ->Args({1'000'000, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(20)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace
