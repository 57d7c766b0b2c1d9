// Block sync manager: INV and GETDATA from peers (the transaction items are passed to the
// transaction relay).

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "node/block_sync.h"
#include "primitives/block_serialize.h"
#include "util/hex.h"
#include "util/log_line.h"

namespace brivane::node {

namespace {

std::string HexOf(const primitives::Hash256& hash) { return util::HexEncode(hash.span()); }

constexpr uint32_t kInvTx = static_cast<uint32_t>(net::InvType::Tx);
constexpr uint32_t kInvBlock = static_cast<uint32_t>(net::InvType::Block);
constexpr uint64_t kMaxServedBlocks = 16;

}  // namespace

bool BlockSyncManager::KnowsBlockLocked(const primitives::Hash256& hash) const {
    const std::string hex = HexOf(hash);
    return chain.FindBlockIndex(hex) != nullptr || header_sync.IsStoredLocked(hex) ||
           block_download.IsQueuedLocked(hash) || block_download.IsInFlightLocked(hex);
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
        const int64_t now = context.clock.NowNanos();
        // Only transactions go into the GETDATA; the ones past a full list stay unrequested
        // and unmarked, so a later announcement can still fetch them.
        const auto full = [&getdata] { return getdata.size() >= TxRelay::kMaxTxPerGetData; };
        for (const net::InvItem& item : items) {
            if (item.type == kInvBlock) {
                if (KnowsBlockLocked(item.hash)) continue;
                need_headers = true;
                if (full()) break;
                continue;
            }
            if (item.type == kInvTx) {
                if (!tx_relay.EnabledLocked()) continue;
                if (full()) {
                    if (need_headers) break;
                    continue;
                }
                const TxRelay::Announced announced = tx_relay.NoteAnnouncedLocked(state, item.hash, now);
                if (announced == TxRelay::Announced::kStop) break;
                if (announced == TxRelay::Announced::kSkip) continue;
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
        if (need_headers && header_sync.FollowUpPendingLocked(peer.id)) need_headers = false;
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
            if (BlockDownload::DeliveredLocked(state) && header_sync.ForgetWithheldHeadersLocked(now))
                block_download.QueueMissingBlocks();
            state.header.header_requests.Expire(now);
            if (state.header.header_requests.FullForAnnouncement()) {
                state.header.headers_wanted = true;
                need_headers = false;
            }
        }
    }
    if (need_headers) header_sync.SendGetHeaders(peer, session, true);
    if (getdata.empty()) return;
    if (session->Send(net::MakeGetDataMessage(getdata))) return;
    std::lock_guard lock(sync_mutex);
    tx_relay.CancelRequestsLocked(peer.id, requested);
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
            if (++transactions > TxRelay::kMaxServedTx) return;
            if (!tx_relay.ServeTx(peer.id, session, item.hash)) return;
        }
    }
}

}  // namespace brivane::node
