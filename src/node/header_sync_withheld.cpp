// Header sync: header branches whose blocks nobody serves. A peer may show headers with more work
// than the tip and never deliver their blocks; such a branch is forgotten once every peer that
// sent it withholds, so that it neither fills the header store nor ties up the peers that serve
// the chain.

#include <algorithm>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "node/block_download.h"
#include "node/header_sync.h"
#include "util/hex.h"
#include "util/log_line.h"

namespace brivane::node {

std::unordered_set<uint64_t> HeaderSync::WithholdingPeersLocked(int64_t now) const {
    std::unordered_set<uint64_t> withholding;
    const auto silent_since_connect = [this](uint64_t id) {
        const auto state = context.peers.find(id);
        return state != context.peers.end() && !BlockDownload::DeliveredLocked(state->second);
    };
    // A block asked for long ago, of whichever peer: the peers that sent its header and have
    // delivered nothing in this session had every chance to be asked for it.
    for (const std::string& hex : block_download.LongAskedLocked(now)) {
        const auto stored = header_store.find(hex);
        if (stored == header_store.end()) continue;
        if (silent_since_connect(stored->second.peer)) withholding.insert(stored->second.peer);
        for (const uint64_t backer : stored->second.backers) {
            if (silent_since_connect(backer)) withholding.insert(backer);
        }
    }
    // A session that has delivered nothing withholds what it showed once its grace is over, but
    // not while it is in back-off: it cannot be asked then, so it has had no chance to serve.
    for (const auto& [id, state] : context.peers) {
        if (BlockDownload::SilentSinceStall(state) ||
            (!BlockDownload::DeliveredLocked(state) && !BlockDownload::InBackoff(state, now) &&
             state.header.first_shown_at != 0 &&
             now - state.header.first_shown_at > BlockDownload::kMinSlowAnswerNanos)) {
            withholding.insert(id);
        }
    }
    return withholding;
}

bool HeaderSync::ForgetWithheldHeadersLocked(int64_t now) {
    const std::unordered_set<uint64_t> withholding = WithholdingPeersLocked(now);
    if (withholding.empty()) return false;
    std::vector<primitives::Hash256> roots;
    std::map<uint64_t, uint64_t> lost;
    // A connected peer that is not withholding: what it sent or announced is served. A session
    // that has delivered nothing is withholding once its grace since its first showing (by
    // headers or by INV) is over, so it keeps nothing for longer than that, however often it
    // shows a branch again.
    const auto serving = [&](uint64_t id) { return !withholding.contains(id) && context.peers.contains(id); };
    // A header is served when a serving peer sent it, backs it or announced its block by INV
    // (then it was never asked for the header), and so is every stored header below it: a peer
    // that has a block has its ancestors, and forgetting one of them would take the served
    // header with it. Each header is walked once.
    std::unordered_set<std::string> served;
    for (const auto& [hex, entry] : header_store) {
        if (!serving(entry.peer) && std::none_of(entry.backers.begin(), entry.backers.end(), serving) &&
            std::none_of(entry.announcers.begin(), entry.announcers.end(), serving)) {
            continue;
        }
        auto it = header_store.find(hex);
        while (it != header_store.end() && served.insert(it->first).second) {
            it = header_store.find(util::HexEncode(it->second.prev.span()));
        }
    }
    // Nobody has had the chance to serve a header just sent: its block is asked for no longer
    // than the lowest answer deadline, or not asked for yet and the header is new. Its sender
    // withholds it only after that, so an honest peer that was beaten to every block of its
    // session does not lose the tip header it alone sent. (It still goes with a forgotten
    // ancestor, whose block it could not be served without.)
    const std::vector<std::string> long_asked_keys = block_download.LongAskedLocked(now);
    const std::unordered_set<std::string> long_asked(long_asked_keys.begin(), long_asked_keys.end());
    const auto just_sent = [&](const std::string& hex, const HeaderEntry& entry) {
        if (block_download.IsInFlightLocked(hex)) return !long_asked.contains(hex);
        return now - entry.stored_at <= kFreshHeaderNanos;
    };
    for (const auto& [hex, entry] : header_store) {
        if (!withholding.contains(entry.peer) || served.contains(hex) || just_sent(hex, entry)) continue;
        roots.push_back(entry.hash);
        ++lost[entry.peer];
    }
    const std::size_t before = header_store.size();
    EraseHeaderBranchesLocked(std::move(roots));
    block_download.ReleaseUnstoredLocked(withholding, now);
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
