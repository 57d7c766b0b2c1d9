// The pool's periodic work on its own thread: expiry, the rebroadcast of every pool
// transaction and the save of "mempool.json" when the pool changed. The thread waits on a
// condition variable between turns, so a stop request ends it at once.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "node/block_sync.h"
#include "rpc/rpc_server.h"

namespace brivane::rpc {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds kTurn{1};

// How often expired entries are looked for: a tenth of the expiry, within 5 s and 60 s.
int64_t ExpiryPeriodSeconds(int64_t expiry_seconds) {
    if (expiry_seconds < 50) return 5;
    if (expiry_seconds < 610) return expiry_seconds / 10;
    return 60;
}

// `t` plus `seconds`, pinned at the clock's end for intervals longer than it can represent.
Clock::time_point DueAfter(Clock::time_point t, int64_t seconds) {
    const auto remaining = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - t);
    if (seconds >= remaining.count()) return Clock::time_point::max();
    return t + std::chrono::seconds(seconds);
}

uint64_t WallClockSeconds() {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return seconds > 0 ? static_cast<uint64_t>(seconds) : 0;
}

}  // namespace

void RpcServer::MaintenanceLoop(std::stop_token stop) {
    const int64_t expiry_period = ExpiryPeriodSeconds(mempool_expiry_seconds);
    const Clock::time_point start = Clock::now();
    Clock::time_point expiry_due = DueAfter(start, expiry_period);
    Clock::time_point rebroadcast_due = DueAfter(start, rebroadcast_interval_seconds);
    Clock::time_point save_due = DueAfter(start, mempool_persist_interval_seconds);

    while (!stop.stop_requested()) {
        const Clock::time_point t = Clock::now();
        if (mempool_expiry_seconds > 0 && t >= expiry_due) {
            ExpireMempool(WallClockSeconds());
            expiry_due = DueAfter(t, expiry_period);
        }
        if (rebroadcast_interval_seconds > 0 && t >= rebroadcast_due) {
            RebroadcastMempool();
            rebroadcast_due = DueAfter(t, rebroadcast_interval_seconds);
        }
        if (!mempool_persist_path.empty() && t >= save_due) {
            {
                // Removals a failing journal left pending get a try of their own here too, so
                // that they reach it soon after it can be written again.
                std::lock_guard<std::mutex> lock(pool.mempool_mutex);
                pool.JournalRemovalsLocked(/*retry=*/true);
            }
            SaveMempoolIfChanged();
            save_due = DueAfter(t, mempool_persist_interval_seconds);
        }
        std::unique_lock<std::mutex> lock(maintenance_wake_mutex);
        // Returns early only when a stop is requested; the predicate never holds otherwise.
        maintenance_wake.wait_for(lock, stop, kTurn, [] { return false; });
    }
}

void RpcServer::RebroadcastMempool() {
    if (sync == nullptr || rebroadcast_interval_seconds <= 0) return;
    std::vector<std::pair<uint64_t, primitives::Hash256>> order;
    {
        std::lock_guard<std::mutex> lock(pool.mempool_mutex);
        order.reserve(pool.mempool.size());
        for (const auto& [txid, entry] : pool.mempool) order.emplace_back(static_cast<uint64_t>(entry.time_first_seen), txid);
    }
    if (order.empty()) return;
    // Oldest first; an entry reloaded without a time (0) leads.
    std::sort(order.begin(), order.end());
    std::size_t sent = 0;
    for (const auto& [first_seen, txid] : order) sent += sync->RelayTransaction(txid, true);
    std::ostringstream line;
    line << "[relay] rebroadcast txs=" << order.size() << " inv_sent=" << sent << '\n';
    std::cerr << line.str();
}

}  // namespace brivane::rpc
