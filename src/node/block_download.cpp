// Block download: the queue of blocks the stored headers name, and whom each block is asked of.

#include <algorithm>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "config/current_network.h"
#include "consensus/chain_params.h"
#include "consensus/uint256.h"
#include "node/block_download.h"
#include "node/header_sync.h"
#include "util/hex.h"
#include "util/log_line.h"

namespace brivane::node {

namespace {

std::string HexOf(const primitives::Hash256& hash) { return util::HexEncode(hash.span()); }

constexpr uint64_t kMaxQueuedPerRebuild = 8192;
constexpr int64_t kScorePerRequest = 1000;
constexpr int64_t kScorePerStall = 5000;

}  // namespace

void BlockDownload::ClearLocked() {
    download_queue.clear();
    queued_blocks.clear();
    blocks_in_flight.clear();
    orphan_blocks.clear();
    orphans_by_parent.clear();
    orphan_order.clear();
    orphan_bytes = 0;
    faster_holds.clear();
    first_shown.clear();
    released_asks.clear();
    gone_parents.clear();
}

void BlockDownload::ForgetQueueLocked() {
    download_queue.clear();
    queued_blocks.clear();
}

void BlockDownload::DequeueLocked(const primitives::Hash256& hash) {
    if (queued_blocks.erase(hash) != 0) std::erase(download_queue, hash);
}

void BlockDownload::RequeueIfStoredLocked(const primitives::Hash256& hash) {
    if (header_sync.IsStoredLocked(HexOf(hash))) PushFrontQueuedLocked(hash);
}

void BlockDownload::QueueMissingParentLocked(const primitives::Hash256& parent) {
    const std::string parent_hex = HexOf(parent);
    if (!parent.IsNull() && context.chain.FindBlockIndex(parent_hex) == nullptr &&
        header_sync.IsStoredLocked(parent_hex) && !orphan_blocks.contains(parent) &&
        !blocks_in_flight.contains(parent_hex) && !queued_blocks.contains(parent)) {
        PushFrontQueuedLocked(parent);
    }
}

void BlockDownload::PushFrontQueuedLocked(const primitives::Hash256& hash) {
    if (!queued_blocks.insert(hash).second) return;
    // Blocks come back to the queue in any order (a pass releases several requests at once),
    // but are asked for lowest first, so that the block the chain needs next is not queued
    // behind blocks asked for ahead of it: the hash goes before the first queued block that is
    // higher, which is at or near the front.
    const auto height_of = [this](const primitives::Hash256& queued) -> std::optional<uint64_t> {
        const HeaderSync::HeaderEntry* stored = header_sync.HeaderLocked(HexOf(queued));
        if (stored == nullptr) return std::nullopt;
        return stored->height;
    };
    const std::optional<uint64_t> height = height_of(hash);
    auto at = download_queue.begin();
    if (height) {
        while (at != download_queue.end()) {
            const std::optional<uint64_t> queued = height_of(*at);
            if (!queued || *queued >= *height) break;
            ++at;
        }
    }
    download_queue.insert(at, hash);
}

void BlockDownload::QueueMissingBlocks() {
    // Called whenever the stored headers changed: a refused block's branch, a departed peer's
    // headers or a forgotten branch may have taken the parent of a block on its way.
    ReleaseUnconnectableLocked();
    if (header_sync.BestHeightLocked() == 0) {
        ForgetQueueLocked();
        return;
    }
    std::deque<primitives::Hash256> fresh;
    std::unordered_set<std::string> visited;
    primitives::Hash256 current = header_sync.BestHashLocked();
    uint64_t budget = kMaxQueuedPerRebuild;
    while (true) {
        const std::string hex = HexOf(current);
        if (!visited.insert(hex).second) break;
        if (context.chain.FindBlockIndex(hex) != nullptr) break;
        if (orphan_blocks.find(current) == orphan_blocks.end() &&
            blocks_in_flight.find(hex) == blocks_in_flight.end()) {
            fresh.push_front(current);
        }
        const HeaderSync::HeaderEntry* stored = header_sync.HeaderLocked(hex);
        if (stored == nullptr || stored->prev.IsNull()) break;
        current = stored->prev;
        if (--budget == 0) break;
    }
    QueueAnnouncedBranchesLocked(&fresh, &visited);
    download_queue = std::move(fresh);
    queued_blocks.clear();
    queued_blocks.insert(download_queue.begin(), download_queue.end());
}

void BlockDownload::QueueAnnouncedBranchesLocked(std::deque<primitives::Hash256>* queue,
                                                 std::unordered_set<std::string>* visited) {
    // A peer that withholds the blocks of the branch with the most headers must not stop the
    // node from taking a lesser branch that has more work than the tip from the peers that
    // announced it, so every announced branch is queued, behind the best one.
    //
    // This runs after every HEADERS message, so what it costs must follow what the message
    // added: a branch is weighed at its stored tip, and one that cannot beat the active tip is
    // passed over without a walk, however long it is and however many peers back it; the others
    // are walked down to the index or to a header already queued, so no header is walked twice.
    const std::optional<BlockIndexInfo> tip = context.chain.GetTipInfo();
    const consensus::UInt256 tip_work = tip ? tip->chain_work : consensus::UInt256();
    for (const auto& [id, state] : context.peers) {
        if (state.header.announced_tip.IsNull()) continue;
        std::string key = HexOf(state.header.announced_tip);
        const HeaderSync::HeaderEntry* stored = header_sync.HeaderLocked(key);
        if (stored == nullptr || !(stored->chain_work > tip_work)) continue;
        std::deque<primitives::Hash256> branch;
        // Every stored header's parent is indexed or stored (a header leaves the store with its
        // descendants, or when its block joins the index), so the walk ends at the index or at
        // a header already queued.
        while (stored != nullptr && visited->insert(key).second) {
            // A block submitted here directly may still have its header stored.
            if (context.chain.FindBlockIndex(key) != nullptr) break;
            const primitives::Hash256& hash = stored->hash;
            if (orphan_blocks.find(hash) == orphan_blocks.end() && blocks_in_flight.find(key) == blocks_in_flight.end()) {
                branch.push_front(hash);
            }
            if (stored->prev.IsNull()) break;
            key = HexOf(stored->prev);
            stored = header_sync.HeaderLocked(key);
        }
        // Its blocks above a header already queued follow that header's branch, parents first.
        queue->insert(queue->end(), branch.begin(), branch.end());
    }
}

void BlockDownload::ReleaseUnconnectableLocked() {
    std::erase_if(gone_parents,
                  [this](const primitives::Hash256& hash) { return context.chain.FindBlockIndex(HexOf(hash)) != nullptr; });
    // Releasing one request may take the parent of another: repeat until nothing changes (each
    // round releases at least one request, so at most as many rounds as requests).
    bool released = true;
    while (released) {
        released = false;
        for (auto it = blocks_in_flight.begin(); it != blocks_in_flight.end(); ++it) {
            const BlockRequest& request = it->second;
            const primitives::Hash256& parent = request.parent;
            if (parent.IsNull()) continue;
            const std::string parent_hex = HexOf(parent);
            if (header_sync.IsStoredLocked(parent_hex) || blocks_in_flight.contains(parent_hex) ||
                orphan_blocks.contains(parent) || context.chain.FindBlockIndex(parent_hex) != nullptr) {
                continue;
            }
            if (gone_parents.size() >= kMaxGoneParents) gone_parents.clear();
            gone_parents.insert(parent);
            // A copy still on its way is dropped as it comes, and tells its answer time.
            NoteReleasedAskLocked(request.peer, request.hash, request.requested_at);
            for (const BlockRequest::Helper& helper : request.helpers) {
                NoteReleasedAskLocked(helper.peer, request.hash, helper.asked_at);
            }
            ReleaseRequestPeersLocked(request);
            blocks_in_flight.erase(it);
            released = true;
            break;
        }
    }
}

uint64_t BlockDownload::AheadRequestsOfLocked(uint64_t peer_id) const {
    uint64_t ahead = 0;
    for (const auto& [hex, request] : blocks_in_flight) {
        const bool asked = request.peer == peer_id ||
                           std::any_of(request.helpers.begin(), request.helpers.end(),
                                       [&](const BlockRequest::Helper& helper) { return helper.peer == peer_id; });
        if (asked && !ParentIndexedLocked(hex, IfUnstored::kParentIndexed)) ++ahead;
    }
    return ahead;
}

bool BlockDownload::AboveGoneParentLocked(const std::string& key) const {
    const HeaderSync::HeaderEntry* stored = header_sync.HeaderLocked(key);
    // Every stored header's parent is indexed or stored, so the walk ends at the index. A block
    // asked for ahead lies within the blocks in flight and cached above the chain (AheadRoomLocked),
    // so the walk need go no farther.
    for (uint64_t steps = 0; stored != nullptr && !stored->prev.IsNull() && steps < kMaxOrphans + kMaxBlocksInFlight;
         ++steps) {
        if (gone_parents.contains(stored->prev)) return true;
        const std::string parent_hex = HexOf(stored->prev);
        if (context.chain.FindBlockIndex(parent_hex) != nullptr) return false;
        stored = header_sync.HeaderLocked(parent_hex);
    }
    return false;
}

int64_t BlockDownload::PacingWaitLocked(DownloadPeerState& state, int64_t now) const {
    constexpr int64_t kWindow = SyncContext::kPacingWindowNanos;
    while (!state.request_times.empty() && now - state.request_times.front() >= kWindow) {
        state.request_times.pop_front();
    }
    if (state.request_times.size() < kPacedRequestsPerWindow) return 0;
    return state.request_times.front() + kWindow - now;
}

bool BlockDownload::ParentIndexedLocked(const std::string& key, IfUnstored if_unstored) const {
    const HeaderSync::HeaderEntry* stored = header_sync.HeaderLocked(key);
    if (stored == nullptr) return if_unstored == IfUnstored::kParentIndexed;
    return stored->prev.IsNull() || context.chain.FindBlockIndex(HexOf(stored->prev)) != nullptr;
}

bool BlockDownload::FollowedLocked(const std::string& key) const {
    const HeaderSync::HeaderEntry* stored = header_sync.HeaderLocked(key);
    return stored != nullptr && stored->height + kFollowedDepth > header_sync.BestHeightLocked();
}

uint64_t BlockDownload::AheadRoomLocked() const {
    uint64_t ahead = 0;
    for (const auto& [hex, request] : blocks_in_flight) {
        if (!ParentIndexedLocked(hex, IfUnstored::kParentIndexed)) ++ahead;
    }
    if (ahead + 1 >= kMaxBlocksInFlight) return 0;
    // Held or on the way: the cache (blocks waiting for a parent, and deliveries the chain
    // worker has not looked at) and the ahead requests. Bounded by the working set, not by the
    // cache's own limits, so that a lagging worker does not let the download fill the cache.
    const uint64_t working = orphan_blocks.size() + ahead;
    if (working >= kMaxAheadWorkingSet) return 0;
    const consensus::ChainParameters& params =
        consensus::GetChainParameters(config::CurrentNetworkConfig().network_id);
    const uint64_t block_budget =
        params.max_block_serialized_size != 0 ? params.max_block_serialized_size : kUnboundedBlockBudget;
    const uint64_t free_bytes = kMaxOrphanBytes - std::min(orphan_bytes, kMaxOrphanBytes);
    const uint64_t fit_by_bytes = free_bytes / block_budget;
    if (fit_by_bytes <= ahead) return 0;
    return std::min({kMaxAheadWorkingSet - working, fit_by_bytes - ahead, kMaxBlocksInFlight - 1 - ahead});
}

bool BlockDownload::AssignBlocks(uint64_t peer_id, int64_t now, primitives::Hash256* out, uint64_t* stand_in) {
    if (out == nullptr || download_queue.empty() || blocks_in_flight.size() >= kMaxBlocksInFlight) return false;
    const auto state_it = context.peers.find(peer_id);
    if (state_it == context.peers.end()) return false;
    SyncPeer& state = state_it->second;
    if (InBackoff(state, now)) return false;
    if (state.download.in_flight >= kMaxInFlightPerPeer) return false;
    // A peer that stalled and has delivered nothing since gets one request at a time, a probe,
    // until a block from it clears the mark.
    if (SilentSinceStall(state) && state.download.in_flight > 0) return false;
    if (PacingWaitLocked(state.download, now) != 0) return false;
    // The first block the peer announced itself, else the first it has not been found to lack:
    // a peer is asked first for what it said it has, so that a branch announced by another
    // peer that withholds it does not take this peer's requests.
    // A peer none of whose announced headers still waits takes the first block it may have,
    // without a scan of the whole queue.
    const bool announced_pending =
        (!state.header.announced_tip.IsNull() && header_sync.IsStoredLocked(HexOf(state.header.announced_tip))) ||
        (!state.download.shown_tip.IsNull() && header_sync.IsStoredLocked(HexOf(state.download.shown_tip)));
    // The stored chains below the tips the peer showed (by headers or by INV), built on first
    // need: a peer that holds a block holds its ancestors, so it counts as having shown them for
    // whom to ask (not for blame). The queue runs lowest first, so the chains are walked down to
    // the first block that needs them once.
    std::optional<std::unordered_set<primitives::Hash256, primitives::Hash256Hasher>> tip_chains;
    const auto holds_by_tip = [&](const primitives::Hash256& hash, const std::string& key) {
        if (!tip_chains) {
            const HeaderSync::HeaderEntry* stored = header_sync.HeaderLocked(key);
            if (stored == nullptr) return false;
            tip_chains.emplace();
            for (const primitives::Hash256& tip : {state.header.announced_tip, state.download.shown_tip}) {
                if (tip.IsNull()) continue;
                for (const primitives::Hash256& held : header_sync.StoredAncestryLocked(tip, stored->height)) {
                    tip_chains->insert(held);
                }
            }
        }
        return tip_chains->contains(hash);
    };
    // A block whose parent has not arrived yet is asked for ahead of it, so that a peer's
    // requests (and the node's) are all in use while the chain catches up, rather than one
    // block per round trip: only of a peer that showed it (a guess at a peer that lacks it
    // would hold a slot until the time-out), and only while it fits the working set beside the
    // blocks held and asked ahead, and the cache's bytes (AheadRoomLocked). It waits in the
    // cache until its parent connects. Computed on first need: most scans stop at a block whose
    // parent is indexed.
    std::optional<uint64_t> ahead_room;
    std::optional<uint64_t> undelivered_ahead;
    auto chosen = download_queue.end();
    bool chosen_announced = false;
    for (auto it = download_queue.begin(); it != download_queue.end(); ++it) {
        const std::string hex = HexOf(*it);
        if (orphan_blocks.find(*it) != orphan_blocks.end() || blocks_in_flight.find(hex) != blocks_in_flight.end()) {
            continue;
        }
        if (!header_sync.IsStoredLocked(hex)) continue;
        const bool parent_indexed = ParentIndexedLocked(hex, IfUnstored::kParentIndexed);
        // No room ahead: only a block whose parent is indexed may be chosen, so the others are
        // passed over before the dearer look at who showed them. (With the worker behind and
        // the working set full, every offer walks the whole queue; each entry must cost little.)
        if (!parent_indexed) {
            if (!ahead_room) ahead_room = AheadRoomLocked();
            if (*ahead_room == 0) continue;
        }
        const bool announced = ShowedBlockLocked(peer_id, *it, hex) || (announced_pending && holds_by_tip(*it, hex));
        if (!parent_indexed) {
            if (!announced) continue;
            // Above a block that left unconnected (refused by the chain): it may be refused
            // again, and everything above it with it.
            if (!gone_parents.empty() && AboveGoneParentLocked(hex)) continue;
            // An inbound peer that has delivered nothing yet holds at most one block ahead of its
            // parent, so that sessions which connect to the node, show the chain and never serve
            // it cannot take the catch-up's requests (each ahead request would wait out its
            // deadline before another peer is asked); the first block it delivers lifts the
            // limit. A peer the node dialled itself was chosen by it, and takes its full share
            // from the start: holding it back would cost every catch-up a round trip.
            if (state.inbound && !DeliveredLocked(state)) {
                if (!undelivered_ahead) undelivered_ahead = AheadRequestsOfLocked(peer_id);
                if (*undelivered_ahead >= 1) continue;
            }
        }
        if (!announced && state.download.lacks.contains(*it)) continue;
        // Held back for a faster peer's announcement: a peer that did not show the block waits
        // for it too (asking it now is the guess the hold avoids).
        if (!announced && faster_holds.contains(*it)) continue;
        if (announced || !announced_pending) {
            chosen = it;
            chosen_announced = announced;
            break;
        }
        if (chosen == download_queue.end()) chosen = it;
    }
    if (chosen == download_queue.end()) return false;
    const primitives::Hash256 hash = *chosen;
    const std::string hex = HexOf(hash);
    // A peer that another peer clearly outpaces is not the one asked while that one can be: it
    // would only hold the block up (blocks connect parent first) until another peer is asked
    // too, and each of its late copies is downloaded for nothing. The faster peer is waited
    // for when it merely has no room now: it frees a slot sooner than the slow one answers.
    if (const std::optional<uint64_t> faster = FasterPeerForLocked(hash, peer_id, now)) {
        const SyncPeer& other = context.peers.at(*faster);
        if (!chosen_announced || ShowedBlockLocked(*faster, hash, hex)) {
            if (stand_in != nullptr && other.download.in_flight < kMaxInFlightPerPeer) *stand_in = *faster;
            return false;
        }
        // Only the slow peer has shown the block. A faster peer that has it announces it soon
        // (a relay may be seconds behind), so the block waits for that as long as asking the
        // slow peer is expected to cost more (AnswerPace::WaitForFaster); after that the slow
        // peer is asked, since the others may not have the block at all. The hold lasts the
        // longest wait of the slow peers that met it, each counted from its start: a sitter's
        // short wait, once over, does not let a late peer be asked at once (its copy would then
        // come seconds after the faster peer's, which is asked too once it announces the block).
        if (faster_holds.size() >= kMaxFasterHolds && !faster_holds.contains(hash)) faster_holds.clear();
        const int64_t wait = AnswerPace::WaitForFaster(other.download.pace, state.download.pace);
        FasterHold& hold = faster_holds.try_emplace(hash, FasterHold{now + wait, peer_id, now}).first->second;
        if (hold.since + wait > hold.until) {
            // The slow-answer pass offers the block to this peer once the longer wait is over.
            hold.until = hold.since + wait;
            hold.peer = peer_id;
        }
        if (now < hold.until) return false;
    }
    faster_holds.erase(hash);
    download_queue.erase(chosen);
    queued_blocks.erase(hash);
    // Blame for a timeout is settled now, from what the peer had sent us by the time it was asked.
    const HeaderSync::HeaderEntry* stored = header_sync.HeaderLocked(hex);
    blocks_in_flight.try_emplace(hex, BlockRequest{hash, peer_id, now, ShownForBlameLocked(peer_id, hex),
                                                   BytesReceivedAtLocked(peer_id), {},
                                                   stored != nullptr ? stored->prev : primitives::Hash256{}});
    ++state.download.in_flight;
    state.download.request_times.push_back(now);
    *out = hash;
    return true;
}

BlockDownload::BlockOffer BlockDownload::RequestBlockFromPeer(const net::PeerManager::PeerInfo& peer,
                                                              const std::shared_ptr<net::PeerSession>& session,
                                                              int64_t now, bool pacing_wait) {
    // Every block the peer may take now, each in a GETDATA of its own: with blocks asked for
    // ahead of their parent, a delivered block or a batch of headers fills the peer's room, so
    // the download keeps up to kMaxInFlightPerPeer requests going to each peer.
    BlockOffer offer{peer, session, {}, std::nullopt, 0};
    std::lock_guard lock(context.sync_mutex);
    if (!context.running.load()) return offer;
    uint64_t stand_in = 0;
    primitives::Hash256 hash;
    while (offer.hashes.size() < kMaxInFlightPerPeer && AssignBlocks(peer.id, now, &hash, &stand_in)) {
        offer.hashes.push_back(hash);
    }
    // The peer asked in this one's place (AssignBlocks demoted it), with its session.
    if (const auto other = context.peers.find(stand_in); other != context.peers.end() && other->second.session) {
        offer.instead.emplace(net::PeerManager::PeerInfo{stand_in, other->second.inbound, other->second.address},
                              other->second.session);
    }
    if (offer.hashes.empty() && !offer.instead && pacing_wait) {
        if (const auto it = context.peers.find(peer.id); it != context.peers.end()) {
            offer.pacing_wait = PacingWaitLocked(it->second.download, now);
        }
    }
    return offer;
}

void BlockDownload::TakeBackOffer(uint64_t peer_id, std::span<const primitives::Hash256> unsent) {
    // Pushed to the front in reverse, so that the queue keeps them in their order.
    std::lock_guard lock(context.sync_mutex);
    for (auto it = unsent.rbegin(); it != unsent.rend(); ++it) {
        const primitives::Hash256& hash = *it;
        const auto request = blocks_in_flight.find(HexOf(hash));
        if (request == blocks_in_flight.end() || request->second.peer != peer_id || HandOverLocked(request->second)) {
            continue;
        }
        ReleaseRequestPeersLocked(request->second);
        blocks_in_flight.erase(request);
        PushFrontQueuedLocked(hash);
    }
}

bool BlockDownload::HasQueueAndPeers() {
    std::lock_guard lock(context.sync_mutex);
    return !context.peers.empty() && !download_queue.empty();
}

std::vector<BlockDownload::OfferCandidate> BlockDownload::OfferOrder(const std::vector<net::PeerManager::PeerInfo>& peers,
                                                                     int64_t now) {
    struct Candidate {
        OfferCandidate offer;
        int64_t score = 0;
        // Out of back-off: may take a block now.
        bool ready = false;
    };
    std::vector<Candidate> candidates;
    {
        std::lock_guard lock(context.sync_mutex);
        for (const net::PeerManager::PeerInfo& peer : peers) {
            if (peer.inbound) continue;
            const auto it = context.peers.find(peer.id);
            if (it == context.peers.end()) continue;
            const SyncPeer& state = it->second;
            int64_t score = state.download.last_response != 0 ? (now - state.download.last_response) / 1'000'000 : 0;
            score += static_cast<int64_t>(state.download.in_flight) * kScorePerRequest +
                     static_cast<int64_t>(state.download.stall_count) * kScorePerStall;
            const bool ready = !InBackoff(state, now);
            candidates.push_back(Candidate{OfferCandidate{peer, state.session, SilentSinceStall(state)}, score, ready});
        }
    }
    // Blocks are connected parent first, so every block a frozen peer is handed holds the whole
    // download for the stall timeout. A peer that stalled and has delivered nothing since is
    // therefore passed over while another peer out of back-off can be asked. Otherwise (the
    // others are in back-off too, or there are none) it is offered a block after them, and only
    // when none of them has a block request in flight, so that waiting on it costs the download
    // nothing: once its own back-off is over it gets a probe, one request at a time
    // (AssignBlocks), and the block it delivers makes it a peer like any other again. A lone
    // slow peer is not given up on either.
    if (std::any_of(candidates.begin(), candidates.end(),
                    [](const Candidate& c) { return !c.offer.silent_since_stall && c.ready; })) {
        std::erase_if(candidates, [](const Candidate& c) { return c.offer.silent_since_stall; });
    }
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.offer.silent_since_stall != b.offer.silent_since_stall) return b.offer.silent_since_stall;
        return static_cast<uint64_t>(a.score) < static_cast<uint64_t>(b.score);
    });
    std::vector<OfferCandidate> order;
    order.reserve(candidates.size());
    for (Candidate& candidate : candidates) order.push_back(std::move(candidate.offer));
    return order;
}

bool BlockDownload::DownloadIdleButForSilent() {
    std::lock_guard lock(context.sync_mutex);
    return std::none_of(blocks_in_flight.begin(), blocks_in_flight.end(), [&](const auto& request) {
        const auto state = context.peers.find(request.second.peer);
        return state != context.peers.end() && !SilentSinceStall(state->second);
    });
}

std::vector<BlockDownload::PeerAsk> BlockDownload::InboundToOfferWhenIdle() {
    // Outbound peers are preferred; only when none of them took a request are the peers that
    // dialled us offered one, so a node reached only by inbound peers does not halt either.
    std::vector<PeerAsk> inbound;
    std::lock_guard lock(context.sync_mutex);
    if (!context.running.load() || download_queue.empty() || !blocks_in_flight.empty()) return inbound;
    for (const auto& [id, state] : context.peers) {
        if (state.inbound && state.session) {
            inbound.emplace_back(net::PeerManager::PeerInfo{id, state.inbound, state.address}, state.session);
        }
    }
    return inbound;
}

}  // namespace brivane::node
