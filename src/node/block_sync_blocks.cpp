// Block sync manager: blocks received from peers, their processing and report. A block settles
// its download request (BlockDownload) and may move the best header (HeaderSync), so it is
// handled here, between the two.

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "config/current_network.h"
#include "consensus/block_validation.h"
#include "consensus/chain_params.h"
#include "net/peer_session_clock.h"
#include "node/block_sync.h"
#include "primitives/block_serialize.h"
#include "util/hex.h"
#include "util/log_line.h"

namespace brivane::node {

namespace {

std::string HexOf(const primitives::Hash256& hash) { return util::HexEncode(hash.span()); }

// The chain state's refusal of a block it already holds: for synchronisation the block is
// simply there.
constexpr const char* kDuplicateBlock = "duplicate block";
constexpr const char* kUnknownParent = "unknown parent";

// Blocks within this many heights of the best header count as caught up for announcements.
constexpr uint64_t kAnnounceLag = 2;

}  // namespace

bool BlockSyncManager::SubmitBlock(const primitives::CBlock& block, const BlockConnectedHandler& handler,
                                   std::string* reason) {
    std::lock_guard process(process_mutex);
    // The chain state's shared step reports each newly active block once, in height order, also
    // when an RPC submission or the miner processes a block at the same moment.
    ChainState::NewlyActiveReport report;
    if (handler) {
        report = [&handler](const primitives::CBlock& reported, uint32_t height) { handler(reported, height); };
    }
    if (!chain.ProcessBlockAndReport(block, reason, nullptr, report)) return *reason == kDuplicateBlock;
    return true;
}

void BlockSyncManager::AfterAcceptedLocked(const primitives::Hash256& hash, std::deque<primitives::CBlock>* work) {
    header_sync.RemoveStoredHeader(hash);
    for (primitives::CBlock& orphan : block_download.TakeOrphansByParent(hash)) work->push_back(std::move(orphan));
    const std::optional<BlockIndexInfo> tip = chain.GetTipInfo();
    if (tip) header_sync.FollowTipLocked(*tip);
}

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
    {
        std::lock_guard lock(sync_mutex);
        // A block not requested is dropped, unless this peer was asked for it and its request
        // timed out: a late copy of a block still wanted saves asking again.
        if (!block_download.IsInFlightLocked(key)) {
            if (block_download.NoteReleasedCopyLocked(peer.id, hash)) return;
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
        block_download.RefuseBadCopy(peer, key, mismatch);
        return;
    }
    BlockConnectedHandler handler;
    // Whether the block's header is stored: block download then asked for it knowing its place,
    // possibly ahead of its parent, and its early arrival is the expected course.
    bool header_stored = false;
    // Whether the block's parent is indexed, so that it connects now rather than wait as an orphan.
    bool parent_indexed = false;
    {
        std::lock_guard lock(sync_mutex);
        header_stored = header_sync.IsStoredLocked(key);
        parent_indexed = chain.FindBlockIndex(HexOf(block.prev_block_hash)) != nullptr;
        const auto sender = peer_states.find(peer.id);
        const bool overdue = sender != peer_states.end() && sender->second.download.overdue.erase(hash) != 0;
        if (!block_download.SettleInFlightLocked(peer.id, key)) {
            // Settled meanwhile by another peer's copy, or no longer wanted.
            if (!overdue || !header_stored) return;
            util::WriteLogLine("[sync] peer " + std::to_string(peer.id) + " delivered block " + key +
                               " after its request timed out; the block is still wanted and used\n");
        }
        if (sender != peer_states.end()) {
            sender->second.download.last_response = net::SteadyClockNanos();
            sender->second.download.last_stall = 0;
            sender->second.download.announced_stalls = 0;
        }
        block_download.DequeueLocked(hash);
        handler = block_connected_handler;
    }
    // The slot the block freed is filled before the block (and the orphans waiting on it) is
    // connected, which writes each to disk: the next request travels meanwhile. The request
    // after the connection below fills what the connection freed (blocks no longer ahead of
    // their parent). A block headed for the orphan cache is refused at once and asks after it.
    if (parent_indexed) block_download.RequestBlockFromPeer(peer, session);

    const std::optional<BlockIndexInfo> noted_tip = chain.GetTipInfo();
    const primitives::Hash256 noted = noted_tip ? noted_tip->hash : primitives::Hash256{};
    std::string reason;
    if (SubmitBlock(block, handler, &reason)) {
        if (reason != kDuplicateBlock && peer_manager != nullptr) peer_manager->NoteUsefulDelivery(peer.id);
        std::deque<primitives::CBlock> work;
        {
            std::lock_guard lock(sync_mutex);
            AfterAcceptedLocked(hash, &work);
        }
        blocks_connected.fetch_add(1);
        while (!work.empty()) {
            const primitives::CBlock orphan = std::move(work.front());
            work.pop_front();
            const primitives::Hash256 orphan_hash = orphan.GetHash();
            std::string orphan_reason;
            if (!SubmitBlock(orphan, handler, &orphan_reason)) {
                util::WriteLogLine("[sync] failed to connect cached orphan block " + HexOf(orphan_hash) + ": " +
                                      orphan_reason + "\n");
                continue;
            }
            {
                std::lock_guard lock(sync_mutex);
                AfterAcceptedLocked(orphan_hash, &work);
            }
            blocks_connected.fetch_add(1);
        }
        const std::optional<BlockIndexInfo> tip = chain.GetTipInfo();
        if (tip && tip->hash != noted && peer_manager != nullptr) {
            bool announce = false;
            {
                std::lock_guard lock(sync_mutex);
                announce = tip->height + kAnnounceLag >= header_sync.BestHeightLocked() ||
                           !header_sync.BestHeaderBuildsOnLocked(tip->hash, tip->height);
            }
            if (announce) {
                peer_manager->BroadcastInv({net::InvItem{static_cast<uint32_t>(net::InvType::Block), tip->hash}});
            }
        }
        header_sync.ContinueHeaderSync(peer, session);
        block_download.RequestBlockFromPeer(peer, session, true);
        return;
    }
    if (reason == kUnknownParent) {
        // A block asked for ahead of its parent waits for it silently, as a block connected in
        // order does; only one whose place the stored headers do not give is worth a line.
        if (!header_stored) {
            util::WriteLogLine("[sync] received out-of-order block " + key +
                               " (missing parent); caching as orphan\n");
        }
        {
            std::lock_guard lock(sync_mutex);
            const primitives::Hash256 parent = block.prev_block_hash;
            block_download.AddOrphan(hash, std::move(block), payload.size());
            block_download.QueueMissingParentLocked(parent);
        }
        block_download.RequestBlockFromPeer(peer, session, true);
        return;
    }
    util::WriteLogLine("[sync] failed to connect block " + key + ": " + reason + "\n");
    // Requesting a refused block again would draw the same refusal forever: its header and
    // every stored header built on it are forgotten. A later announcement fetches it afresh.
    {
        std::lock_guard lock(sync_mutex);
        header_sync.DropHeaderBranchLocked(hash);
        block_download.QueueMissingBlocks();
    }
    block_download.RequestBlocks();
}

}  // namespace brivane::node
