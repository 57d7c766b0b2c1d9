// Block download: what a peer's announcement of a block changes. A peer that shows us a block we
// still want is asked for it within a bound, whatever was asked of it before; block_download.h
// states the rules and the bound. Who showed which block is kept on the header entries
// (HeaderSync).

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "net/peer_session_clock.h"
#include "node/block_download.h"
#include "node/header_sync.h"
#include "util/hex.h"
#include "util/log_line.h"

namespace brivane::node {

namespace {

std::string HexOf(const primitives::Hash256& hash) { return util::HexEncode(hash.span()); }

constexpr uint32_t kInvBlock = static_cast<uint32_t>(net::InvType::Block);

bool AskedFor(const BlockDownload::BlockRequest& request, uint64_t peer_id) {
    return request.peer == peer_id ||
           std::any_of(request.helpers.begin(), request.helpers.end(),
                       [&](const BlockDownload::BlockRequest::Helper& helper) { return helper.peer == peer_id; });
}

// When the wait of the request's first-asked peer began, for the slow-answer rules: its first
// ask, even when it was asked again on showing the block since (BlockRequest::first_asked_at).
int64_t SlowAnswerClock(const BlockDownload::BlockRequest& request) {
    return request.first_asked_at.value_or(request.requested_at);
}

}  // namespace

bool BlockDownload::ShowedBlockLocked(uint64_t peer_id, const primitives::Hash256& /*hash*/,
                                      const std::string& key) const {
    return header_sync.ShowedLocked(peer_id, key);
}

bool BlockDownload::ShownForBlameLocked(uint64_t peer_id, const std::string& key) const {
    return header_sync.ShowedLocked(peer_id, key);
}

BlockDownload::Announced BlockDownload::NoteBlockAnnouncements(const net::PeerManager::PeerInfo& peer,
                                                               const std::vector<net::InvItem>& items, int64_t now) {
    bool offer = false;
    std::vector<BlockAsk> asks;
    {
        std::lock_guard lock(context.sync_mutex);
        for (const net::InvItem& item : items) {
            if (item.type != kInvBlock) continue;
            const std::string key = HexOf(item.hash);
            const HeaderSync::HeaderEntry* stored = header_sync.HeaderLocked(key);
            if (stored == nullptr) continue;
            if (const auto state = context.peers.find(peer.id); state != context.peers.end()) {
                DownloadPeerState& download = state->second.download;
                if (stored->height > download.shown_tip_height ||
                    !header_sync.IsStoredLocked(HexOf(download.shown_tip))) {
                    download.shown_tip = stored->hash;
                    download.shown_tip_height = stored->height;
                }
            }
            // A block waiting in the queue, or held back for a faster peer's announcement: the
            // peer is offered one (AssignBlocks asks it first for what it showed).
            offer = offer || queued_blocks.contains(item.hash) || faster_holds.contains(item.hash);
            if (header_sync.NoteAnnouncerLocked(peer.id, key)) NoteShownLocked(peer.id, item.hash, now, &asks);
        }
    }
    return Announced{std::move(asks), offer};
}

void BlockDownload::NoteShownLocked(uint64_t peer_id, const primitives::Hash256& hash, int64_t now,
                                    std::vector<BlockAsk>* asks) {
    const auto state = context.peers.find(peer_id);
    if (state == context.peers.end()) return;
    state->second.download.lacks.erase(hash);
    // How late this peer shows blocks, for holds waiting on its announcement: only blocks first
    // shown in its own session (one that connects later shows the chain's blocks at once, late
    // by how long it was away, which says nothing of how it relays).
    if (first_shown.size() >= kMaxFirstShown && !first_shown.contains(hash)) first_shown.clear();
    const int64_t first = first_shown.try_emplace(hash, now).first->second;
    if (first >= state->second.download.connected_at) state->second.download.pace.NoteShowingDelay(now - first);
    const auto found = blocks_in_flight.find(HexOf(hash));
    if (found == blocks_in_flight.end() || !state->second.session) return;
    BlockRequest& request = found->second;
    const net::PeerManager::PeerInfo info{peer_id, state->second.inbound, state->second.address};
    if (AskedFor(request, peer_id)) {
        // Asked before it showed the block (this is its first showing): it may well not have had
        // it then.
        if (ReaskLocked(request, peer_id, now)) {
            asks->push_back(BlockAsk{info, state->second.session, hash});
        } else if (request.peer != peer_id) {
            // Held back by pacing: as a further peer it is let go, to be asked again by a later
            // pass once pacing allows (it showed the block).
            (void)ReleaseHelperLocked(request, peer_id);
        }
        return;
    }
    if (!ParentIndexedLocked(HexOf(hash), IfUnstored::kParentMissing) ||
        !MayAskFurtherLocked(request, state->second.download.pace, now)) {
        return;
    }
    const auto only = [peer_id](uint64_t id) { return id == peer_id; };
    if (HelperForLocked(request, now, only)) AskFurtherPeerLocked(request, peer_id, now, asks);
}

bool BlockDownload::ReaskLocked(BlockRequest& request, uint64_t peer_id, int64_t now) {
    const auto state = context.peers.find(peer_id);
    if (state == context.peers.end() || PacingWaitLocked(state->second.download, now) != 0) return false;
    const std::string key = HexOf(request.hash);
    // Blame for a time-out follows what it had sent by this ask, as for any ask.
    const bool sent_header = ShownForBlameLocked(peer_id, key);
    if (request.peer == peer_id && request.helpers.empty()) {
        // Its time-out and answer time count from now; its slow-answer wait goes on from the
        // first ask.
        if (!request.first_asked_at) request.first_asked_at = request.requested_at;
        request.requested_at = now;
        request.announced = sent_header;
        request.bytes_received_at = BytesReceivedAtLocked(peer_id);
    } else {
        // It becomes the peer asked last, so the peers asked are still in the order they were
        // asked: a copy from one asked earlier is no take-over of its request.
        if (request.peer == peer_id) {
            (void)HandOverLocked(request);
            ++state->second.download.in_flight;
        } else {
            std::erase_if(request.helpers, [&](const BlockRequest::Helper& helper) { return helper.peer == peer_id; });
        }
        request.helpers.push_back(BlockRequest::Helper{peer_id, now, sent_header});
    }
    state->second.download.request_times.push_back(now);
    util::WriteLogLine("[sync] peer " + std::to_string(peer_id) + " announced block " + key +
                       " after it was asked for it; asking it again\n");
    return true;
}

bool BlockDownload::FirstAskOverdueLocked(const BlockRequest& request, int64_t now) const {
    const auto first = context.peers.find(request.peer);
    const int64_t deadline = first != context.peers.end() ? first->second.download.pace.Deadline() : kMinSlowAnswerNanos;
    return now - SlowAnswerClock(request) > deadline;
}

bool BlockDownload::MayAskFurtherLocked(const BlockRequest& request, const AnswerPace& candidate, int64_t now) const {
    // Each peer asked, with when it was asked: the first, then the further ones.
    std::vector<std::pair<uint64_t, int64_t>> asked{{request.peer, SlowAnswerClock(request)}};
    for (const BlockRequest::Helper& helper : request.helpers) asked.emplace_back(helper.peer, helper.asked_at);
    std::size_t holding = 0;
    for (const auto& [id, asked_at] : asked) {
        const int64_t waited = now - asked_at;
        const auto state = context.peers.find(id);
        // A peer that left holds nothing (its part of the request goes with it).
        if (state == context.peers.end()) continue;
        const AnswerPace& pace = state->second.download.pace;
        if (AnswerPace::HoldsHelperPlace(pace, waited)) ++holding;
        // Still within its own deadline, and not clearly slower than the candidate: its copy is
        // as likely to come first as the candidate's, which would only be a second download.
        // A peer the node has not heard from yet is given as long as the candidate would be:
        // nothing says it is slower than the peer that would be asked in its place, and honest
        // peers that all take longer than the lowest deadline would otherwise each be asked
        // twice for their first blocks.
        const int64_t deadline =
            pace.RecordLength() == 0 ? std::max(pace.Deadline(), candidate.Deadline()) : pace.Deadline();
        // Before its deadline, a peer is waited on only while the candidate is not clearly
        // faster than what is left to wait: a peer whose own answers take longer than it has
        // waited so far is expected in the rest of that time, so a candidate asked just before
        // that copy comes would only bring a second one.
        const std::optional<int64_t> own = pace.RecordLength() == 0 ? std::nullopt : pace.Pace();
        const int64_t left = own && *own > waited ? *own - waited : waited;
        const bool overdue = waited > deadline ||
                             (waited > AnswerPace::kFasterMarginNanos && AnswerPace::ClearlyFasterThanWait(candidate, left));
        if (!overdue) return false;
    }
    return holding < 1 + kMaxHelpersPerBlock && !FasterShowsSoonLocked(request, candidate, now);
}

bool BlockDownload::FasterShowsSoonLocked(const BlockRequest& request, const AnswerPace& candidate,
                                          int64_t now) const {
    const auto first = first_shown.find(request.hash);
    if (first == first_shown.end()) return false;
    const int64_t candidate_copy = now + candidate.Pace().value_or(AnswerPace::kMinDeadlineNanos);
    const std::string key = HexOf(request.hash);
    for (const auto& [id, state] : context.peers) {
        const AnswerPace& pace = state.download.pace;
        const std::optional<int64_t> delay = pace.ShowingDelay();
        const std::optional<int64_t> answer = pace.Pace();
        // Asked already or not, it has not shown the block yet: asked, it was a guess, and it is
        // asked again when it shows the block. One answer of its own is enough: at start-up no
        // record is established yet, and a slow peer asked first and a fast one asked beside it
        // once the slow one is past its deadline each send a copy. It is waited for only while
        // the candidate is slower than it, so one that earned an answer and then sits delays the
        // block by less than the candidate's own answer time.
        if (!delay || !answer || pace.RecordLength() == 0 || pace.Demoted() || !state.session ||
            InBackoff(state, now) || SilentSinceStall(state) || ShowedBlockLocked(id, request.hash, key)) {
            continue;
        }
        // Waited for only until its usual showing is over: a peer that stops relaying holds
        // nothing for longer.
        const int64_t shows_at = first->second + *delay;
        if (now > shows_at + AnswerPace::kFasterMarginNanos) continue;
        if (shows_at + *answer + AnswerPace::kFasterMarginNanos <= candidate_copy) return true;
    }
    return false;
}

void BlockDownload::AskFurtherPeerLocked(BlockRequest& request, uint64_t peer_id, int64_t now,
                                         std::vector<BlockAsk>* asks) {
    SyncPeer& state = context.peers.at(peer_id);
    const std::string key = HexOf(request.hash);
    const uint64_t last = request.helpers.empty() ? request.peer : request.helpers.back().peer;
    const int64_t waited = now - (request.helpers.empty() ? request.requested_at : request.helpers.back().asked_at);
    request.helpers.push_back(BlockRequest::Helper{peer_id, now, ShownForBlameLocked(peer_id, key)});
    ++state.download.in_flight;
    state.download.request_times.push_back(now);
    asks->push_back(BlockAsk{net::PeerManager::PeerInfo{peer_id, state.inbound, state.address}, state.session,
                             request.hash});
    util::WriteLogLine("[sync] block " + key + " asked of peer " + std::to_string(last) + " " +
                       std::to_string(waited / 1'000'000) + " ms ago has not come; asking peer " +
                       std::to_string(peer_id) + ", which announced it, too\n");
}

std::vector<BlockDownload::BlockAsk> BlockDownload::AskShownPeersPass(int64_t now) {
    std::vector<BlockAsk> asks;
    {
        std::lock_guard lock(context.sync_mutex);
        if (!context.running.load()) return asks;
        for (auto& [key, request] : blocks_in_flight) {
            if (!FirstAskOverdueLocked(request, now) || !ParentIndexedLocked(key, IfUnstored::kParentMissing)) continue;
            const primitives::Hash256 hash = request.hash;
            const std::string hex = key;
            const auto shown = [this, &hash, &hex](uint64_t id) { return ShowedBlockLocked(id, hash, hex); };
            // One at a time, as for any further peer: the next only once every peer asked is
            // overdue (MayAskFurtherLocked).
            const std::optional<uint64_t> next = HelperForLocked(request, now, shown);
            if (next && MayAskFurtherLocked(request, context.peers.at(*next).download.pace, now)) {
                AskFurtherPeerLocked(request, *next, now, &asks);
            }
        }
    }
    return asks;
}

void BlockDownload::TakeBackAsk(const BlockAsk& ask) {
    std::lock_guard lock(context.sync_mutex);
    const auto request = blocks_in_flight.find(HexOf(ask.hash));
    if (request == blocks_in_flight.end()) return;
    if (request->second.peer != ask.peer.id) {
        (void)ReleaseHelperLocked(request->second, ask.peer.id);
        return;
    }
    if (HandOverLocked(request->second)) return;
    ReleaseRequestPeersLocked(request->second);
    const primitives::Hash256 hash = request->second.hash;
    blocks_in_flight.erase(request);
    PushFrontQueuedLocked(hash);
}

}  // namespace brivane::node
