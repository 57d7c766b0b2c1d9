// Block sync manager: the download queue, block requests with their pacing, and the stall pass.

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "consensus/uint256.h"
#include "net/peer_session_clock.h"
#include "node/block_sync.h"
#include "util/hex.h"
#include "util/log_line.h"

namespace brivane::node {

namespace {

std::string HexOf(const primitives::Hash256& hash) { return util::HexEncode(hash.span()); }

constexpr uint64_t kMaxQueuedPerRebuild = 8192;
constexpr int64_t kScorePerRequest = 1000;
constexpr int64_t kScorePerStall = 5000;

}  // namespace

void BlockSyncManager::PushFrontQueuedLocked(const primitives::Hash256& hash) {
    if (queued_blocks.insert(hash).second) download_queue.push_front(hash);
}

void BlockSyncManager::QueueMissingBlocks() {
    if (best_header_height == 0) {
        download_queue.clear();
        queued_blocks.clear();
        return;
    }
    std::deque<primitives::Hash256> fresh;
    std::unordered_set<std::string> visited;
    primitives::Hash256 current = best_header_hash;
    uint64_t budget = kMaxQueuedPerRebuild;
    while (true) {
        const std::string hex = HexOf(current);
        if (!visited.insert(hex).second) break;
        if (chain.FindBlockIndex(hex) != nullptr) break;
        if (orphan_blocks.find(current) == orphan_blocks.end() && blocks_in_flight.find(hex) == blocks_in_flight.end()) {
            fresh.push_front(current);
        }
        const auto stored = header_store.find(hex);
        if (stored == header_store.end() || stored->second.prev.IsNull()) break;
        current = stored->second.prev;
        if (--budget == 0) break;
    }
    QueueAnnouncedBranchesLocked(&fresh, &visited);
    download_queue = std::move(fresh);
    queued_blocks.clear();
    queued_blocks.insert(download_queue.begin(), download_queue.end());
}

void BlockSyncManager::QueueAnnouncedBranchesLocked(std::deque<primitives::Hash256>* queue,
                                                    std::unordered_set<std::string>* visited) {
    // A peer that withholds the blocks of the branch with the most headers must not stop the
    // node from taking a lesser branch that has more work than the tip from the peers that
    // announced it, so every announced branch is queued, behind the best one.
    //
    // This runs after every HEADERS message, so what it costs must follow what the message
    // added: a branch is weighed at its stored tip, and one that cannot beat the active tip is
    // passed over without a walk, however long it is and however many peers back it; the others
    // are walked down to the index or to a header already queued, so no header is walked twice.
    const std::optional<BlockIndexInfo> tip = chain.GetTipInfo();
    const consensus::UInt256 tip_work = tip ? tip->chain_work : consensus::UInt256();
    for (const auto& [id, state] : peer_states) {
        if (state.announced_tip.IsNull()) continue;
        auto stored = header_store.find(HexOf(state.announced_tip));
        if (stored == header_store.end() || !(stored->second.chain_work > tip_work)) continue;
        std::deque<primitives::Hash256> branch;
        // Every stored header's parent is indexed or stored (a header leaves the store with its
        // descendants, or when its block joins the index), so the walk ends at the index or at
        // a header already queued.
        while (stored != header_store.end() && visited->insert(stored->first).second) {
            // A block submitted here directly may still have its header stored.
            if (chain.FindBlockIndex(stored->first) != nullptr) break;
            const primitives::Hash256& hash = stored->second.hash;
            if (orphan_blocks.find(hash) == orphan_blocks.end() &&
                blocks_in_flight.find(stored->first) == blocks_in_flight.end()) {
                branch.push_front(hash);
            }
            if (stored->second.prev.IsNull()) break;
            stored = header_store.find(HexOf(stored->second.prev));
        }
        // Its blocks above a header already queued follow that header's branch, parents first.
        queue->insert(queue->end(), branch.begin(), branch.end());
    }
}

bool BlockSyncManager::AnnouncedByLocked(uint64_t peer_id, const std::string& key) const {
    const auto stored = header_store.find(key);
    if (stored == header_store.end()) return false;
    const HeaderEntry& entry = stored->second;
    return entry.peer == peer_id || std::find(entry.backers.begin(), entry.backers.end(), peer_id) != entry.backers.end();
}

bool BlockSyncManager::ShowedBlockLocked(uint64_t peer_id, const primitives::Hash256& hash,
                                         const std::string& key) const {
    if (AnnouncedByLocked(peer_id, key)) return true;
    const auto announcers = block_announcers.find(hash);
    return announcers != block_announcers.end() &&
           std::find(announcers->second.begin(), announcers->second.end(), peer_id) != announcers->second.end();
}

void BlockSyncManager::NoteBlockAnnouncements(const net::PeerManager::PeerInfo& peer,
                                              const std::shared_ptr<net::PeerSession>& session,
                                              const std::vector<net::InvItem>& items) {
    bool held = false;
    {
        std::lock_guard lock(sync_mutex);
        for (const net::InvItem& item : items) {
            if (item.type != static_cast<uint32_t>(net::InvType::Block) || !header_store.contains(HexOf(item.hash))) {
                continue;
            }
            if (block_announcers.size() >= kMaxAnnouncedBlocks && !block_announcers.contains(item.hash)) {
                std::erase_if(block_announcers,
                              [&](const auto& entry) { return !header_store.contains(HexOf(entry.first)); });
                if (block_announcers.size() >= kMaxAnnouncedBlocks) block_announcers.clear();
            }
            std::vector<uint64_t>& announcers = block_announcers[item.hash];
            if (std::find(announcers.begin(), announcers.end(), peer.id) == announcers.end()) {
                announcers.push_back(peer.id);
            }
            held = held || faster_holds.contains(item.hash);
        }
    }
    if (held) RequestBlockFromPeer(peer, session);
}

int64_t BlockSyncManager::PacingWaitLocked(PeerSyncState& state, int64_t now) const {
    while (!state.request_times.empty() && now - state.request_times.front() >= kPacingWindowNanos) {
        state.request_times.pop_front();
    }
    if (state.request_times.size() < kPacedRequestsPerWindow) return 0;
    return state.request_times.front() + kPacingWindowNanos - now;
}

bool BlockSyncManager::AssignBlocks(uint64_t peer_id, primitives::Hash256* out, uint64_t* stand_in) {
    if (out == nullptr || download_queue.empty() || blocks_in_flight.size() >= kMaxBlocksInFlight) return false;
    const auto state_it = peer_states.find(peer_id);
    if (state_it == peer_states.end()) return false;
    PeerSyncState& state = state_it->second;
    const int64_t now = net::SteadyClockNanos();
    if (state.backoff_until != 0 && state.backoff_until > now) return false;
    if (state.in_flight >= kMaxInFlightPerPeer) return false;
    // A peer that stalled and has delivered nothing since gets one request at a time, a probe,
    // until a block from it clears the mark.
    if (SilentSinceStall(state) && state.in_flight > 0) return false;
    if (PacingWaitLocked(state, now) != 0) return false;
    // The first block the peer announced itself, else the first it has not been found to lack:
    // a peer is asked first for what it said it has, so that a branch announced by another
    // peer that withholds it does not take this peer's requests.
    // A peer none of whose announced headers still waits takes the first block it may have,
    // without a scan of the whole queue.
    const bool announced_pending =
        !state.announced_tip.IsNull() && header_store.contains(HexOf(state.announced_tip));
    auto chosen = download_queue.end();
    for (auto it = download_queue.begin(); it != download_queue.end(); ++it) {
        const std::string hex = HexOf(*it);
        if (orphan_blocks.find(*it) != orphan_blocks.end() || blocks_in_flight.find(hex) != blocks_in_flight.end()) {
            continue;
        }
        const auto stored = header_store.find(hex);
        if (stored == header_store.end()) continue;
        const primitives::Hash256& prev = stored->second.prev;
        if (!prev.IsNull() && chain.FindBlockIndex(HexOf(prev)) == nullptr) continue;
        const bool announced = ShowedBlockLocked(peer_id, *it, hex);
        if (!announced && state.lacks.contains(*it)) continue;
        // Held back for a faster peer's announcement: a peer that did not show the block waits
        // for it too (asking it now is the guess the hold avoids).
        if (!announced && faster_holds.contains(*it)) continue;
        if (announced || !announced_pending) {
            chosen = it;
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
        const PeerSyncState& other = peer_states.at(*faster);
        if (!ShowedBlockLocked(peer_id, hash, hex) || ShowedBlockLocked(*faster, hash, hex)) {
            if (stand_in != nullptr && other.in_flight < kMaxInFlightPerPeer) *stand_in = *faster;
            return false;
        }
        // Only the slow peer has shown the block. A faster peer that has it announces it a
        // round trip later, so the block waits for that a little; after that the slow peer is
        // asked, since the others may not have the block at all.
        if (faster_holds.size() >= kMaxFasterHolds && !faster_holds.contains(hash)) faster_holds.clear();
        const auto hold =
            faster_holds.try_emplace(hash, FasterHold{now + AnswerPace::WaitForFaster(other.pace, state.pace), peer_id})
                .first;
        if (now < hold->second.until) return false;
    }
    faster_holds.erase(hash);
    download_queue.erase(chosen);
    queued_blocks.erase(hash);
    // Blame for a timeout is settled now, from what the peer had sent us by the time it was asked.
    blocks_in_flight.try_emplace(hex, BlockRequest{hash, peer_id, now, AnnouncedByLocked(peer_id, hex),
                                                   BytesReceivedAtLocked(peer_id), {}});
    ++state.in_flight;
    state.request_times.push_back(now);
    *out = hash;
    return true;
}

void BlockSyncManager::RequestBlockFromPeer(const net::PeerManager::PeerInfo& peer,
                                            const std::shared_ptr<net::PeerSession>& session, bool wait_for_pacing) {
    primitives::Hash256 hash;
    // The peer asked in this one's place (AssignBlocks demoted it), with its session.
    std::optional<std::pair<net::PeerManager::PeerInfo, std::shared_ptr<net::PeerSession>>> instead;
    while (true) {
        int64_t wait = 0;
        {
            std::lock_guard lock(sync_mutex);
            if (!running.load()) return;
            uint64_t stand_in = 0;
            if (AssignBlocks(peer.id, &hash, &stand_in)) break;
            if (const auto other = peer_states.find(stand_in); other != peer_states.end() && other->second.session) {
                instead.emplace(net::PeerManager::PeerInfo{stand_in, other->second.inbound, other->second.address},
                                other->second.session);
                break;
            }
            if (!wait_for_pacing) return;
            const auto it = peer_states.find(peer.id);
            if (it == peer_states.end()) return;
            wait = PacingWaitLocked(it->second, net::SteadyClockNanos());
        }
        // Held back by pacing alone: nothing else would offer this peer a block before the
        // next stall pass, so wait on its own receive thread for the window to allow one.
        if (wait <= 0) return;
        std::this_thread::sleep_for(std::chrono::nanoseconds(std::min(wait, kSecondNanos) + 1));
        wait_for_pacing = false;
    }
    // The stand-in was not demoted, so this goes no deeper.
    if (instead) return RequestBlockFromPeer(instead->first, instead->second);
    const std::vector<net::InvItem> items{net::InvItem{static_cast<uint32_t>(net::InvType::Block), hash}};
    if (session->Send(net::MakeGetDataMessage(items))) return;
    util::WriteLogLine("[sync] failed to request block from peer " + std::to_string(peer.id) + "\n");
    std::lock_guard lock(sync_mutex);
    const auto request = blocks_in_flight.find(HexOf(hash));
    if (request == blocks_in_flight.end() || request->second.peer != peer.id || HandOverLocked(request->second)) return;
    ReleaseRequestPeersLocked(request->second);
    blocks_in_flight.erase(request);
    PushFrontQueuedLocked(hash);
}

void BlockSyncManager::RequestBlocks() {
    if (!running.load() || peer_manager == nullptr) return;
    {
        std::lock_guard lock(sync_mutex);
        if (peer_states.empty() || download_queue.empty()) return;
    }
    RequestBlocksFrom(peer_manager->GetPeers());
}

void BlockSyncManager::RequestBlocksFrom(const std::vector<net::PeerManager::PeerInfo>& peers) {
    struct Candidate {
        net::PeerManager::PeerInfo peer;
        std::shared_ptr<net::PeerSession> session;
        int64_t score = 0;
        bool silent_since_stall = false;
        // Out of back-off: may take a block now.
        bool ready = false;
    };
    std::vector<Candidate> candidates;
    {
        std::lock_guard lock(sync_mutex);
        const int64_t now = net::SteadyClockNanos();
        for (const net::PeerManager::PeerInfo& peer : peers) {
            if (peer.inbound) continue;
            const auto it = peer_states.find(peer.id);
            if (it == peer_states.end()) continue;
            const PeerSyncState& state = it->second;
            int64_t score = state.last_response != 0 ? (now - state.last_response) / 1'000'000 : 0;
            score += static_cast<int64_t>(state.in_flight) * kScorePerRequest +
                     static_cast<int64_t>(state.stall_count) * kScorePerStall;
            const bool ready = state.backoff_until == 0 || state.backoff_until <= now;
            candidates.push_back(Candidate{peer, state.session, score, SilentSinceStall(state), ready});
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
                    [](const Candidate& c) { return !c.silent_since_stall && c.ready; })) {
        std::erase_if(candidates, [](const Candidate& c) { return c.silent_since_stall; });
    }
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.silent_since_stall != b.silent_since_stall) return b.silent_since_stall;
        return static_cast<uint64_t>(a.score) < static_cast<uint64_t>(b.score);
    });
    bool probe_checked = false;
    for (const Candidate& candidate : candidates) {
        if (candidate.silent_since_stall && !std::exchange(probe_checked, true) && !DownloadIdleButForSilent()) return;
        if (candidate.session) RequestBlockFromPeer(candidate.peer, candidate.session);
    }
}

