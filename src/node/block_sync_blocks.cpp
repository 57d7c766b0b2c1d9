// Block sync manager: blocks received from peers, their processing and report, and the orphan
// cache.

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

// What a peer pays for a copy of a block altered on its way: as much as for malformed headers.
constexpr int32_t kBadCopyScore = 20;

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
    RemoveStoredHeader(hash);
    block_announcers.erase(hash);
    for (primitives::CBlock& orphan : TakeOrphansByParent(hash)) work->push_back(std::move(orphan));
    const std::optional<BlockIndexInfo> tip = chain.GetTipInfo();
    if (tip && tip->height >= best_header_height) {
        best_header_height = tip->height;
        best_header_hash = tip->hash;
    }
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
        if (blocks_in_flight.find(key) == blocks_in_flight.end()) {
            if (NoteReleasedCopyLocked(peer.id, hash)) return;
            const auto state = peer_states.find(peer.id);
            if (state == peer_states.end() || !state->second.overdue.contains(hash)) return;
        }
        height = ExpectedHeightLocked(key, block.prev_block_hash);
    }
    // Checked before the request is settled: a copy that does not match its header says
    // nothing about the block the header names, which the asked peer may still deliver.
    const consensus::ChainParameters& params = consensus::GetChainParameters(config::CurrentNetworkConfig().network_id);
    if (std::string mismatch; !consensus::BodyMatchesHeader(block, height, params.max_block_serialized_size,
                                                            params.witness_commitment_height, &mismatch)) {
        RefuseBadCopy(peer, key, mismatch);
        return;
    }
    BlockConnectedHandler handler;
    {
        std::lock_guard lock(sync_mutex);
        const auto sender = peer_states.find(peer.id);
        const bool overdue = sender != peer_states.end() && sender->second.overdue.erase(hash) != 0;
        const auto request = blocks_in_flight.find(key);
        if (request != blocks_in_flight.end()) {
            SettleRequestLocked(peer.id, request);
        } else if (!overdue || !header_store.contains(key)) {
            // Settled meanwhile by another peer's copy, or no longer wanted.
            return;
        } else {
            util::WriteLogLine("[sync] peer " + std::to_string(peer.id) + " delivered block " + key +
                               " after its request timed out; the block is still wanted and used\n");
        }
        if (sender != peer_states.end()) {
            sender->second.last_response = net::SteadyClockNanos();
            sender->second.last_stall = 0;
            sender->second.announced_stalls = 0;
        }
        if (queued_blocks.erase(hash) != 0) std::erase(download_queue, hash);
        handler = block_connected_handler;
    }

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
                announce = tip->height + kAnnounceLag >= best_header_height ||
                           !BestHeaderBuildsOnLocked(tip->hash, tip->height);
            }
            if (announce) {
                peer_manager->BroadcastInv({net::InvItem{static_cast<uint32_t>(net::InvType::Block), tip->hash}});
            }
        }
        ContinueHeaderSync(peer, session);
        RequestBlockFromPeer(peer, session, true);
        return;
    }
    if (reason == kUnknownParent) {
        util::WriteLogLine("[sync] received out-of-order block " + key + " (missing parent); caching as orphan\n");
        {
            std::lock_guard lock(sync_mutex);
            const primitives::Hash256 parent = block.prev_block_hash;
            AddOrphan(hash, std::move(block), payload.size());
            const std::string parent_hex = HexOf(parent);
            if (!parent.IsNull() && chain.FindBlockIndex(parent_hex) == nullptr &&
                header_store.find(parent_hex) != header_store.end() &&
                orphan_blocks.find(parent) == orphan_blocks.end() &&
                blocks_in_flight.find(parent_hex) == blocks_in_flight.end() &&
                queued_blocks.find(parent) == queued_blocks.end()) {
                PushFrontQueuedLocked(parent);
            }
        }
        RequestBlockFromPeer(peer, session, true);
        return;
    }
    util::WriteLogLine("[sync] failed to connect block " + key + ": " + reason + "\n");
    // Requesting a refused block again would draw the same refusal forever: its header and
    // every stored header built on it are forgotten. A later announcement fetches it afresh.
    {
        std::lock_guard lock(sync_mutex);
        DropHeaderBranchLocked(hash);
        QueueMissingBlocks();
    }
    RequestBlocks();
}

