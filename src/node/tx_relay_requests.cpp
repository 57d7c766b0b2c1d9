// Transaction relay: what peers announce and send (INV items of transactions, TX), what they ask
// for (the transaction items of GETDATA), and the requests outstanding between the two.

#include <optional>
#include <string>
#include <utility>

#include "node/tx_relay.h"
#include "primitives/transaction_serialize.h"
#include "util/hex.h"
#include "util/log_line.h"

namespace brivane::node {

namespace {

// Gives the txid as hex for the log lines below, in the array's own byte order.
std::string HexOf(const primitives::Hash256& hash) { return util::HexEncode(hash.span()); }

// Both limits are tested with > before an insert, so NoteAnnouncedLocked stops adding at 16,384
// open requests, or at 2,048 pending for one peer.
constexpr std::size_t kMaxTxRequestsAbove = 16'383;
constexpr std::size_t kMaxPendingTxAbove = 2'047;
constexpr std::size_t kMaxKnownInv = 10'000;
constexpr std::size_t kMaxTxPayload = 1'000'000;

}  // namespace

// HandleTx calls a copy of the handler taken under the mutex, so a call already under way may
// still be running the old one when this returns.
void TxRelay::SetTxHandler(TxHandler handler) {
    std::lock_guard lock(context.sync_mutex);
    std::swap(tx_handler, handler);
    handler = nullptr;  // the old handler dies under the mutex
}

void TxRelay::SetTxProviders(HasTxProvider has_tx_in, GetTxProvider get_tx_in) {
    std::lock_guard lock(context.sync_mutex);
    std::swap(has_tx, has_tx_in);
    std::swap(get_tx, get_tx_in);
    has_tx_in = nullptr;
    get_tx_in = nullptr;
}

// known_inv answers lookups while known_order holds the same txids oldest first. A repeat returns
// early and keeps its old place; the 10,001st new txid pushes out the one added longest ago.
void TxRelay::MarkKnownLocked(RelayPeerState& state, const primitives::Hash256& txid) {
    if (!state.known_inv.insert(txid).second) return;
    state.known_order.push_back(txid);
    if (state.known_order.size() > kMaxKnownInv) {
        state.known_inv.erase(state.known_order.front());
        state.known_order.pop_front();
    }
}

// Decides whether an announced txid should be requested. kStop means a limit is reached and
// nothing was recorded; kSkip means this txid needs no request; kAsk means the request is already
// entered, both in the peer's pending_tx and in tx_requests. CancelRequestsLocked takes both
// entries back.
TxRelay::Announced TxRelay::NoteAnnouncedLocked(SyncPeer& peer, const primitives::Hash256& txid, int64_t now) {
    RelayPeerState& state = peer.relay;
    if (tx_requests.size() > kMaxTxRequestsAbove || state.pending_tx.size() > kMaxPendingTxAbove) {
        return Announced::kStop;
    }
    // Marked before the checks below, because a peer that announces a transaction has it even when
    // we skip it.
    MarkKnownLocked(state, txid);
    if (const auto reject = recent_rejects.find(txid); reject != recent_rejects.end()) {
        if (reject->second.expires_at > now) return Announced::kSkip;
        ForgetRejectLocked(txid);
    }
    // While one peer's request is open, the same txid announced by another is skipped, so a
    // transaction is asked of one peer at a time.
    if (has_tx(txid) || tx_requests.find(txid) != tx_requests.end()) return Announced::kSkip;
    if (!state.pending_tx.insert(txid).second) return Announced::kSkip;
    tx_requests[txid] = TxRequest{peer.id, now};
    return Announced::kAsk;
}

// The owner test matters because a request may have expired and been opened again with another
// peer, whose entry must stay.
void TxRelay::CancelRequestsLocked(uint64_t peer_id, const std::vector<primitives::Hash256>& requested) {
    const auto state_it = context.peers.find(peer_id);
    for (const primitives::Hash256& txid : requested) {
        if (state_it != context.peers.end()) state_it->second.relay.pending_tx.erase(txid);
        const auto request = tx_requests.find(txid);
        if (request != tx_requests.end() && request->second.peer == peer_id) tx_requests.erase(request);
    }
}

void TxRelay::ExpireLocked(int64_t now) {
    for (auto it = tx_requests.begin(); it != tx_requests.end();) {
        if (now - it->second.requested_at <= kTxRequestNanos) {
            ++it;
            continue;
        }
        // pending_tx is cleared first because its key is read through the iterator that the erase
        // below invalidates. With both records gone, a later announcement can open a new request.
        const auto state = context.peers.find(it->second.peer);
        if (state != context.peers.end()) state->second.relay.pending_tx.erase(it->first);
        it = tx_requests.erase(it);
    }
    PurgeExpiredRejectsLocked(now);
}

// Needs state.pending_tx still filled, since it is the list of txids to look up in tx_requests.
void TxRelay::ForgetPeerLocked(uint64_t peer_id, const RelayPeerState& state) {
    for (const primitives::Hash256& txid : state.pending_tx) {
        const auto request = tx_requests.find(txid);
        if (request != tx_requests.end() && request->second.peer == peer_id) tx_requests.erase(request);
    }
}

void TxRelay::ClearLocked() { tx_requests.clear(); }

// The mutex is held to copy the handler, to settle the request and to store a refusal; parsing and
// the handler itself run without it.
void TxRelay::HandleTx(const net::PeerManager::PeerInfo& peer, const net::Message& message) {
    TxHandler handler;
    {
        std::lock_guard lock(context.sync_mutex);
        handler = tx_handler;
    }
    // Transaction relay is switched on by installing a handler; until then TX is dropped unread.
    if (!handler) return;
    if (message.payload.size() > kMaxTxPayload) {
        util::WriteLogLine("[sync] peer " + std::to_string(peer.id) + " sent oversized transaction (" +
                              std::to_string(message.payload.size()) + " bytes)\n");
        context.ReportMisbehaving(peer.id, 20);
        return;
    }
    primitives::CTransaction tx;
    std::size_t offset = 0;
    // Bytes left over also make the payload malformed: 251 bytes holding a 250-byte transaction
    // are refused.
    if (!primitives::DeserializeTransaction(message.payload, offset, &tx, true, false, false) ||
        offset != message.payload.size()) {
        util::WriteLogLine("[sync] peer " + std::to_string(peer.id) + " sent malformed transaction payload\n");
        context.ReportMisbehaving(peer.id, 10);
        return;
    }
    const primitives::Hash256 txid = tx.GetTxid();
    {
        std::lock_guard lock(context.sync_mutex);
        // The sender need not be the peer that was asked, so the asked peer's pending entry is
        // cleared here and the sender's own just after.
        if (const auto request = tx_requests.find(txid); request != tx_requests.end()) {
            if (const auto asked = context.peers.find(request->second.peer); asked != context.peers.end()) {
                asked->second.relay.pending_tx.erase(txid);
            }
            tx_requests.erase(request);
        }
        if (const auto state = context.peers.find(peer.id); state != context.peers.end()) {
            state->second.relay.pending_tx.erase(txid);
            MarkKnownLocked(state->second.relay, txid);
        }
    }
    std::string reason;
    if (handler(tx, &reason)) {
        if (context.peer_manager != nullptr) context.peer_manager->NoteUsefulTransaction(peer.id);
        return;
    }
    if (reason.empty()) reason = "rejected";
    util::WriteLogLine("[relay] peer " + std::to_string(peer.id) + " tx " + HexOf(txid) + " rejected: " + reason +
                          "\n");
    std::lock_guard lock(context.sync_mutex);
    // Until this time passes, NoteAnnouncedLocked skips the txid whichever peer announces it.
    RememberRejectLocked(txid, context.clock.NowNanos() + kRejectNanos, std::move(reason));
}

bool TxRelay::ServeTx(uint64_t peer_id, const std::shared_ptr<net::PeerSession>& session,
                      const primitives::Hash256& txid) {
    GetTxProvider provider;
    {
        std::lock_guard lock(context.sync_mutex);
        if (const auto state = context.peers.find(peer_id); state != context.peers.end()) {
            MarkKnownLocked(state->second.relay, txid);
        }
        provider = get_tx;
    }
    // Without a provider nothing is sent, yet the result is true.
    if (!provider) return true;
    // The pool is asked when the answer is built, so a waiting answer holds no copy.
    auto build = [provider = std::move(provider), txid, peer_id]() -> std::optional<net::Message> {
        std::vector<uint8_t> bytes;
        if (!provider(txid, &bytes) || bytes.empty()) return std::nullopt;
        util::WriteLogLine("[relay] peer " + std::to_string(peer_id) + " requested tx " + HexOf(txid) +
                              "\n");
        return net::MakeTxMessage(bytes);
    };
    // The callback owns copies of the provider, txid and peer id, so it needs neither this call's
    // locals nor the mutex.
    return session->SendAnswer(build);
}

}  // namespace brivane::node