bool BlockSyncManager::DownloadIdleButForSilent() {
    std::lock_guard lock(sync_mutex);
    return std::none_of(blocks_in_flight.begin(), blocks_in_flight.end(), [&](const auto& request) {
        const auto state = peer_states.find(request.second.peer);
        return state != peer_states.end() && !SilentSinceStall(state->second);
    });
}

void BlockSyncManager::StallCheckLoop(std::stop_token stop) {
    std::mutex sleep_mutex;
    std::condition_variable_any sleep_cv;
    int64_t last_stall_pass = net::SteadyClockNanos();
    while (!stop.stop_requested()) {
        {
            // Sleeps the slow-answer interval, woken early only by a stop request.
            std::unique_lock lock(sleep_mutex);
            sleep_cv.wait_for(lock, stop, std::chrono::nanoseconds(kSlowAnswerPassNanos), [] { return false; });
        }
        if (stop.stop_requested()) return;
        SlowAnswerPass();
        if (const int64_t now = net::SteadyClockNanos(); now - last_stall_pass >= kStallPassNanos) {
            last_stall_pass = now;
            StallPass();
        }
    }
}

int64_t BlockSyncManager::BytesReceivedAtLocked(uint64_t peer_id) const {
    const auto state = peer_states.find(peer_id);
    if (state == peer_states.end() || !state->second.session) return 0;
    return state->second.session->LastBytesReceived();
}

