// Block sync manager: the chain worker's pass. Every block a peer delivers reaches the chain
// here, on the one chain worker thread: the worker decides whether it waits for its parent in the
// orphan cache or connects now, connects it with every cached block waiting on it, and does what
// follows a connection (the delivering peer's record and next requests, the header follow-up, the
// tip announcement, a refused block's header branch).
//
// Why a block can never be stranded in the cache: only this thread makes a block wait, only after
// seeing its parent missing from the chain's index, and only this thread connects peers' blocks
// and takes a connected block's waiting children. A block delivered while its parent connects is
// an undecided arrival, listed under no parent; it is looked at after the parent's connection and
// finds the parent indexed.

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "node/block_sync.h"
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

void BlockSyncManager::QueueArrivalLocked(const primitives::Hash256& hash, const net::PeerManager::PeerInfo& peer) {
    arrivals.push_back(Arrival{hash, peer});
    if (arrivals.size() <= kArrivalsCompactAt) return;
    // Entries of blocks evicted before the worker came to them linger; a block evicted and
    // delivered again has two. Kept: the last entry of each block still undecided, in order. As
    // undecided blocks are cached, at most kMaxOrphans remain.
    std::deque<Arrival> kept;
    std::unordered_set<primitives::Hash256, primitives::Hash256Hasher> seen;
    for (auto it = arrivals.rbegin(); it != arrivals.rend(); ++it) {
        if (block_download.ArrivalParentLocked(it->hash) && seen.insert(it->hash).second) kept.push_front(*it);
    }
    arrivals = std::move(kept);
}

void BlockSyncManager::ConnectArrivals(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
        Arrival arrival;
        std::optional<BlockDownload::OrphanBlock> taken;
        // Set when the arrival waits and its parent was queued: the delivering peer is offered it.
        std::shared_ptr<net::PeerSession> offer_to;
        {
            std::lock_guard lock(sync_mutex);
            if (arrivals.empty()) {
                connecting = false;
                return;
            }
            arrival = std::move(arrivals.front());
            arrivals.pop_front();
            connecting = true;
            // Empty: evicted (and queued again) or forgotten by Stop since it was handed over.
            const std::optional<primitives::Hash256> parent = block_download.ArrivalParentLocked(arrival.hash);
            if (!parent) continue;
            if (parent->IsNull() || chain.FindBlockIndex(HexOf(*parent)) != nullptr) {
                taken = block_download.TakeArrivalLocked(arrival.hash);
            } else {
                // A block asked for ahead of its parent waits for it silently, as a block
                // connected in order does; only one whose place the stored headers do not give is
                // worth a line.
                if (!header_sync.IsStoredLocked(HexOf(arrival.hash))) {
                    util::WriteLogLine("[sync] received out-of-order block " + HexOf(arrival.hash) +
                                       " (missing parent); caching as orphan\n");
                }
                block_download.WaitForParentLocked(arrival.hash);
                const bool was_queued = block_download.IsQueuedLocked(*parent);
                block_download.QueueMissingParentLocked(*parent);
                if (!was_queued && block_download.IsQueuedLocked(*parent)) {
                    if (const auto state = peer_states.find(arrival.peer.id); state != peer_states.end()) {
                        offer_to = state->second.session;
                    }
                }
            }
        }
        if (taken) {
            ConnectArrival(stop, arrival, std::move(*taken));
        } else if (offer_to) {
            (void)block_asks.Offer(arrival.peer, offer_to, context.clock.NowNanos());
        }
    }
    std::lock_guard lock(sync_mutex);
    connecting = false;
}

std::shared_ptr<net::PeerSession> BlockSyncManager::SessionOf(uint64_t peer_id) {
    std::lock_guard lock(sync_mutex);
    const auto state = peer_states.find(peer_id);
    return state != peer_states.end() ? state->second.session : nullptr;
}

void BlockSyncManager::RefillAfterConnection(const net::PeerManager::PeerInfo& deliverer) {
    const int64_t now = context.clock.NowNanos();
    if (const std::shared_ptr<net::PeerSession> session = SessionOf(deliverer.id)) {
        (void)block_asks.Offer(deliverer, session, now);
    }
    block_asks.RequestBlocks(now);
}

