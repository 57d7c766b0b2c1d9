// Block sync manager: INV and GETDATA from peers and TX from peers.

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "net/peer_session_clock.h"
#include "node/block_sync.h"
#include "primitives/block_serialize.h"
#include "primitives/transaction_serialize.h"
#include "util/hex.h"
#include "util/log_line.h"

namespace brivane::node {

namespace {

std::string HexOf(const primitives::Hash256& hash) { return util::HexEncode(hash.span()); }

constexpr uint32_t kInvTx = static_cast<uint32_t>(net::InvType::Tx);
constexpr uint32_t kInvBlock = static_cast<uint32_t>(net::InvType::Block);
constexpr std::size_t kMaxTxRequestsAbove = 16'383;
constexpr std::size_t kMaxPendingTxAbove = 2'047;
constexpr std::size_t kMaxKnownInv = 10'000;
constexpr std::size_t kMaxTxPayload = 1'000'000;
constexpr uint64_t kMaxServedBlocks = 16;
constexpr uint64_t kMaxServedTx = 1'024;

}  // namespace

void BlockSyncManager::MarkKnownLocked(PeerSyncState& state, const primitives::Hash256& txid) {
    if (!state.known_inv.insert(txid).second) return;
    state.known_order.push_back(txid);
    if (state.known_order.size() > kMaxKnownInv) {
        state.known_inv.erase(state.known_order.front());
        state.known_order.pop_front();
    }
}

void BlockSyncManager::HandleInv(const net::PeerManager::PeerInfo& peer,
                                 const std::shared_ptr<net::PeerSession>& session,
                                 const std::vector<net::InvItem>& items) {
    inventories_received.fetch_add(items.size());
    std::vector<net::InvItem> getdata;
    std::vector<primitives::Hash256> requested;
    bool need_headers = false;
    {
        std::lock_guard lock(sync_mutex);
        const auto state_it = peer_states.find(peer.id);
        if (state_it == peer_states.end()) return;
        PeerSyncState& state = state_it->second;
        const int64_t now = net::SteadyClockNanos();
        // Only transactions go into the GETDATA; the ones past a full list stay unrequested
        // and unmarked, so a later announcement can still fetch them.
        const auto full = [&getdata] { return getdata.size() >= kMaxTxPerGetData; };
        for (const net::InvItem& item : items) {
            if (item.type == kInvBlock) {
                const std::string hex = HexOf(item.hash);
                if (chain.FindBlockIndex(hex) != nullptr || header_store.find(hex) != header_store.end() ||
                    queued_blocks.find(item.hash) != queued_blocks.end() ||
                    blocks_in_flight.find(hex) != blocks_in_flight.end()) {
                    continue;
                }
                need_headers = true;
                if (full()) break;
                continue;
            }
            if (item.type == kInvTx) {
                if (!has_tx) continue;
                if (full()) {
                    if (need_headers) break;
                    continue;
                }
                if (tx_requests.size() > kMaxTxRequestsAbove || state.pending_tx.size() > kMaxPendingTxAbove) break;
                MarkKnownLocked(state, item.hash);
                if (const auto reject = recent_rejects.find(item.hash); reject != recent_rejects.end()) {
                    if (reject->second.expires_at > now) continue;
                    ForgetRejectLocked(item.hash);
                }
                if (has_tx(item.hash) || tx_requests.find(item.hash) != tx_requests.end()) continue;
                if (!state.pending_tx.insert(item.hash).second) continue;
                tx_requests[item.hash] = TxRequest{peer.id, now};
                getdata.push_back(item);
                requested.push_back(item.hash);
                if (need_headers && full()) break;
                continue;
            }
            if (need_headers && full()) break;
        }
        // Headers are fetched from the active chain up, so while the chain is still catching up
        // with this peer's own full batch its answer would repeat headers already stored; the
        // batch's follow-up asks it for what comes next once the chain has reached it. Any other
        // peer is asked at once: a full batch that nobody serves must not keep the node from
        // learning a branch that is served.
        if (need_headers && header_follow_up_peer == peer.id && chain.GetHeight() < best_header_height) {
            need_headers = false;
        }
        // An unknown block announced after our last request means either that its answer is
        // still on the way or that the peer had nothing then and stayed silent; asking again
        // at once follows the new block promptly in the second case, and the answers of both
        // requests count as solicited. Only when as many requests as may be outstanding are
        // unsettled is the peer marked, to be asked once one is settled; requests the node made
        // of its own accord fill only part of that room (HeaderRequests).
        if (need_headers) {
            // A new block from a peer that serves blocks: branches that only withholding peers
            // sent must not keep the peers that serve it busy (their requests for those blocks
            // are released).
            if (DeliveredLocked(state) && ForgetWithheldHeadersLocked(now)) QueueMissingBlocks();
            state.header_requests.Expire(now);
            if (state.header_requests.FullForAnnouncement()) {
                state.headers_wanted = true;
                need_headers = false;
            }
        }
    }
    if (need_headers) SendGetHeaders(peer, session, true);
    if (getdata.empty()) return;
    if (session->Send(net::MakeGetDataMessage(getdata))) return;
    std::lock_guard lock(sync_mutex);
    const auto state_it = peer_states.find(peer.id);
    for (const primitives::Hash256& txid : requested) {
        if (state_it != peer_states.end()) state_it->second.pending_tx.erase(txid);
        const auto request = tx_requests.find(txid);
        if (request != tx_requests.end() && request->second.peer == peer.id) tx_requests.erase(request);
    }
}

void BlockSyncManager::HandleTx(const net::PeerManager::PeerInfo& peer, const net::Message& message) {
    TxHandler handler;
    {
        std::lock_guard lock(sync_mutex);
        handler = tx_handler;
    }
    // Transaction relay is switched on by installing a handler; until then TX is dropped unread.
    if (!handler) return;
    if (message.payload.size() > kMaxTxPayload) {
        util::WriteLogLine("[sync] peer " + std::to_string(peer.id) + " sent oversized transaction (" +
                              std::to_string(message.payload.size()) + " bytes)\n");
        ReportMisbehaving(peer.id, 20);
        return;
    }
    primitives::CTransaction tx;
    std::size_t offset = 0;
    if (!primitives::DeserializeTransaction(message.payload, offset, &tx, true, false, false) ||
        offset != message.payload.size()) {
        util::WriteLogLine("[sync] peer " + std::to_string(peer.id) + " sent malformed transaction payload\n");
        ReportMisbehaving(peer.id, 10);
        return;
    }
    const primitives::Hash256 txid = tx.GetTxid();
    {
        std::lock_guard lock(sync_mutex);
        if (const auto request = tx_requests.find(txid); request != tx_requests.end()) {
            if (const auto asked = peer_states.find(request->second.peer); asked != peer_states.end()) {
                asked->second.pending_tx.erase(txid);
            }
            tx_requests.erase(request);
        }
        if (const auto state = peer_states.find(peer.id); state != peer_states.end()) {
            state->second.pending_tx.erase(txid);
            MarkKnownLocked(state->second, txid);
        }
    }
    std::string reason;
    if (handler(tx, &reason)) {
        if (peer_manager != nullptr) peer_manager->NoteUsefulTransaction(peer.id);
        return;
    }
    if (reason.empty()) reason = "rejected";
    util::WriteLogLine("[relay] peer " + std::to_string(peer.id) + " tx " + HexOf(txid) + " rejected: " + reason +
                          "\n");
    std::lock_guard lock(sync_mutex);
    RememberRejectLocked(txid, net::SteadyClockNanos() + kRejectNanos, std::move(reason));
}

void BlockSyncManager::HandleGetData(const net::PeerManager::PeerInfo& peer,
                                     const std::shared_ptr<net::PeerSession>& session,
                                     const std::vector<net::InvItem>& items) {
    // Each answer is handed to the session as a recipe: it is built now when the peer has read
    // what it asked for before, otherwise on the session's writer thread once room frees, so
    // this receive thread goes on reading the peer (its PONGs among them) while a slow reader
    // is served. A session that is closing, was cut for not reading, or has too many answers
    // waiting ends the walk.
    uint64_t blocks = 0;
    uint64_t transactions = 0;
    for (const net::InvItem& item : items) {
        if (item.type == kInvBlock) {
            if (++blocks > kMaxServedBlocks) return;
            if (chain.FindBlockIndex(HexOf(item.hash)) == nullptr) continue;
            // The chain state outlives every session's answers: the sync manager closes its
            // sessions before it goes, and a closed session builds nothing more.
            ChainState& source_chain = chain;
            const primitives::Hash256 hash = item.hash;
            auto build = [&source_chain, hash]() -> std::optional<net::Message> {
                const BlockIndex* entry = source_chain.FindBlockIndex(HexOf(hash));
                primitives::CBlock block;
                std::string error;
                if (entry == nullptr || !source_chain.GetBlock(entry, &block, &error)) return std::nullopt;
                std::vector<uint8_t> bytes;
                primitives::SerializeBlock(block, bytes);
                return net::MakeBlockMessage(bytes);
            };
            if (!session->SendAnswer(build)) return;
        } else if (item.type == kInvTx) {
            if (++transactions > kMaxServedTx) return;
            GetTxProvider provider;
            {
                std::lock_guard lock(sync_mutex);
                if (const auto state = peer_states.find(peer.id); state != peer_states.end()) {
                    MarkKnownLocked(state->second, item.hash);
                }
                provider = get_tx;
            }
            if (!provider) continue;
            // The pool is asked when the answer is built, so a waiting answer holds no copy.
            const primitives::Hash256 txid = item.hash;
            const uint64_t peer_id = peer.id;
            auto build = [provider = std::move(provider), txid, peer_id]() -> std::optional<net::Message> {
                std::vector<uint8_t> bytes;
                if (!provider(txid, &bytes) || bytes.empty()) return std::nullopt;
                util::WriteLogLine("[relay] peer " + std::to_string(peer_id) + " requested tx " + HexOf(txid) +
                                      "\n");
                return net::MakeTxMessage(bytes);
            };
            if (!session->SendAnswer(build)) return;
        }
    }
}

}  // namespace brivane::node