bool BlockSyncManager::StillReceivingLocked(BlockRequest& request, int64_t now) const {
    if (now - request.requested_at > kMaxReceivingStallNanos) return false;
    const int64_t received_at = BytesReceivedAtLocked(request.peer);
    if (received_at <= request.bytes_received_at) return false;
    request.bytes_received_at = received_at;
    return true;
}

void BlockSyncManager::NoteOverdueLocked(PeerSyncState& state, const primitives::Hash256& hash) {
    if (state.overdue.size() >= kMaxOverdue) state.overdue.clear();
    state.overdue.insert(hash);
}

void BlockSyncManager::ReleaseRequestPeersLocked(const BlockRequest& request) {
    const auto release = [&](uint64_t id) {
        const auto state = peer_states.find(id);
        if (state != peer_states.end() && state->second.in_flight > 0) --state->second.in_flight;
    };
    release(request.peer);
    for (const BlockRequest::Helper& helper : request.helpers) release(helper.peer);
}

bool BlockSyncManager::HandOverLocked(BlockRequest& request) {
    if (request.helpers.empty()) return false;
    if (const auto state = peer_states.find(request.peer); state != peer_states.end() && state->second.in_flight > 0) {
        --state->second.in_flight;
    }
    const BlockRequest::Helper next = request.helpers.front();
    request.helpers.erase(request.helpers.begin());
    request.peer = next.peer;
    request.bytes_received_at = BytesReceivedAtLocked(request.peer);
    request.requested_at = next.asked_at;
    request.announced = next.announced;
    return true;
}

