#ifndef BRIVANE_NODE_BLOCK_SYNC_ASKS_H
#define BRIVANE_NODE_BLOCK_SYNC_ASKS_H

#include <cstdint>
#include <memory>
#include <vector>

#include "net/message.h"
#include "net/peer_manager.h"
#include "net/peer_session.h"
#include "node/block_download.h"
#include "node/block_sync_context.h"

namespace brivane::node {

// Carries the block download's answers out: the download decides whom to ask for which block
// and sends nothing; this sends each GETDATA it decided on (one block each, in the order
// decided), outside the sync mutex, and hands an ask that could not be sent back to it. The
// manager and header sync offer peers blocks through this and nothing else. It holds no state
// of its own (two references), so it is made wherever needed; `now` is the caller's moment.
class BlockAskSender {
public:
    BlockAskSender(const SyncContext& context_in, BlockDownload& download_in)
        : context(context_in), download(download_in) {}

    // Offers the peer the blocks it may take now and sends the asks; then offers the peer named
    // in its place, if any (not when a send failed: the session is failing). With `pacing_wait`,
    // returns the download's wait when pacing alone held the peer back (else 0).
    int64_t Offer(const net::PeerManager::PeerInfo& peer, const std::shared_ptr<net::PeerSession>& session,
                  int64_t now, bool pacing_wait = false) const;
    // Sends further asks, in order; each one that cannot be sent is taken back.
    void Send(const std::vector<BlockDownload::BlockAsk>& asks) const;
    // A round of offers to the outbound peers the peer manager lists (RequestBlocksFrom), when
    // queued blocks wait.
    void RequestBlocks(int64_t now) const;
    // A round of offers to the outbound ones of `peers`, in the download's order
    // (BlockDownload::OfferOrder).
    void RequestBlocksFrom(const std::vector<net::PeerManager::PeerInfo>& peers, int64_t now) const;
    // Offers a block to each inbound peer when queued blocks wait and no request is in flight.
    void OfferToInboundWhenIdle(int64_t now) const;

private:
    // Sends the offer's asks; false when one could not be sent (it and the rest are taken back).
    bool SendOffer(const BlockDownload::BlockOffer& offer) const;

    const SyncContext& context;
    BlockDownload& download;
};

}  // namespace brivane::node

#endif  // BRIVANE_NODE_BLOCK_SYNC_ASKS_H
