// Block download: the stall thread's passes over the requests in flight (slow answers and
// time-outs).

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "node/block_download.h"
#include "node/header_sync.h"
#include "util/hex.h"
#include "util/log_line.h"

namespace brivane::node {

namespace {

std::string HexOf(const primitives::Hash256& hash) { return util::HexEncode(hash.span()); }

// Whether the peer is vouched for: the node dialled it, or it has delivered a block in this
// session (see HelperForLocked).
bool Vouched(const SyncPeer& state) { return !state.inbound || BlockDownload::DeliveredLocked(state); }

// Whether every peer asked for `request` that is still connected is one not vouched for.
template <typename Peers>
bool AskedOnlyUnvouched(const Peers& peers, const BlockDownload::BlockRequest& request) {
    const auto unvouched = [&peers](uint64_t id) {
        const auto state = peers.find(id);
        return state == peers.end() || !Vouched(state->second);
    };
    return unvouched(request.peer) &&
           std::all_of(request.helpers.begin(), request.helpers.end(),
                       [&](const BlockDownload::BlockRequest::Helper& helper) { return unvouched(helper.peer); });
}

}  // namespace

std::optional<uint64_t> BlockDownload::HelperForLocked(const BlockRequest& request, int64_t now,
                                                       const std::function<bool(uint64_t)>& allow) {
    const std::string hex = HexOf(request.hash);
    const auto asked = [&](uint64_t id) {
        return id == request.peer || std::any_of(request.helpers.begin(), request.helpers.end(),
                                                 [&](const BlockRequest::Helper& helper) { return helper.peer == id; });
    };
    // Lower is better: demoted, not announced, not vouched for, past its cap, answer time,
    // inbound, requests in flight, stalls. Speed comes before the link's direction, so that peers
    // that showed the block first and then sit on it are not each other's next choice while a
    // peer that answers is connected.
    //
    // A peer is vouched for when the node dialled it or it has delivered a block in this
    // session. Sessions that connected to the node, showed the chain and never answered must not
    // pass the block the chain needs next from one to another, each holding it for its deadline,
    // while a peer that serves is connected but has its requests in use (as it has in a catch-up:
    // its slots are filled with blocks ahead of their parent). So a vouched peer that showed the
    // block is chosen before any peer not vouched for, and may be asked as a further peer one
    // request beyond kMaxInFlightPerPeer: it is asked for no block of its own until it is below
    // the cap again, so this one further ask is the most it holds above it. A peer not vouched
    // for is still chosen when no vouched one can be: a node whose only peers are new sessions
    // is not held up.
    //
    // A peer sitting on a request of its own counts as at least as slow as it has sat so far
    // (AnswerPace::RankNanos): among peers with records of one length (new sessions, all with
    // none, at start-up) one that holds a block unanswered past the lowest deadline comes after
    // one that does not, rather than by how many requests each has in flight.
    //
    // Last, among peers equal in all of that, the session that connected first (peer ids grow
    // with each connection), not whichever the peer table holds first: new sessions are what a
    // peer that means to hold blocks opens in numbers, and at start-up, with every record empty,
    // this tie decides who is asked.
    using Rank = std::tuple<bool, bool, bool, bool, int64_t, bool, uint64_t, uint64_t, uint64_t>;
    std::unordered_map<uint64_t, int64_t> sitting;
    for (const auto& [key, other] : blocks_in_flight) {
        const auto note = [&](uint64_t id, int64_t asked_at) {
            int64_t& longest = sitting[id];
            longest = std::max(longest, now - asked_at);
        };
        note(other.peer, other.requested_at);
        for (const BlockRequest::Helper& helper : other.helpers) note(helper.peer, helper.asked_at);
    }
    std::optional<std::pair<Rank, uint64_t>> best;
    for (auto& [id, state] : context.peers) {
        if (asked(id) || !state.session || (allow && !allow(id))) continue;
        // A peer that showed the block since it was found to lack it has it now, as for the
        // other choosers (AssignBlocks, FasterPeerForLocked).
        const bool showed = ShowedBlockLocked(id, request.hash, hex);
        const bool vouched = Vouched(state);
        const bool past_cap = state.download.in_flight >= kMaxInFlightPerPeer;
        if (InBackoff(state, now) || state.download.in_flight > kMaxInFlightPerPeer ||
            (past_cap && !(vouched && showed))) {
            continue;
        }
        if (SilentSinceStall(state) || (!showed && state.download.lacks.contains(request.hash)) ||
            PacingWaitLocked(state.download, now) != 0)
            continue;
        const auto sat = sitting.find(id);
        const Rank rank{state.download.pace.Demoted(),
                        !showed,
                        !vouched,
                        past_cap,
                        state.download.pace.RankNanos(sat == sitting.end() ? 0 : sat->second),
                        state.inbound,
                        state.download.in_flight,
                        state.download.stall_count,
                        id};
        if (!best || rank < best->first) best.emplace(rank, id);
    }
    if (!best) return std::nullopt;
    return best->second;
}

std::optional<uint64_t> BlockDownload::FasterPeerForLocked(const primitives::Hash256& hash, uint64_t slow_id,
                                                           int64_t now) {
    const auto slow = context.peers.find(slow_id);
    if (slow == context.peers.end()) return std::nullopt;
    const std::string hex = HexOf(hash);
    // Lower is better: not announced, the longer hold for its announcement (a hold waits for
    // the peer chosen here, as long as asking the slow peer is expected to cost more than asking
    // it: a peer of unknown pace, or one known to announce too late, must not cut short the wait
    // for one known to be fast), requests in flight.
    using Rank = std::tuple<bool, int64_t, uint64_t>;
    std::optional<std::pair<Rank, uint64_t>> best;
    std::optional<bool> followed;
    const auto first = first_shown.find(hash);
    for (const auto& [id, state] : context.peers) {
        if (id == slow_id || !state.session) continue;
        const bool announced = ShowedBlockLocked(id, hash, hex);
        if (!AnswerPace::ClearlyFaster(state.download.pace, slow->second.download.pace)) {
            if (!AnswerPace::FasterThanUnheard(state.download.pace, slow->second.download.pace)) continue;
            if (!followed) followed = FollowedLocked(hex);
            if (!*followed) continue;
            // A session older than the established peer (ids grow with each connection) that
            // shows the block clearly before the established peer usually does is not held back
            // for it: the established peer earned its record by being asked first, by chance of
            // the moment, while the older session was there and never asked; held back, it would
            // never be heard from, and every block would wait for the established peer however
            // much sooner the older one shows it. If it answered as fast, its copy would come
            // clearly sooner, and nothing says it is slower. Asking it costs at most one second
            // copy (should it turn out slow), once: it is asked while it holds no other request,
            // and after its answer, or the take-over of its request, it is heard from. Sessions
            // that came after the established peer still wait for it: new sessions are what a
            // party that means to hold blocks opens in numbers (see HelperForLocked's last tie),
            // and each would cost a second copy.
            const std::optional<int64_t> delay = state.download.pace.ShowingDelay();
            if (slow_id < id && slow->second.download.in_flight == 0 && !announced && delay &&
                first != first_shown.end() && first->second + *delay > now + AnswerPace::kFasterMarginNanos) {
                continue;
            }
        }
        if (InBackoff(state, now) || SilentSinceStall(state)) continue;
        if (!announced && state.download.lacks.contains(hash)) continue;
        const Rank rank{!announced, -AnswerPace::WaitForFaster(state.download.pace, slow->second.download.pace),
                        state.download.in_flight};
        if (!best || rank < best->first) best.emplace(rank, id);
    }
    if (!best) return std::nullopt;
    return best->second;
}

BlockDownload::SlowAnswers BlockDownload::SlowAnswerPass(int64_t now) {
    SlowAnswers result;
    std::vector<BlockAsk>& asks = result.asks;
    // Slow peers whose held-back block waited long enough for a faster one's announcement.
    std::vector<PeerAsk>& offers = result.offers;
    {
        std::lock_guard lock(context.sync_mutex);
        if (!context.running.load()) return result;
        // Named, not bound: the lambdas below capture them.
        for (auto& entry : blocks_in_flight) {
            const std::string& hex = entry.first;
            BlockRequest& request = entry.second;
            // A further peer asked for a block it had not shown and silent past its own deadline
            // does not have it (a peer that has a block answers within its deadline): it is let
            // go and not asked for the block again, so such guesses do not hold the few request
            // slots it needs for the blocks it announces. A copy it still sends is used while
            // the block is wanted, as any overdue copy is, and tells its answer time.
            std::erase_if(request.helpers, [&](const BlockRequest::Helper& helper) {
                const auto state = context.peers.find(helper.peer);
                if (helper.announced || state == context.peers.end() ||
                    now - helper.asked_at <= state->second.download.pace.Deadline() ||
                    ShowedBlockLocked(helper.peer, request.hash, hex)) {
                    return false;
                }
                DownloadPeerState& download = state->second.download;
                NoteLacksLocked(download, request.hash);
                NoteOverdueLocked(download, request.hash);
                NoteReleasedAskLocked(helper.peer, request.hash, helper.asked_at);
                if (download.in_flight > 0) --download.in_flight;
                return true;
            });
            // Only a block whose parent the chain holds keeps it back; its descendants wait on
            // it anyway. But a block asked ahead of its parent only of peers not vouched for
            // (sessions that connected, showed the chain and have served nothing) is asked of a
            // vouched peer that showed it once they are overdue: otherwise each such block is
            // taken over only when the chain reaches it, one round trip after another, and
            // sessions that came before the honest peers would hold the catch-up's start that long.
            const bool parent_indexed = ParentIndexedLocked(hex, IfUnstored::kParentMissing);
            if (!parent_indexed && !AskedOnlyUnvouched(context.peers, request)) continue;
            const auto vouched_shown = [&](uint64_t id) {
                const auto candidate = context.peers.find(id);
                return candidate != context.peers.end() && Vouched(candidate->second) &&
                       ShowedBlockLocked(id, request.hash, hex);
            };
            // The peer asked last is the one waited on: those before it were slow already.
            const uint64_t last = request.helpers.empty() ? request.peer : request.helpers.back().peer;
            const int64_t waited =
                now - (request.helpers.empty() ? request.requested_at : request.helpers.back().asked_at);
            const std::optional<uint64_t> helper =
                parent_indexed ? HelperForLocked(request, now) : HelperForLocked(request, now, vouched_shown);
            if (!helper) continue;
            SyncPeer& state = context.peers.at(*helper);
            if (!MayAskFurtherLocked(request, state.download.pace, now)) continue;
            request.helpers.push_back(BlockRequest::Helper{*helper, now, ShownForBlameLocked(*helper, hex)});
            ++state.download.in_flight;
            state.download.request_times.push_back(now);
            asks.push_back(BlockAsk{net::PeerManager::PeerInfo{*helper, state.inbound, state.address}, state.session,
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
                if (const auto state = context.peers.find(it->second.peer);
                    state != context.peers.end() && state->second.session) {
                    offers.emplace_back(
                        net::PeerManager::PeerInfo{it->second.peer, state->second.inbound, state->second.address},
                        state->second.session);
                }
            }
            ++it;
        }
    }
    return result;
}

BlockDownload::TimedOut BlockDownload::TimeOutRequestsLocked(int64_t now) {
    TimedOut result;
    std::vector<primitives::Hash256> requeued;
    uint64_t timed_out = 0;
    // A peer is charged one stall per pass, however many of its requests timed out in it: with
    // blocks asked for ahead of their parent it holds several, and one silence is one stall.
    std::unordered_set<uint64_t> charged;
    for (auto it = blocks_in_flight.begin(); it != blocks_in_flight.end();) {
        BlockRequest& request = it->second;
        if (now - request.requested_at <= kStallTimeoutNanos || StillReceivingLocked(request, now)) {
            ++it;
            continue;
        }
        ++timed_out;
        const auto state = context.peers.find(request.peer);
        if (state != context.peers.end()) NoteOverdueLocked(state->second.download, request.hash);
        if (!request.announced) {
            // Asked for a block it had not announced when it was asked, the peer may simply
            // not have it: no fault of its own, and it is not asked for that block again.
            if (state != context.peers.end()) {
                NoteLacksLocked(state->second.download, request.hash);
            }
        } else if (charged.insert(request.peer).second) {
            result.stalled.emplace_back(request.peer, request.hash);
            if (state != context.peers.end()) {
                ++state->second.download.stall_count;
                state->second.download.backoff_until = now + kBackoffNanos;
                state->second.download.last_stall = now;
                // At or past the limit: a count carried over from earlier sessions of its
                // address may already stand there. Charged once per pass, the peer is listed
                // once however many of its requests time out in it: one disconnect, one line.
                if (++state->second.download.announced_stalls >= kMaxAnnouncedStalls) {
                    result.dropped.push_back(request.peer);
                }
            }
        }
        // A copy it still sends is used while the block is wanted, and tells its answer time.
        NoteReleasedAskLocked(request.peer, request.hash, request.requested_at);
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
    stalls_detected.fetch_add(timed_out);
    // Requests are otherwise made only when something happens (a connection, headers, a
    // delivered block, a stall). A stalled peer in back-off refuses the offer made at its
    // stall, and nothing else might take the block, so every pass offers queued blocks.
    result.offer = !download_queue.empty() && blocks_in_flight.size() < kMaxBlocksInFlight;
    // A peer that stalled on a block it announced may merely be slow; one that does so
    // again and again while delivering nothing holds its branch hostage, and goes. The
    // count follows its address across sessions, so leaving and coming back clears nothing.
    for (const uint64_t id : result.dropped) {
        util::WriteLogLine("[sync] disconnecting peer " + std::to_string(id) + ": " +
                              std::to_string(kMaxAnnouncedStalls) +
                              " requests for blocks it announced went unanswered\n");
    }
    return result;
}

}  // namespace brivane::node