bool BlockSyncManager::DropAskedPeerLocked(BlockRequest& request, uint64_t peer_id) {
    std::erase_if(request.helpers, [&](const BlockRequest::Helper& helper) { return helper.peer == peer_id; });
    return request.peer == peer_id && !HandOverLocked(request);
}

bool BlockSyncManager::ReleaseHelperLocked(BlockRequest& request, uint64_t peer_id) {
    if (std::erase_if(request.helpers, [&](const BlockRequest::Helper& helper) { return helper.peer == peer_id; }) == 0) {
        return false;
    }
    if (const auto state = peer_states.find(peer_id); state != peer_states.end() && state->second.in_flight > 0) {
        --state->second.in_flight;
    }
    return true;
}

std::optional<uint64_t> BlockSyncManager::HelperForLocked(const BlockRequest& request, int64_t now) {
    const std::string hex = HexOf(request.hash);
    const auto asked = [&](uint64_t id) {
        return id == request.peer || std::any_of(request.helpers.begin(), request.helpers.end(),
                                                 [&](const BlockRequest::Helper& helper) { return helper.peer == id; });
    };
    // Lower is better: demoted, not announced, answer time, inbound, requests in flight, stalls.
    // Speed comes before the link's direction, so that peers that showed the block first and
    // then sit on it are not each other's next choice while a peer that answers is connected.
    using Rank = std::tuple<bool, bool, int64_t, bool, uint64_t, uint64_t>;
    std::optional<std::pair<Rank, uint64_t>> best;
    for (auto& [id, state] : peer_states) {
        if (asked(id) || !state.session) continue;
        if ((state.backoff_until != 0 && state.backoff_until > now) || state.in_flight >= kMaxInFlightPerPeer) continue;
        if (SilentSinceStall(state) || state.lacks.contains(request.hash) || PacingWaitLocked(state, now) != 0) continue;
        const Rank rank{state.pace.Demoted(), !ShowedBlockLocked(id, request.hash, hex), state.pace.RankNanos(),
                        state.inbound,        state.in_flight,           state.stall_count};
        if (!best || rank < best->first) best.emplace(rank, id);
    }
    if (!best) return std::nullopt;
    return best->second;
}