void BlockSyncManager::SettleRequestLocked(uint64_t sender,
                                           std::unordered_map<std::string, BlockRequest>::iterator request) {
    const BlockRequest settled = request->second;
    blocks_in_flight.erase(request);
    ReleaseRequestPeersLocked(settled);
    if (settled.peer != sender) {
        util::WriteLogLine("[sync] peer " + std::to_string(sender) + " delivered block assigned to peer " +
                           std::to_string(settled.peer) + "\n");
    }
    // The peers asked, in the order they were asked. The sender's answer time is what it takes
    // to answer; each peer asked before it sat on its request at least as long as it waited.
    std::vector<BlockRequest::Helper> asked{{settled.peer, settled.requested_at, settled.announced}};
    asked.insert(asked.end(), settled.helpers.begin(), settled.helpers.end());
    const auto sent = std::find_if(asked.begin(), asked.end(),
                                   [&](const BlockRequest::Helper& ask) { return ask.peer == sender; });
    if (sent == asked.end()) return;
    const int64_t now = net::SteadyClockNanos();
    if (const auto state = peer_states.find(sender); state != peer_states.end()) {
        state->second.pace.NoteOwnAnswer(now - sent->asked_at);
    }
    for (auto ask = asked.begin(); ask != asked.end(); ++ask) {
        if (ask == sent) continue;
        if (released_asks.size() >= kMaxReleasedAsks) released_asks.clear();
        released_asks.emplace(std::make_pair(ask->peer, settled.hash), ask->asked_at);
    }
    for (auto ask = asked.begin(); ask != sent; ++ask) {
        const auto slow = peer_states.find(ask->peer);
        if (slow == peer_states.end() || !slow->second.pace.NoteTakenOver(now - ask->asked_at)) continue;
        util::WriteLogLine("[sync] peer " + std::to_string(ask->peer) + ": " + std::to_string(kTakeOversToDemote) +
                           " of its block requests were answered first by other peers; they are asked before "
                           "it from now on\n");
    }
}

bool BlockSyncManager::NoteReleasedCopyLocked(uint64_t sender, const primitives::Hash256& hash) {
    const auto released = released_asks.find(std::make_pair(sender, hash));
    if (released == released_asks.end()) return false;
    if (const auto state = peer_states.find(sender); state != peer_states.end()) {
        state->second.pace.NoteOwnAnswer(net::SteadyClockNanos() - released->second);
    }
    released_asks.erase(released);
    return true;
}

bool BlockSyncManager::BestHeaderBuildsOnLocked(const primitives::Hash256& tip, uint64_t tip_height) const {
    primitives::Hash256 hash = best_header_hash;
    for (uint64_t height = best_header_height; height > tip_height; --height) {
        const auto stored = header_store.find(HexOf(hash));
        if (stored == header_store.end()) return false;
        hash = stored->second.prev;
    }
    return hash == tip;
}

std::optional<uint32_t> BlockSyncManager::ExpectedHeightLocked(const std::string& key,
                                                               const primitives::Hash256& prev) const {
    if (const auto stored = header_store.find(key); stored != header_store.end()) {
        return static_cast<uint32_t>(stored->second.height);
    }
    if (const std::optional<BlockIndexInfo> parent = chain.FindBlockIndexInfo(HexOf(prev))) {
        return static_cast<uint32_t>(parent->height + 1);
    }
    return std::nullopt;
}