void BlockSyncManager::ForgetRefusedBranch(const primitives::Hash256& hash) {
    // Requesting a refused block again would draw the same refusal forever: its header and every
    // stored header built on it are forgotten. A later announcement fetches it afresh.
    {
        std::lock_guard lock(sync_mutex);
        header_sync.DropHeaderBranchLocked(hash);
        block_download.QueueMissingBlocks();
    }
    block_asks.RequestBlocks(context.clock.NowNanos());
}

void BlockSyncManager::ConnectArrival(const std::stop_token& stop, const Arrival& arrival,
                                      BlockDownload::OrphanBlock taken) {
    const primitives::Hash256& hash = arrival.hash;
    BlockConnectedHandler handler;
    ChainStepHook step_hook;
    {
        std::lock_guard lock(sync_mutex);
        handler = block_connected_handler;
        step_hook = chain_step_hook;
    }
    const auto step = [&step_hook](const primitives::Hash256& at, ChainStep reached) {
        if (step_hook) step_hook(at, reached);
    };
    const std::optional<BlockIndexInfo> noted_tip = chain.GetTipInfo();
    const primitives::Hash256 noted = noted_tip ? noted_tip->hash : primitives::Hash256{};
    std::string reason;
    step(hash, ChainStep::kSubmitting);
    if (!SubmitBlock(taken.block, handler, &reason)) {
        if (reason == kUnknownParent) {
            // Its parent was indexed when the worker looked, and index entries stay; should the
            // chain state disagree, the block waits for the parent like any other.
            std::lock_guard lock(sync_mutex);
            const primitives::Hash256 parent = taken.parent;
            block_download.AddOrphan(hash, std::move(taken.block), taken.size);
            block_download.QueueMissingParentLocked(parent);
            return;
        }
        util::WriteLogLine("[sync] failed to connect block " + HexOf(hash) + ": " + reason + "\n");
        ForgetRefusedBranch(hash);
        return;
    }
    step(hash, ChainStep::kConnected);
    if (reason != kDuplicateBlock && peer_manager != nullptr) peer_manager->NoteUsefulDelivery(arrival.peer.id);
    std::deque<primitives::CBlock> work;
    {
        std::lock_guard lock(sync_mutex);
        AfterAcceptedLocked(hash, &work);
    }
    blocks_connected.fetch_add(1);
    // The blocks that waited on it, first in first out (their own waiting children go to the end):
    // a long run of them deepens no stack.
    while (!work.empty() && !stop.stop_requested()) {
        const primitives::CBlock orphan = std::move(work.front());
        work.pop_front();
        const primitives::Hash256 orphan_hash = orphan.GetHash();
        std::string orphan_reason;
        step(orphan_hash, ChainStep::kSubmitting);
        if (!SubmitBlock(orphan, handler, &orphan_reason)) {
            util::WriteLogLine("[sync] failed to connect cached orphan block " + HexOf(orphan_hash) + ": " +
                               orphan_reason + "\n");
            ForgetRefusedBranch(orphan_hash);
            continue;
        }
        step(orphan_hash, ChainStep::kConnected);
        {
            std::lock_guard lock(sync_mutex);
            AfterAcceptedLocked(orphan_hash, &work);
        }
        blocks_connected.fetch_add(1);
        // Each connection frees room for a request ahead of its parent: it is used at once, so
        // that the next blocks travel while a long run of cached blocks connects, instead of the
        // download standing still until the run ends.
        RefillAfterConnection(arrival.peer);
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
    // The delivering peer may have left meanwhile: then only another peer owed the header
    // follow-up is asked, and no block is requested of it.
    const std::shared_ptr<net::PeerSession> session = SessionOf(arrival.peer.id);
    header_sync.ContinueHeaderSync(arrival.peer, session);
    if (session) (void)block_asks.Offer(arrival.peer, session, context.clock.NowNanos());
}

}  // namespace brivane::node
