// Block sync manager: blocks received from peers. A block settles its download request
// (BlockDownload) and is handed to the chain worker (chain_worker_pass.cpp), which alone
// connects it or lets it wait for its parent.

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "config/current_network.h"
#include "consensus/block_validation.h"
#include "consensus/chain_params.h"
#include "node/block_sync.h"
#include "primitives/block_serialize.h"
#include "util/hex.h"
#include "util/log_line.h"

namespace brivane::node {

namespace {

std::string HexOf(const primitives::Hash256& hash) { return util::HexEncode(hash.span()); }

}  // namespace

void BlockSyncManager::HandleBlock(const net::PeerManager::PeerInfo& peer,
                                   const std::shared_ptr<net::PeerSession>& session, std::vector<uint8_t> payload) {
    primitives::CBlock block;
    std::size_t offset = 0;
    if (!primitives::DeserializeBlock(payload, offset, &block, false) || offset != payload.size()) {
        util::WriteLogLine("[sync] failed to parse block payload from peer " + std::to_string(peer.id) + "\n");
        return;
    }
    const primitives::Hash256 hash = block.GetHash();
    const std::string key = HexOf(hash);
    std::optional<uint32_t> height;
    // The moment the block is handled at, for every rule the download applies to it.
    const int64_t now = context.clock.NowNanos();
    {
        std::lock_guard lock(sync_mutex);
        // A block not requested is dropped, unless this peer was asked for it and its request
        // timed out: a late copy of a block still wanted saves asking again.
        if (!block_download.IsInFlightLocked(key)) {
            if (block_download.NoteReleasedCopyLocked(peer.id, hash, now)) return;
            const auto state = peer_states.find(peer.id);
            if (state == peer_states.end() || !state->second.download.overdue.contains(hash)) return;
        }
        height = header_sync.ExpectedHeightLocked(key, block.prev_block_hash);
    }
    // Checked before the request is settled: a copy that does not match its header says
    // nothing about the block the header names, which the asked peer may still deliver.
    const consensus::ChainParameters& params = consensus::GetChainParameters(config::CurrentNetworkConfig().network_id);
    if (std::string mismatch; !consensus::BodyMatchesHeader(block, height, params.max_block_serialized_size,
                                                            params.witness_commitment_height, &mismatch)) {
        if (block_download.RefuseBadCopy(peer, key, mismatch)) block_asks.RequestBlocks(now);
        return;
    }
    bool handed = false;
    {
        std::lock_guard lock(sync_mutex);
        const bool header_stored = header_sync.IsStoredLocked(key);
        const auto sender = peer_states.find(peer.id);
        const bool overdue = sender != peer_states.end() && sender->second.download.overdue.erase(hash) != 0;
        if (!block_download.SettleInFlightLocked(peer.id, key, now)) {
            // Settled meanwhile by another peer's copy, or no longer wanted.
            if (!overdue || !header_stored) return;
            util::WriteLogLine("[sync] peer " + std::to_string(peer.id) + " delivered block " + key +
                               " after its request timed out; the block is still wanted and used\n");
        }
        if (sender != peer_states.end()) {
            sender->second.download.last_response = now;
            sender->second.download.delivered = true;
            sender->second.download.last_stall = 0;
            sender->second.download.announced_stalls = 0;
        }
        block_download.DequeueLocked(hash);
        // Cached until the chain worker decides on it: counted against the orphan cache's bounds
        // (and so against the room for requests ahead of their parent), and neither queued nor
        // asked for again meanwhile.
        handed = block_download.AddArrivalLocked(hash, std::move(block), payload.size());
        if (handed) QueueArrivalLocked(hash, peer);
    }
    if (handed) chain_worker.Wake();
    // The slot the block freed is filled at once: the next request travels while the block
    // connects. The worker fills what the connection frees (blocks no longer ahead of their
    // parent). Only a request held back by pacing waits here, on this peer's own thread: nothing
    // else would offer this peer a block before the next stall pass, so it waits for the window
    // to allow one (up to about a second) and is offered once more.
    const int64_t wait = block_asks.Offer(peer, session, now, true);
    if (wait <= 0) return;
    std::this_thread::sleep_for(std::chrono::nanoseconds(std::min(wait, kSecondNanos) + 1));
    (void)block_asks.Offer(peer, session, context.clock.NowNanos());
}

}  // namespace brivane::node
