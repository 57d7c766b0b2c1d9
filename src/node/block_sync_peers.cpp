// Block sync manager: peer states, the per-peer receive loop with its rate limits, and dispatch.

#include <exception>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "node/block_sync.h"
#include "util/hex.h"
#include "util/log_line.h"

namespace brivane::node {

namespace {

// Per-type limits of one receive window: the message type, the limit's slot in the loop's
// count array, its log text and its score.
struct TypeLimit {
    net::MessageType type;
    std::size_t slot;
    const char* text;
    int32_t score;
};

constexpr std::array<TypeLimit, 5> kTypeLimits{{
    {net::MessageType::Inv, 0, " exceeded INV rate limit\n", 10},
    {net::MessageType::Tx, 1, " exceeded TX rate limit\n", 10},
    {net::MessageType::Block, 2, " exceeded BLOCK rate limit\n", 20},
    {net::MessageType::Headers, 3, " exceeded HEADERS rate limit\n", 10},
    {net::MessageType::GetData, 4, " exceeded GETDATA rate limit\n", 10},
}};

void LogPeer(uint64_t peer_id, const char* text) {
    util::WriteLogLine("[sync] peer " + std::to_string(peer_id) + text);
}

constexpr uint16_t TypeValue(net::MessageType type) { return static_cast<uint16_t>(type); }

}  // namespace

void BlockSyncManager::OnPeerConnected(const net::PeerManager::PeerInfo& peer,
                                       const std::shared_ptr<net::PeerSession>& session) {
    if (!running.load()) return;
    {
        std::lock_guard lock(sync_mutex);
        if (peer_address_handler) peer_address_handler(peer.address);
    }
    // From here on nothing this node sends to the peer waits on its socket: the receive
    // threads answer requests, and a thread blocked writing to a peer that is itself blocked
    // writing to us would leave both connections stuck for good.
    if (session) session->StartSendQueue();
    PeerSyncState state;
    state.id = peer.id;
    state.inbound = peer.inbound;
    state.address = peer.address;
    state.session = session;
    state.download.last_response = context.clock.NowNanos();
    state.download.connected_at = state.download.last_response;
    {
        std::unique_lock lock(sync_mutex);
        // Stop may have emptied the table since the test above; a state stored now would
        // outlive it with a running thread.
        if (running.load()) {
            // What earlier sessions from this address cost the node carries over: closing a
            // session and dialling again clears nothing.
            const AddressCosts::Cost carried =
                block_download.RecallAddressCostLocked(peer.address, state.download.last_response);
            state.download.stall_count = carried.stalls;
            state.download.carried_stalls = carried.stalls;
            state.download.announced_stalls = carried.announced_stalls;
            // Marked as stalled just after it connected, before any delivery.
            if (carried.silent) state.download.last_stall = state.download.last_response + 1;
            if (carried.announced_stalls != 0) {
                util::WriteLogLine("[sync] peer " + std::to_string(peer.id) + " from " + peer.address +
                                   " resumes with " + std::to_string(carried.announced_stalls) +
                                   " unanswered requests for blocks it announced in earlier sessions\n");
            }
            // The receive thread starts only once the state is stored: what a peer sends straight
            // after the handshake (an INV of the block it has, say) would otherwise be read first,
            // handled as from an unknown peer, and dropped.
            PeerSyncState& stored = peer_states.emplace(peer.id, std::move(state)).first->second;
            stored.thread = std::jthread(
                [this, peer, session](std::stop_token stop) { PeerLoop(std::move(stop), peer, session); });
        } else {
            lock.unlock();
            if (session) session->Close();
            return;
        }
    }
    // The connect-time offer is decided before the peer is sent anything that it answers: its
    // answer to the GETHEADERS (a batch of headers that offers it blocks again) then never meets
    // an offer of this step still to be made on another thread.
    (void)block_asks.Offer(peer, session, context.clock.NowNanos());
    header_sync.SendGetHeaders(peer, session);
}

void BlockSyncManager::OnPeerDisconnected(const net::PeerManager::PeerInfo& peer) {
    std::optional<PeerSyncState> removed;
    // The remaining peers, when the departed one took headers nobody else is known to have.
    std::vector<std::pair<net::PeerManager::PeerInfo, std::shared_ptr<net::PeerSession>>> header_asks;
    // The moment the peer left (read under the lock, as the tables it changes are).
    int64_t now = 0;
    {
        std::lock_guard lock(sync_mutex);
        now = context.clock.NowNanos();
        // Leaving with a block it announced long asked for and unanswered counts as one more
        // unanswered request: a peer that withholds and always leaves before the stall time-out
        // would otherwise never be charged.
        bool left_unanswered = false;
        const std::vector<primitives::Hash256> returned =
            block_download.DropPeerRequestsLocked(peer.id, now, &left_unanswered);
        // Headers were lost with the peer: nobody else is known to have them.
        bool headers_lost = false;
        const auto it = peer_states.find(peer.id);
        if (it != peer_states.end()) {
            removed.emplace(std::move(it->second));
            const AddressCosts::Cost left{removed->download.stall_count,
                                          removed->download.announced_stalls + (left_unanswered ? 1 : 0),
                                          BlockDownload::SilentSinceStall(*removed)};
            block_download.NoteAddressLeftLocked(
                removed->address, left,
                removed->download.stall_count > removed->download.carried_stalls || left_unanswered, now);
            tx_relay.ForgetPeerLocked(peer.id, removed->relay);
            peer_states.erase(it);
            headers_lost = header_sync.DropPeerHeadersLocked(peer.id);
            // Derived afresh from the headers left, the returned blocks among them.
            if (headers_lost) block_download.QueueMissingBlocks();
        }
        for (const primitives::Hash256& hash : returned) block_download.RequeueIfStoredLocked(hash);
        if (headers_lost) {
            // Not those that withhold blocks they showed: they would only answer with more.
            const std::unordered_set<uint64_t> withholding = header_sync.WithholdingPeersLocked(now);
            for (const auto& [id, state] : peer_states) {
                if (withholding.contains(id)) continue;
                header_asks.emplace_back(net::PeerManager::PeerInfo{id, state.inbound, state.address}, state.session);
            }
        }
    }
    if (removed) removed->thread.request_stop();
    // The departed peer may have carried every request: whoever can serve the queue is offered
    // a block now, not only at the next stall pass.
    block_asks.RequestBlocks(now);
    block_asks.OfferToInboundWhenIdle(now);
    for (const auto& [other, session] : header_asks) {
        if (session) header_sync.SendGetHeaders(other, session);
    }
    // Joins the receive thread; the peer manager closed the session before calling us.
    removed.reset();
}

bool BlockSyncManager::CheckRateLimits(uint64_t peer_id, uint16_t type, int64_t now, int64_t& window_start,
                                       uint64_t& message_count, std::array<uint64_t, 5>& type_counts) {
    if (now - window_start > kSecondNanos - 1) {
        window_start = now;
        type_counts.fill(0);
        message_count = 1;
    } else if (++message_count > kMessagesPerWindow) {
        LogPeer(peer_id, " exceeded message rate limit\n");
        context.ReportMisbehaving(peer_id, 10);
        return false;
    }
    const std::array<const std::atomic<uint64_t>*, 5> limits{&inv_per_sec, &tx_per_sec, &block_per_sec,
                                                             &headers_per_sec, &getdata_per_sec};
    for (const TypeLimit& entry : kTypeLimits) {
        if (type != TypeValue(entry.type)) continue;
        const uint64_t limit = limits[entry.slot]->load();
        if (limit == 0) return true;
        if (++type_counts[entry.slot] > limit) {
            LogPeer(peer_id, entry.text);
            context.ReportMisbehaving(peer_id, entry.score);
            return false;
        }
        return true;
    }
    return true;
}

void BlockSyncManager::PeerLoop(std::stop_token stop, net::PeerManager::PeerInfo peer,
                                std::shared_ptr<net::PeerSession> session) {
    // Nothing may escape a receive thread: an exception here would end the process.
    try {
        int64_t window_start = context.clock.NowNanos();
        uint64_t message_count = 0;
        std::array<uint64_t, 5> type_counts{};
        while (!stop.stop_requested()) {
            net::Message message;
            if (!session->Receive(&message)) break;
            if (!CheckRateLimits(peer.id, message.type, context.clock.NowNanos(), window_start, message_count,
                                 type_counts)) {
                break;
            }
            HandleMessage(peer, session, message);
        }
    } catch (const std::exception& error) {
        util::WriteLogLine("[sync] peer " + std::to_string(peer.id) + " receive loop failed: " + error.what() +
                              "\n");
    } catch (...) {
        util::WriteLogLine("[sync] peer " + std::to_string(peer.id) + " receive loop failed\n");
    }
    context.HandOffDisconnect(peer.id);
}

void BlockSyncManager::HandleMessage(const net::PeerManager::PeerInfo& peer,
                                     const std::shared_ptr<net::PeerSession>& session, const net::Message& message) {
    switch (static_cast<net::MessageType>(message.type)) {
        case net::MessageType::Inv: {
            std::vector<net::InvItem> items;
            if (!net::ParseInvMessage(message, &items)) {
                LogPeer(peer.id, " sent malformed INV payload\n");
                context.ReportMisbehaving(peer.id, 10);
                return;
            }
            const int64_t now = context.clock.NowNanos();
            const BlockDownload::Announced announced = block_download.NoteBlockAnnouncements(peer, items, now);
            block_asks.Send(announced.asks);
            if (announced.offer) (void)block_asks.Offer(peer, session, now);
            HandleInv(peer, session, items);
            return;
        }
        case net::MessageType::Tx:
            tx_relay.HandleTx(peer, message);
            return;
        case net::MessageType::Block:
            HandleBlock(peer, session, message.payload);
            return;
        case net::MessageType::Ping: {
            uint64_t nonce = 0;
            if (!net::ParsePingMessage(message, &nonce)) {
                LogPeer(peer.id, " sent malformed PING payload\n");
                context.ReportMisbehaving(peer.id, 5);
                return;
            }
            (void)session->Send(net::MakePongMessage(nonce));
            return;
        }
        case net::MessageType::Pong: {
            // Answers to the peer manager's pings give the round trip that inbound eviction
            // weighs; a malformed one is ignored like any stray message.
            uint64_t nonce = 0;
            if (peer_manager != nullptr && net::ParsePongMessage(message, &nonce))
                peer_manager->NotePong(peer.id, nonce);
            return;
        }
        case net::MessageType::GetHeaders: {
            net::GetHeadersPayload request;
            request.max_headers = 2000;
            if (!net::ParseGetHeadersMessage(message, &request)) {
                LogPeer(peer.id, " sent malformed GETHEADERS payload\n");
                context.ReportMisbehaving(peer.id, 10);
                return;
            }
            header_sync.HandleGetHeaders(peer, session, request);
            return;
        }
        case net::MessageType::Headers: {
            std::vector<primitives::CBlockHeader> headers;
            if (!net::ParseHeadersMessage(message, &headers)) {
                LogPeer(peer.id, " sent malformed HEADERS payload\n");
                context.ReportMisbehaving(peer.id, 20);
                return;
            }
            header_sync.HandleHeaders(peer, session, headers);
            return;
        }
        case net::MessageType::GetData: {
            std::vector<net::InvItem> items;
            if (!net::ParseGetDataMessage(message, &items)) {
                LogPeer(peer.id, " sent malformed GETDATA payload\n");
                context.ReportMisbehaving(peer.id, 10);
                return;
            }
            HandleGetData(peer, session, items);
            return;
        }
        default:
            return;
    }
}

}  // namespace brivane::node
