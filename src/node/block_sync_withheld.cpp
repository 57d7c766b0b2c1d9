// Block sync manager: header branches whose blocks nobody serves. A peer may show headers with
// more work than the tip and never deliver their blocks; such a branch is forgotten once every
// peer that sent it withholds, so that it neither fills the header store nor ties up the peers
// that serve the chain.

#include <algorithm>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "node/block_sync.h"
#include "util/log_line.h"

namespace brivane::node {

std::unordered_set<uint64_t> BlockSyncManager::WithholdingPeersLocked(int64_t now) const {
    std::unordered_set<uint64_t> withholding;
    const auto silent_since_connect = [this](uint64_t id) {
        const auto state = peer_states.find(id);
        return state != peer_states.end() && !DeliveredLocked(state->second);
    };
    // A block asked for long ago, of whichever peer: the peers that sent its header and have
    // delivered nothing in this session had every chance to be asked for it.
    for (const auto& [hex, request] : blocks_in_flight) {
        if (now - request.requested_at <= kMinSlowAnswerNanos) continue;
        const auto stored = header_store.find(hex);
        if (stored == header_store.end()) continue;
        if (silent_since_connect(stored->second.peer)) withholding.insert(stored->second.peer);
        for (const uint64_t backer : stored->second.backers) {
            if (silent_since_connect(backer)) withholding.insert(backer);
        }
    }
    for (const auto& [id, state] : peer_states) {
        if (SilentSinceStall(state) ||
            (!DeliveredLocked(state) && state.first_shown_at != 0 && now - state.first_shown_at > kMinSlowAnswerNanos)) {
            withholding.insert(id);
        }
    }
    return withholding;
}

bool BlockSyncManager::ForgetWithheldHeadersLocked(int64_t now) {
    const std::unordered_set<uint64_t> withholding = WithholdingPeersLocked(now);
    if (withholding.empty()) return false;
    std::vector<primitives::Hash256> roots;
    std::map<uint64_t, uint64_t> lost;
    for (const auto& [hex, entry] : header_store) {
        if (!withholding.contains(entry.peer)) continue;
        if (std::any_of(entry.backers.begin(), entry.backers.end(),
                        [&](uint64_t backer) { return !withholding.contains(backer); })) {
            continue;
        }
        roots.push_back(entry.hash);
        ++lost[entry.peer];
    }
    const std::size_t before = header_store.size();
    EraseHeaderBranchesLocked(std::move(roots));
    // Requests for blocks no longer stored (forgotten now, or earlier with a departed peer). A
    // peer asked that never sent the header does not have the block and is not asked for it
    // again. A withholding peer asked for a block it showed is charged as at a time-out (a copy
    // it sends late is still used): its request would otherwise hold one of the node's few
    // request slots for the whole time-out, and every return with a fresh batch takes another.
    const auto note_lacks = [this](uint64_t id, const primitives::Hash256& hash) {
        const auto state = peer_states.find(id);
        if (state == peer_states.end()) return;
        if (state->second.lacks.size() >= kMaxLackedBlocks) state->second.lacks.clear();
        state->second.lacks.insert(hash);
    };
    const auto release = [this](uint64_t id) {
        const auto state = peer_states.find(id);
        if (state != peer_states.end() && state->second.in_flight > 0) --state->second.in_flight;
    };
    const auto charge = [&](uint64_t id, const primitives::Hash256& hash) {
        const auto found = peer_states.find(id);
        if (found == peer_states.end()) return;
        PeerSyncState& state = found->second;
        NoteOverdueLocked(state, hash);
        ++state.stall_count;
        state.backoff_until = now + kBackoffNanos;
        state.last_stall = now;
        if (++state.announced_stalls == kMaxAnnouncedStalls) {
            util::WriteLogLine("[sync] disconnecting peer " + std::to_string(id) + ": " +
                               std::to_string(kMaxAnnouncedStalls) +
                               " requests for blocks it announced went unanswered\n");
            HandOffDisconnect(id);
        }
    };
    for (auto it = blocks_in_flight.begin(); it != blocks_in_flight.end();) {
        BlockRequest& request = it->second;
        if (header_store.contains(it->first)) {
            ++it;
            continue;
        }
        std::erase_if(request.helpers, [&](const BlockRequest::Helper& helper) {
            if (helper.announced) return false;
            note_lacks(helper.peer, request.hash);
            release(helper.peer);
            return true;
        });
        if (request.announced && !withholding.contains(request.peer)) {
            ++it;
            continue;
        }
        if (request.announced) {
            charge(request.peer, request.hash);
        } else {
            note_lacks(request.peer, request.hash);
        }
        // A further peer asked that sent the header keeps the request; otherwise it goes.
        if (HandOverLocked(request)) {
            ++it;
            continue;
        }
        release(request.peer);
        it = blocks_in_flight.erase(it);
    }
    if (before == header_store.size()) return false;
    RecomputeBestHeaderLocked();
    if (header_follow_up_peer && withholding.contains(*header_follow_up_peer)) header_follow_up_peer.reset();
    std::string detail;
    for (const auto& [id, count] : lost) detail += "; peer " + std::to_string(id) + ": " + std::to_string(count);
    util::WriteLogLine("[sync] forgot " + std::to_string(before - header_store.size()) +
                       " stored headers that only peers withholding their blocks sent (" + detail.substr(2) + ")\n");
    return true;
}

}  // namespace brivane::node
