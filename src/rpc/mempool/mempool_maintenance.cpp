// The pool's periodic work on its own thread: expiry, the rebroadcast of every pool
// transaction and the save of "mempool.json" when the pool changed. The thread waits on a
// condition variable between turns, so a stop request ends it at once.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "net/clock.h"
#include "node/block_sync.h"
#include "rpc/mempool/maintenance_schedule.h"
#include "rpc/rpc_server.h"

namespace brivane::rpc {
namespace {

constexpr std::chrono::seconds kTurn{1};

// (first-seen time, txid): the order of the rebroadcast, oldest first.
using RebroadcastKey = std::pair<uint64_t, primitives::Hash256>;

struct RebroadcastEntry {
    RebroadcastKey key;
    // The pool transactions it spends.
    std::vector<primitives::Hash256> parents;
};

// Oldest first, starting at `resume` (the oldest entry at or after it) and wrapping around to
// the entries before it, with every transaction moved after the pool transactions it spends,
// so that a peer is never offered a child before its parent. An entry reloaded without a time
// (0) leads.
std::vector<RebroadcastEntry> RebroadcastOrder(std::vector<RebroadcastEntry> entries,
                                               const std::optional<RebroadcastKey>& resume) {
    std::sort(entries.begin(), entries.end(),
              [](const RebroadcastEntry& a, const RebroadcastEntry& b) { return a.key < b.key; });
    if (resume) {
        const auto first = std::lower_bound(entries.begin(), entries.end(), *resume,
                                             [](const RebroadcastEntry& a, const RebroadcastKey& b) { return a.key < b; });
        std::rotate(entries.begin(), first, entries.end());
    }
    std::unordered_map<primitives::Hash256, RebroadcastEntry*, primitives::Hash256Hasher> by_txid;
    for (RebroadcastEntry& entry : entries) by_txid.emplace(entry.key.second, &entry);
    std::vector<RebroadcastEntry*> order;
    order.reserve(entries.size());
    // Depth first over the parents, without recursion (chains in the pool may be long); a
    // transaction is taken once, when it is first reached.
    std::unordered_set<primitives::Hash256, primitives::Hash256Hasher> reached;
    std::vector<std::pair<RebroadcastEntry*, std::size_t>> stack;  // entry, next parent to visit
    for (RebroadcastEntry& root : entries) {
        if (!reached.insert(root.key.second).second) continue;
        stack.emplace_back(&root, 0);
        while (!stack.empty()) {
            RebroadcastEntry* entry = stack.back().first;
            const std::size_t next = stack.back().second++;
            if (next == entry->parents.size()) {
                order.push_back(entry);
                stack.pop_back();
                continue;
            }
            const auto parent = by_txid.find(entry->parents[next]);
            if (parent != by_txid.end() && reached.insert(parent->first).second) stack.emplace_back(parent->second, 0);
        }
    }
    std::vector<RebroadcastEntry> ordered;
    ordered.reserve(order.size());
    for (RebroadcastEntry* entry : order) ordered.push_back(std::move(*entry));
    return ordered;
}

uint64_t WallClockSeconds() {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return seconds > 0 ? static_cast<uint64_t>(seconds) : 0;
}

}  // namespace

MaintenanceSchedule RpcServer::NewMaintenanceSchedule(int64_t start_nanos) const {
    return MaintenanceSchedule(mempool_expiry_seconds, rebroadcast_interval_seconds,
                               mempool_persist_path.empty() ? 0 : mempool_persist_interval_seconds, start_nanos);
}

void RpcServer::MaintenanceTurn(MaintenanceSchedule& schedule, int64_t steady_nanos, uint64_t unix_seconds,
                                const std::stop_token& stop) {
    const MaintenanceSchedule::DueTasks due = schedule.TakeDue(steady_nanos);
    if (due.expiry) ExpireMempool(unix_seconds);
    if (due.rebroadcast) RebroadcastMempool();
    if (due.save) {
        SaveMempoolIfChanged();
        // Removals a failing journal left pending get a try of their own here too, so that
        // they reach it soon after it can be written again. After the save, which supersedes
        // those it copied the pool without: what is left is what came since (or all of it,
        // when the save failed as well, within the pending set's cap). A batch per hold of
        // the lock, until one fails or none is left.
        for (bool more = true; more && !stop.stop_requested();) {
            std::lock_guard<std::mutex> lock(pool.mempool_mutex);
            more = pool.JournalRemovalsLocked(/*retry=*/true);
        }
    }
}

void RpcServer::MaintenanceLoop(std::stop_token stop) {
    const net::Clock& clock = net::SteadyClock::Instance();
    MaintenanceSchedule schedule = NewMaintenanceSchedule(clock.NowNanos());
    while (!stop.stop_requested()) {
        MaintenanceTurn(schedule, clock.NowNanos(), WallClockSeconds(), stop);
        std::unique_lock<std::mutex> lock(maintenance_wake_mutex);
        // Returns early only when a stop is requested; the predicate never holds otherwise.
        maintenance_wake.wait_for(lock, stop, kTurn, [] { return false; });
    }
}

void RpcServer::RebroadcastMempool() {
    if (sync == nullptr || rebroadcast_interval_seconds <= 0) return;
    std::lock_guard<std::mutex> pass(rebroadcast_mutex);
    std::vector<RebroadcastEntry> entries;
    {
        std::lock_guard<std::mutex> lock(pool.mempool_mutex);
        entries.reserve(pool.mempool.size());
        for (const auto& [txid, entry] : pool.mempool) {
            RebroadcastEntry& item = entries.emplace_back();
            item.key = {static_cast<uint64_t>(entry.time_first_seen), txid};
            for (const primitives::CTxIn& input : entry.tx.vin) {
                if (pool.mempool.contains(input.prevout.txid)) item.parents.push_back(input.prevout.txid);
            }
        }
    }
    if (entries.empty()) return;
    const std::size_t count = entries.size();
    std::size_t sent = 0;
    node::BlockSyncManager::RelayResult held_back;
    std::optional<RebroadcastKey> cut;
    for (const RebroadcastEntry& entry : RebroadcastOrder(std::move(entries), rebroadcast_resume)) {
        // With its pool parents: a peer whose queue gave up a parent is not offered the child.
        const node::BlockSyncManager::RelayResult result = sync->Relay(entry.key.second, true, entry.parents);
        sent += result.sent;
        held_back.queued += result.queued;
        held_back.dropped += result.dropped;
        if (result.dropped > 0 && !cut) cut = entry.key;
    }
    rebroadcast_resume = cut;
    std::ostringstream line;
    line << "[relay] rebroadcast txs=" << count << " inv_sent=" << sent << held_back.HeldBackText() << '\n';
    std::cerr << line.str();
}

}  // namespace brivane::rpc