std::optional<uint64_t> BlockSyncManager::FasterPeerForLocked(const primitives::Hash256& hash, uint64_t slow_id,
                                                              int64_t now) {
    const auto slow = peer_states.find(slow_id);
    if (slow == peer_states.end()) return std::nullopt;
    const std::string hex = HexOf(hash);
    // Lower is better: not announced, requests in flight.
    std::optional<std::pair<std::pair<bool, uint64_t>, uint64_t>> best;
    for (const auto& [id, state] : peer_states) {
        if (id == slow_id || !state.session || !AnswerPace::ClearlyFaster(state.pace, slow->second.pace)) continue;
        if ((state.backoff_until != 0 && state.backoff_until > now) || SilentSinceStall(state)) continue;
        const bool announced = ShowedBlockLocked(id, hash, hex);
        if (!announced && state.lacks.contains(hash)) continue;
        const std::pair<bool, uint64_t> rank{!announced, state.in_flight};
        if (!best || rank < best->first) best.emplace(rank, id);
    }
    if (!best) return std::nullopt;
    return best->second;
}

void BlockSyncManager::SlowAnswerPass() {
    struct Ask {
        net::PeerManager::PeerInfo peer;
        std::shared_ptr<net::PeerSession> session;
        primitives::Hash256 hash;
    };
    std::vector<Ask> asks;
    // Slow peers whose held-back block waited long enough for a faster one's announcement.
    std::vector<std::pair<net::PeerManager::PeerInfo, std::shared_ptr<net::PeerSession>>> offers;
    {
        std::lock_guard lock(sync_mutex);
        if (!running.load()) return;
        const int64_t now = net::SteadyClockNanos();
        for (auto& [hex, request] : blocks_in_flight) {
            if (request.helpers.size() >= kMaxHelpersPerBlock) continue;
            // Only a block whose parent the chain holds keeps it back; its descendants wait on
            // it anyway.
            const auto stored = header_store.find(hex);
            if (stored == header_store.end()) continue;
            if (const primitives::Hash256& prev = stored->second.prev;
                !prev.IsNull() && chain.FindBlockIndex(HexOf(prev)) == nullptr) {
                continue;
            }
            // The peer asked last is the one waited on: those before it were slow already.
            const uint64_t last = request.helpers.empty() ? request.peer : request.helpers.back().peer;
            const int64_t waited = now - (request.helpers.empty() ? request.requested_at : request.helpers.back().asked_at);
            const auto last_state = peer_states.find(last);
            const int64_t deadline =
                last_state != peer_states.end() ? last_state->second.pace.Deadline() : kMinSlowAnswerNanos;
            if (waited <= AnswerPace::kFasterMarginNanos) continue;
            const std::optional<uint64_t> helper = HelperForLocked(request, now);
            if (!helper) continue;
            PeerSyncState& state = peer_states.at(*helper);
            if (waited <= deadline && !AnswerPace::ClearlyFasterThanWait(state.pace, waited)) continue;
            request.helpers.push_back(BlockRequest::Helper{*helper, now, AnnouncedByLocked(*helper, hex)});
            ++state.in_flight;
            state.request_times.push_back(now);
            asks.push_back(Ask{net::PeerManager::PeerInfo{*helper, state.inbound, state.address}, state.session,
                               request.hash});
            util::WriteLogLine("[sync] block " + hex + " asked of peer " + std::to_string(last) + " " +
                               std::to_string(waited / 1'000'000) + " ms ago has not come; asking peer " +
                               std::to_string(*helper) + " too\n");
        }
        for (auto it = faster_holds.begin(); it != faster_holds.end();) {
            if (!queued_blocks.contains(it->first)) {
                it = faster_holds.erase(it);
                continue;
            }
            if (it->second.until <= now) {
                if (const auto state = peer_states.find(it->second.peer);
                    state != peer_states.end() && state->second.session) {
                    offers.emplace_back(
                        net::PeerManager::PeerInfo{it->second.peer, state->second.inbound, state->second.address},
                        state->second.session);
                }
            }
            ++it;
        }
    }
    for (const Ask& ask : asks) {
        const std::vector<net::InvItem> items{net::InvItem{static_cast<uint32_t>(net::InvType::Block), ask.hash}};
        if (ask.session->Send(net::MakeGetDataMessage(items))) continue;
        util::WriteLogLine("[sync] failed to request block from peer " + std::to_string(ask.peer.id) + "\n");
        std::lock_guard lock(sync_mutex);
        if (const auto request = blocks_in_flight.find(HexOf(ask.hash)); request != blocks_in_flight.end()) {
            ReleaseHelperLocked(request->second, ask.peer.id);
        }
    }
    for (const auto& [peer, session] : offers) RequestBlockFromPeer(peer, session);
}

