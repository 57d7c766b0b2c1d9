// Block sync manager: sends the GETDATAs the block download decided on.

#include "node/block_sync_asks.h"

#include <cstddef>
#include <span>
#include <string>
#include <utility>

#include "util/log_line.h"

namespace brivane::node {

namespace {

bool SendGetData(net::PeerSession& session, const primitives::Hash256& hash) {
    const std::vector<net::InvItem> items{net::InvItem{static_cast<uint32_t>(net::InvType::Block), hash}};
    return session.Send(net::MakeGetDataMessage(items));
}

void LogFailedAsk(uint64_t peer_id) {
    util::WriteLogLine("[sync] failed to request block from peer " + std::to_string(peer_id) + "\n");
}

}  // namespace

int64_t BlockAskSender::Offer(const net::PeerManager::PeerInfo& peer, const std::shared_ptr<net::PeerSession>& session,
                              int64_t now, bool pacing_wait) const {
    const BlockDownload::BlockOffer offer = download.RequestBlockFromPeer(peer, session, now, pacing_wait);
    if (!SendOffer(offer)) return 0;
    // The stand-in was not demoted, so this goes no deeper.
    if (offer.instead) (void)Offer(offer.instead->first, offer.instead->second, now);
    return offer.pacing_wait;
}

bool BlockAskSender::SendOffer(const BlockDownload::BlockOffer& offer) const {
    // The index doubles as the count already sent: if the second of three sends fails, `sent` is 1
    // and subspan(1) hands back the second and third hashes, while the first stays requested.
    for (std::size_t sent = 0; sent < offer.hashes.size(); ++sent) {
        if (SendGetData(*offer.session, offer.hashes[sent])) continue;
        LogFailedAsk(offer.peer.id);
        // The session is failing: none of the rest is sent either.
        download.TakeBackOffer(offer.peer.id, std::span(offer.hashes).subspan(sent));
        return false;
    }
    return true;
}

void BlockAskSender::Send(const std::vector<BlockDownload::BlockAsk>& asks) const {
    for (const BlockDownload::BlockAsk& ask : asks) {
        // Each ask carries its own session, so one failure takes back that ask alone and the loop
        // goes on, unlike in SendOffer.
        if (SendGetData(*ask.session, ask.hash)) continue;
        LogFailedAsk(ask.peer.id);
        download.TakeBackAsk(ask);
    }
}

void BlockAskSender::RequestBlocks(int64_t now) const {
    if (!context.running.load() || context.peer_manager == nullptr) return;
    if (!download.HasQueueAndPeers()) return;
    RequestBlocksFrom(context.peer_manager->GetPeers(), now);
}

void BlockAskSender::RequestBlocksFrom(const std::vector<net::PeerManager::PeerInfo>& peers, int64_t now) const {
    bool probe_checked = false;
    for (const BlockDownload::OfferCandidate& candidate : download.OfferOrder(peers, now)) {
        // The idle check runs once, at the first silent candidate. Returning there ends the whole
        // round, which relies on OfferOrder listing silent peers after the others.
        if (candidate.silent_since_stall && !std::exchange(probe_checked, true) && !download.DownloadIdleButForSilent()) {
            return;
        }
        if (candidate.session) (void)Offer(candidate.peer, candidate.session, now);
    }
}

void BlockAskSender::OfferToInboundWhenIdle(int64_t now) const {
    // The list is taken once, before the first offer, so a request made to one peer does not end
    // the loop for the rest.
    for (const auto& [peer, session] : download.InboundToOfferWhenIdle()) (void)Offer(peer, session, now);
}

}  // namespace brivane::node
