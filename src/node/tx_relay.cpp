// Transaction relay: announcing the pool's transactions to peers, within the per-peer relay cap,
// and the relay thread that sends what the cap held back as each peer's window opens.

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "node/tx_relay.h"

namespace brivane::node {

namespace {

constexpr uint32_t kInvTx = static_cast<uint32_t>(net::InvType::Tx);
// How long the relay thread sleeps when nothing is held back; a queued announcement wakes it.
constexpr int64_t kRelayIdleNanos = 60 * SyncContext::kSecondNanos;

net::Message TxInv(const primitives::Hash256& txid) { return net::MakeInvMessage({net::InvItem{kInvTx, txid}}); }

}  // namespace

std::string TxRelay::Result::HeldBackText() const {
    std::string text;
    if (queued > 0) text += " queued=" + std::to_string(queued);
    if (owed > 0) text += " owed=" + std::to_string(owed);
    if (dropped > 0) text += " dropped=" + std::to_string(dropped);
    return text;
}

uint64_t TxRelay::RelayLimit() const {
    // A peer like us ends the connection above its INV limit, and our own frame window caps
    // what we send: never more than kMaxRelaysPerWindow a window, 0 still meaning no cap.
    const uint64_t configured = inv_per_sec.load();
    return configured == 0 ? 0 : std::min(configured, kMaxRelaysPerWindow);
}

bool TxRelay::RelayRoomLocked(RelayPeerState& state, int64_t now, uint64_t limit) {
    if (limit == 0) return true;
    if (state.relay_window_start == 0 || now - state.relay_window_start > SyncContext::kSecondNanos - 1) {
        state.relay_count = 0;
        state.relay_window_start = now;
    }
    return state.relay_count < limit;
}

void TxRelay::NoteRelayedLocked(RelayPeerState& state, const primitives::Hash256& txid, uint64_t limit) {
    MarkKnownLocked(state, txid);
    if (limit != 0) ++state.relay_count;
}

std::vector<primitives::Hash256> TxRelay::InPoolParentsLocked(const primitives::Hash256& txid,
                                                              std::span<const primitives::Hash256> spends) const {
    std::vector<primitives::Hash256> parents;
    for (const primitives::Hash256& spent : spends) {
        if (spent == txid || std::find(parents.begin(), parents.end(), spent) != parents.end()) continue;
        if (has_tx && !has_tx(spent)) continue;
        parents.push_back(spent);
    }
    return parents;
}

TxRelay::Result TxRelay::Relay(const primitives::Hash256& txid, bool rebroadcast,
                               std::span<const primitives::Hash256> spends) {
    Result result;
    if (!context.running.load()) return result;
    const net::Message message = TxInv(txid);
    std::vector<std::shared_ptr<net::PeerSession>> targets;
    // Held until the INVs are queued on the sessions, so that they cannot overtake the ones
    // the relay thread is sending from a peer's queue.
    std::lock_guard order(relay_mutex);
    {
        std::lock_guard lock(context.sync_mutex);
        const int64_t now = context.clock.NowNanos();
        const uint64_t limit = RelayLimit();
        const std::vector<primitives::Hash256> parents = InPoolParentsLocked(txid, spends);
        for (auto& [id, peer] : context.peers) {
            if (!peer.session) continue;
            RelayPeerState& state = peer.relay;
            if (!rebroadcast && state.known_inv.contains(txid)) continue;
            TxRelayQueue::Entry entry{txid, rebroadcast, {}};
            for (const primitives::Hash256& parent : parents) {
                if (!state.known_inv.contains(parent)) entry.parents.push_back(parent);
            }
            if (state.relay_queue.MaySendNow(entry) && RelayRoomLocked(state, now, limit)) {
                NoteRelayedLocked(state, txid, limit);
                targets.push_back(peer.session);
                continue;
            }
            switch (state.relay_queue.Add(std::move(entry))) {
                case TxRelayQueue::Push::kQueued:
                case TxRelayQueue::Push::kAlreadyQueued:
                    ++result.queued;
                    break;
                case TxRelayQueue::Push::kOwed:
                    ++result.owed;
                    break;
                case TxRelayQueue::Push::kDropped:
                    ++result.dropped;
                    break;
            }
        }
        if (result.queued + result.owed > 0) relay_work = true;
    }
    if (result.queued + result.owed > 0) relay_wake.notify_all();
    for (const auto& session : targets) {
        if (session->Send(message)) ++result.sent;
    }
    return result;
}

int64_t TxRelay::SendQueuedRelays() {
    std::vector<std::pair<std::shared_ptr<net::PeerSession>, primitives::Hash256>> sends;
    int64_t wait = kRelayIdleNanos;
    std::lock_guard order(relay_mutex);
    {
        std::lock_guard lock(context.sync_mutex);
        const int64_t now = context.clock.NowNanos();
        const uint64_t limit = RelayLimit();
        for (auto& [id, peer] : context.peers) {
            if (!peer.session) continue;
            RelayPeerState& state = peer.relay;
            // A parent is no longer needed first once the peer has it or it left the pool.
            const TxRelayQueue::Reached reached = [this, &state](const primitives::Hash256& txid) {
                return state.known_inv.contains(txid) || (has_tx && !has_tx(txid));
            };
            while (!state.relay_queue.Empty() && RelayRoomLocked(state, now, limit)) {
                const std::optional<TxRelayQueue::Entry> entry = state.relay_queue.Take(reached);
                if (!entry) break;
                // What the peer has learnt of meanwhile, and what has left the pool, is passed
                // over without using up the window.
                if (!entry->rebroadcast && state.known_inv.contains(entry->txid)) continue;
                if (has_tx && !has_tx(entry->txid)) continue;
                // The queue keeps children behind their parents; this holds the line however
                // the peer's record of what it knows has moved since.
                if (!std::all_of(entry->parents.begin(), entry->parents.end(), reached)) continue;
                NoteRelayedLocked(state, entry->txid, limit);
                sends.emplace_back(peer.session, entry->txid);
            }
            // The window is full: the rest waits until it ends.
            if (!state.relay_queue.Empty())
                wait = std::min(wait, state.relay_window_start + SyncContext::kSecondNanos - now);
        }
    }
    for (const auto& [session, txid] : sends) session->Send(TxInv(txid));
    return wait;
}

void TxRelay::RelayLoop(std::stop_token stop) {
    while (!stop.stop_requested()) {
        const int64_t wait = SendQueuedRelays();
        std::unique_lock lock(context.sync_mutex);
        relay_wake.wait_for(lock, stop, std::chrono::nanoseconds(std::max<int64_t>(wait, 1)),
                            [this] { return relay_work; });
        relay_work = false;
    }
}

void TxRelay::StartThread() {
    relay_thread = std::jthread([this](std::stop_token stop) { RelayLoop(std::move(stop)); });
}

void TxRelay::RequestStop() {
    if (relay_thread.joinable()) relay_thread.request_stop();
}

void TxRelay::JoinThread() {
    if (!relay_thread.joinable()) return;
    relay_thread.request_stop();
    relay_thread.join();
}

}  // namespace brivane::node