void BlockSyncManager::StallPass() {
    std::vector<std::pair<uint64_t, primitives::Hash256>> stalled;
    std::vector<primitives::Hash256> requeued;
    uint64_t timed_out = 0;
    // Peers whose announced blocks stalled kMaxAnnouncedStalls times without a delivery.
    std::vector<uint64_t> dropped;
    std::vector<std::pair<net::PeerManager::PeerInfo, std::shared_ptr<net::PeerSession>>> header_asks;
    bool offer = false;
    {
        std::lock_guard lock(sync_mutex);
        const int64_t now = net::SteadyClockNanos();
        for (auto it = blocks_in_flight.begin(); it != blocks_in_flight.end();) {
            BlockRequest& request = it->second;
            if (now - request.requested_at <= kStallTimeoutNanos || StillReceivingLocked(request, now)) {
                ++it;
                continue;
            }
            ++timed_out;
            const auto state = peer_states.find(request.peer);
            if (state != peer_states.end()) NoteOverdueLocked(state->second, request.hash);
            if (!request.announced) {
                // Asked for a block it had not announced when it was asked, the peer may simply
                // not have it: no fault of its own, and it is not asked for that block again.
                if (state != peer_states.end()) {
                    if (state->second.lacks.size() >= kMaxLackedBlocks) state->second.lacks.clear();
                    state->second.lacks.insert(request.hash);
                }
            } else {
                stalled.emplace_back(request.peer, request.hash);
                if (state != peer_states.end()) {
                    ++state->second.stall_count;
                    state->second.backoff_until = now + kBackoffNanos;
                    state->second.last_stall = now;
                    // At or past the limit: a count carried over from earlier sessions of its
                    // address may already stand there.
                    if (++state->second.announced_stalls >= kMaxAnnouncedStalls) dropped.push_back(request.peer);
                }
            }
            // The second peer asked for the block, if any, keeps the request from when it was
            // asked; otherwise the block goes back to the queue.
            if (HandOverLocked(request)) {
                ++it;
                continue;
            }
            ReleaseRequestPeersLocked(request);
            requeued.push_back(request.hash);
            it = blocks_in_flight.erase(it);
        }
        for (const primitives::Hash256& hash : requeued) PushFrontQueuedLocked(hash);
        for (auto it = tx_requests.begin(); it != tx_requests.end();) {
            if (now - it->second.requested_at <= kStallTimeoutNanos) {
                ++it;
                continue;
            }
            const auto state = peer_states.find(it->second.peer);
            if (state != peer_states.end()) state->second.pending_tx.erase(it->first);
            it = tx_requests.erase(it);
        }
        PurgeExpiredRejectsLocked(now);
        stalls_detected.fetch_add(timed_out);
        // Requests are otherwise made only when something happens (a connection, headers, a
        // delivered block, a stall). A stalled peer in back-off refuses the offer made at its
        // stall, and nothing else might take the block, so every pass offers queued blocks.
        offer = !download_queue.empty() && blocks_in_flight.size() < kMaxBlocksInFlight;
        // A peer that stalled on a block it announced may merely be slow; one that does so
        // again and again while delivering nothing holds its branch hostage, and goes. The
        // count follows its address across sessions, so leaving and coming back clears nothing.
        for (const uint64_t id : dropped) {
            util::WriteLogLine("[sync] disconnecting peer " + std::to_string(id) + ": " +
                                  std::to_string(kMaxAnnouncedStalls) +
                                  " requests for blocks it announced went unanswered\n");
        }
        // Peers owed a GETHEADERS that may now be asked again.
        for (auto& [id, state] : peer_states) {
            if (!state.headers_wanted) continue;
            state.header_requests.Expire(now);
            if (state.header_requests.Full()) continue;
            header_asks.emplace_back(net::PeerManager::PeerInfo{id, state.inbound, state.address}, state.session);
        }
    }
    for (const auto& [peer, hash] : stalled) ReportMisbehaving(peer, 1);
    for (const uint64_t id : dropped) HandOffDisconnect(id);
    if (offer) {
        RequestBlocks();
        OfferToInboundWhenIdle();
    }
    for (const auto& [peer, session] : header_asks) {
        if (session) SendGetHeaders(peer, session);
    }
}

void BlockSyncManager::OfferToInboundWhenIdle() {
    // Outbound peers are preferred; only when none of them took a request are the peers that
    // dialled us offered one, so a node reached only by inbound peers does not halt either.
    std::vector<std::pair<net::PeerManager::PeerInfo, std::shared_ptr<net::PeerSession>>> inbound;
    {
        std::lock_guard lock(sync_mutex);
        if (!running.load() || download_queue.empty() || !blocks_in_flight.empty()) return;
        for (const auto& [id, state] : peer_states) {
            if (state.inbound && state.session) {
                inbound.emplace_back(net::PeerManager::PeerInfo{id, state.inbound, state.address}, state.session);
            }
        }
    }
    for (const auto& [peer, session] : inbound) RequestBlockFromPeer(peer, session);
}

}  // namespace brivane::node
