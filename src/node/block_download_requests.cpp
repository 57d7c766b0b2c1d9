// Block download: the requests in flight, the further peers asked for one, and how a copy
// settles them.

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "node/block_download.h"
#include "node/header_sync.h"
#include "util/log_line.h"

namespace brivane::node {

namespace {

// What a peer pays for a copy of a block altered on its way: as much as for malformed headers.
constexpr int32_t kBadCopyScore = 20;

// Whether a tip the peer showed (by headers, or by INV) descends from the stored block of `key`:
// a peer holds the ancestors of what it holds.
bool HoldsByShownTip(const HeaderSync& headers, const SyncPeer& state, const primitives::Hash256& hash,
                     const std::string& key) {
    const HeaderSync::HeaderEntry* stored = headers.HeaderLocked(key);
    if (stored == nullptr) return false;
    for (const primitives::Hash256& tip : {state.header.announced_tip, state.download.shown_tip}) {
        if (tip.IsNull()) continue;
        const std::vector<primitives::Hash256> held = headers.StoredAncestryLocked(tip, stored->height);
        if (std::find(held.begin(), held.end(), hash) != held.end()) return true;
    }
    return false;
}

}  // namespace

int64_t BlockDownload::BytesReceivedAtLocked(uint64_t peer_id) const {
    const auto state = context.peers.find(peer_id);
    if (state == context.peers.end() || !state->second.session) return 0;
    return state->second.session->LastBytesReceived();
}

bool BlockDownload::StillReceivingLocked(BlockRequest& request, int64_t now) const {
    if (now - request.requested_at > kMaxReceivingStallNanos) return false;
    const auto state = context.peers.find(request.peer);
    if (state == context.peers.end() || !state->second.session) return false;
    const int64_t received_at = state->second.session->LastBytesReceived();
    if (received_at <= request.bytes_received_at) return false;
    request.bytes_received_at = received_at;
    // Only block bytes count: bytes that came no later than the last complete message other
    // than a BLOCK were that message (a PONG, say). A frame cannot carry two messages, so bytes
    // after it are a message still arriving or BLOCKs.
    return received_at > state->second.session->LastNonBlockReceive();
}

void BlockDownload::NoteLacksLocked(DownloadPeerState& state, const primitives::Hash256& hash) {
    if (state.lacks.size() >= kMaxLackedBlocks) state.lacks.clear();
    state.lacks.insert(hash);
}

void BlockDownload::NoteOverdueLocked(DownloadPeerState& state, const primitives::Hash256& hash) {
    if (state.overdue.size() >= kMaxOverdue) state.overdue.clear();
    state.overdue.insert(hash);
}

void BlockDownload::ReleaseRequestPeersLocked(const BlockRequest& request) {
    const auto release = [&](uint64_t id) {
        const auto state = context.peers.find(id);
        if (state != context.peers.end() && state->second.download.in_flight > 0) --state->second.download.in_flight;
    };
    release(request.peer);
    for (const BlockRequest::Helper& helper : request.helpers) release(helper.peer);
}

bool BlockDownload::HandOverLocked(BlockRequest& request) {
    if (request.helpers.empty()) return false;
    if (const auto state = context.peers.find(request.peer);
        state != context.peers.end() && state->second.download.in_flight > 0) {
        --state->second.download.in_flight;
    }
    const BlockRequest::Helper next = request.helpers.front();
    request.helpers.erase(request.helpers.begin());
    request.peer = next.peer;
    request.bytes_received_at = BytesReceivedAtLocked(request.peer);
    request.requested_at = next.asked_at;
    request.first_asked_at.reset();
    request.announced = next.announced;
    return true;
}

bool BlockDownload::DropAskedPeerLocked(BlockRequest& request, uint64_t peer_id) {
    std::erase_if(request.helpers, [&](const BlockRequest::Helper& helper) { return helper.peer == peer_id; });
    return request.peer == peer_id && !HandOverLocked(request);
}

bool BlockDownload::ReleaseHelperLocked(BlockRequest& request, uint64_t peer_id) {
    if (std::erase_if(request.helpers, [&](const BlockRequest::Helper& helper) { return helper.peer == peer_id; }) ==
        0) {
        return false;
    }
    if (const auto state = context.peers.find(peer_id);
        state != context.peers.end() && state->second.download.in_flight > 0) {
        --state->second.download.in_flight;
    }
    return true;
}

void BlockDownload::NoteReleasedAskLocked(uint64_t peer_id, const primitives::Hash256& hash, int64_t asked_at) {
    if (released_asks.size() >= kMaxReleasedAsks) released_asks.clear();
    released_asks.insert_or_assign(std::make_pair(peer_id, hash), asked_at);
}

void BlockDownload::SettleRequestLocked(uint64_t sender,
                                        std::unordered_map<std::string, BlockRequest>::iterator request,
                                        int64_t now) {
    const BlockRequest settled = request->second;
    const std::string key = request->first;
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
    auto sent = std::find_if(asked.begin(), asked.end(),
                             [&](const BlockRequest::Helper& ask) { return ask.peer == sender; });
    if (sent == asked.end()) {
        // A peer let go of the request (a further peer silent past its deadline, or the first
        // one past the time-out) that answers while it still stands: it answered all the same,
        // and first, so it takes its place among the asked by when it was asked.
        const auto released = released_asks.find(std::make_pair(sender, settled.hash));
        if (released == released_asks.end()) return;
        const BlockRequest::Helper late{sender, released->second, false};
        released_asks.erase(released);
        sent = asked.insert(std::upper_bound(asked.begin(), asked.end(), late,
                                             [](const BlockRequest::Helper& a, const BlockRequest::Helper& b) {
                                                 return a.asked_at < b.asked_at;
                                             }),
                            late);
    }
    if (const auto state = context.peers.find(sender); state != context.peers.end()) {
        state->second.download.pace.NoteOwnAnswer(now - sent->asked_at);
    }
    for (auto ask = asked.begin(); ask != asked.end(); ++ask) {
        if (ask != sent) NoteReleasedAskLocked(ask->peer, settled.hash, ask->asked_at);
    }
    for (auto ask = asked.begin(); ask != sent; ++ask) {
        const auto slow = context.peers.find(ask->peer);
        if (slow == context.peers.end()) continue;
        // A peer asked for a block it has not shown may simply not have it: its silence tells
        // nothing of how fast it answers. One that showed a descendant of it holds it, as whom to
        // ask counts it (AssignBlocks): were its silence no take-over, peers that show only the
        // tip of a chain and sit would never be demoted, and with records as good as the honest
        // peers' they would each be asked before them for every block of a catch-up.
        if (!ask->announced && !ShowedBlockLocked(ask->peer, settled.hash, key) &&
            !HoldsByShownTip(header_sync, slow->second, settled.hash, key)) {
            continue;
        }
        if (!slow->second.download.pace.NoteTakenOver(now - ask->asked_at)) continue;
        util::WriteLogLine("[sync] peer " + std::to_string(ask->peer) + ": " + std::to_string(kTakeOversToDemote) +
                           " of its block requests were answered first by other peers; they are asked before "
                           "it from now on\n");
    }
}

bool BlockDownload::SettleInFlightLocked(uint64_t sender, const std::string& key, int64_t now) {
    const auto request = blocks_in_flight.find(key);
    if (request == blocks_in_flight.end()) return false;
    SettleRequestLocked(sender, request, now);
    return true;
}

std::vector<primitives::Hash256> BlockDownload::DropPeerRequestsLocked(uint64_t peer_id, int64_t now,
                                                                       bool* left_unanswered) {
    std::vector<primitives::Hash256> returned;
    for (auto it = blocks_in_flight.begin(); it != blocks_in_flight.end();) {
        BlockRequest& request = it->second;
        if (request.peer == peer_id && request.announced && now - request.requested_at > kMinSlowAnswerNanos) {
            *left_unanswered = true;
        }
        // A further peer asked for the block keeps the request.
        if (DropAskedPeerLocked(request, peer_id)) {
            returned.push_back(request.hash);
            it = blocks_in_flight.erase(it);
        } else {
            ++it;
        }
    }
    return returned;
}

std::vector<std::string> BlockDownload::LongAskedLocked(int64_t now) const {
    std::vector<std::string> keys;
    for (const auto& [key, request] : blocks_in_flight) {
        if (now - request.requested_at > kMinSlowAnswerNanos) keys.push_back(key);
    }
    return keys;
}

bool BlockDownload::NoteReleasedCopyLocked(uint64_t sender, const primitives::Hash256& hash, int64_t now) {
    const auto released = released_asks.find(std::make_pair(sender, hash));
    if (released == released_asks.end()) return false;
    const auto state = context.peers.find(sender);
    if (state != context.peers.end()) {
        state->second.download.pace.NoteLateCopy(now - released->second);
    }
    released_asks.erase(released);
    // A copy answering a request of its own that timed out is still used while the block is
    // wanted (the caller goes on); only then is it more than a measurement.
    return state == context.peers.end() || !state->second.download.overdue.contains(hash);
}

bool BlockDownload::RefuseBadCopy(const net::PeerManager::PeerInfo& peer, const std::string& key,
                                  const std::string& reason) {
    bool first = false;
    bool released = false;
    {
        std::lock_guard lock(context.sync_mutex);
        if (const auto state = context.peers.find(peer.id); state != context.peers.end()) {
            first = !std::exchange(state->second.download.sent_bad_copy, true);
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
    context.ReportMisbehaving(peer.id, kBadCopyScore);
    return released;
}

void BlockDownload::ReleaseUnstoredLocked(const std::unordered_set<uint64_t>& withholding, int64_t now) {
    const auto note_lacks = [this](uint64_t id, const primitives::Hash256& hash) {
        const auto state = context.peers.find(id);
        if (state == context.peers.end()) return;
        NoteLacksLocked(state->second.download, hash);
    };
    const auto release = [this](uint64_t id) {
        const auto state = context.peers.find(id);
        if (state != context.peers.end() && state->second.download.in_flight > 0) --state->second.download.in_flight;
    };
    // As in a time-out pass, a peer is charged once however many of its requests go here: with
    // blocks asked for ahead of their parent it may hold several of the blocks it showed.
    std::unordered_set<uint64_t> charged;
    const auto charge = [&](uint64_t id, const primitives::Hash256& hash) {
        const auto found = context.peers.find(id);
        if (found == context.peers.end()) return;
        SyncPeer& state = found->second;
        NoteOverdueLocked(state.download, hash);
        if (!charged.insert(id).second) return;
        ++state.download.stall_count;
        state.download.backoff_until = now + kBackoffNanos;
        state.download.last_stall = now;
        if (++state.download.announced_stalls == kMaxAnnouncedStalls) {
            util::WriteLogLine("[sync] disconnecting peer " + std::to_string(id) + ": " +
                               std::to_string(kMaxAnnouncedStalls) +
                               " requests for blocks it announced went unanswered\n");
            context.HandOffDisconnect(id);
        }
    };
    for (auto it = blocks_in_flight.begin(); it != blocks_in_flight.end();) {
        BlockRequest& request = it->second;
        if (header_sync.IsStoredLocked(it->first)) {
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
}

}  // namespace brivane::node