void BlockSyncManager::RefuseBadCopy(const net::PeerManager::PeerInfo& peer, const std::string& key,
                                     const std::string& reason) {
    bool first = false;
    bool released = false;
    {
        std::lock_guard lock(sync_mutex);
        if (const auto state = peer_states.find(peer.id); state != peer_states.end()) {
            first = !std::exchange(state->second.sent_bad_copy, true);
        }
        // The asked peer's own answer was the bad copy: no other answer is coming from it, so
        // the block goes back to the queue for whichever peer can serve it.
        // A further peer asked for the block keeps the request; when the bad copy came from one
        // of those, only its part goes.
        if (const auto request = blocks_in_flight.find(key); request != blocks_in_flight.end()) {
            BlockRequest& pending = request->second;
            if (pending.peer == peer.id && !HandOverLocked(pending)) {
                const primitives::Hash256 hash = pending.hash;
                ReleaseRequestPeersLocked(pending);
                blocks_in_flight.erase(request);
                PushFrontQueuedLocked(hash);
                released = true;
            } else {
                ReleaseHelperLocked(pending, peer.id);
            }
        }
    }
    if (first) {
        util::WriteLogLine("[sync] peer " + std::to_string(peer.id) + " sent a copy of block " + key +
                              " that does not match its header (" + reason + ")\n");
    }
    ReportMisbehaving(peer.id, kBadCopyScore);
    if (released) RequestBlocks();
}

void BlockSyncManager::AddOrphan(const primitives::Hash256& hash, primitives::CBlock&& block, uint64_t size) {
    if (!running.load() || chain.FindBlockIndex(HexOf(hash)) != nullptr) return;
    const primitives::Hash256 parent = block.prev_block_hash;
    const auto existing = orphan_blocks.find(hash);
    if (existing != orphan_blocks.end()) {
        OrphanBlock& entry = existing->second;
        orphan_bytes -= std::min(orphan_bytes, entry.size);
        const primitives::Hash256 old_parent = entry.parent;
        entry.block = std::move(block);
        entry.parent = parent;
        entry.size = size;
        orphan_bytes += size;
        if (old_parent != parent) {
            const auto set = orphans_by_parent.find(old_parent);
            if (set != orphans_by_parent.end()) {
                set->second.erase(hash);
                if (set->second.empty()) orphans_by_parent.erase(set);
            }
        }
        orphans_by_parent[parent].insert(hash);
    } else {
        orphan_bytes += size;
        orphan_blocks.emplace(hash, OrphanBlock{std::move(block), parent, size});
        orphans_by_parent[parent].insert(hash);
        orphan_order.push_back(hash);
        CompactOrphanOrder();
    }
    EvictOrphans();
}

std::vector<primitives::CBlock> BlockSyncManager::TakeOrphansByParent(const primitives::Hash256& parent) {
    std::vector<primitives::CBlock> result;
    const auto set = orphans_by_parent.find(parent);
    if (set == orphans_by_parent.end()) return result;
    const std::vector<primitives::Hash256> hashes(set->second.begin(), set->second.end());
    orphans_by_parent.erase(set);
    for (const primitives::Hash256& hash : hashes) {
        const auto it = orphan_blocks.find(hash);
        if (it == orphan_blocks.end()) continue;
        orphan_bytes -= std::min(orphan_bytes, it->second.size);
        result.push_back(std::move(it->second.block));
        orphan_blocks.erase(it);
    }
    return result;
}

void BlockSyncManager::EvictOrphans() {
    while (orphan_blocks.size() > kMaxOrphans || orphan_bytes > kMaxOrphanBytes) {
        if (orphan_order.empty()) return;
        const primitives::Hash256 hash = orphan_order.front();
        orphan_order.pop_front();
        const auto it = orphan_blocks.find(hash);
        if (it == orphan_blocks.end()) continue;
        orphan_bytes -= std::min(orphan_bytes, it->second.size);
        const primitives::Hash256 parent = it->second.parent;
        orphan_blocks.erase(it);
        const auto set = orphans_by_parent.find(parent);
        if (set != orphans_by_parent.end()) {
            set->second.erase(hash);
            if (set->second.empty()) orphans_by_parent.erase(set);
        }
    }
}

void BlockSyncManager::CompactOrphanOrder() {
    if (orphan_order.size() <= kOrphanOrderCompactAt) return;
    std::deque<primitives::Hash256> kept;
    for (const primitives::Hash256& hash : orphan_order) {
        if (orphan_blocks.find(hash) != orphan_blocks.end()) kept.push_back(hash);
    }
    orphan_order = std::move(kept);
}

}  // namespace brivane::node
