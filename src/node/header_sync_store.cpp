// Header sync: the header store, its best header, and what leaves it.

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "node/block_download.h"
#include "node/header_sync.h"
#include "util/hex.h"

namespace brivane::node {

namespace {

std::string HexOf(const primitives::Hash256& hash) { return util::HexEncode(hash.span()); }

}  // namespace

void HeaderSync::EraseStoredHeaderLocked(std::unordered_map<std::string, HeaderEntry>::iterator it) {
    const uint64_t supplier = it->second.peer;
    best_ancestry.Erased(it->second.hash, it->second.height);
    header_store.erase(it);
    const auto count = headers_per_peer.find(supplier);
    if (count == headers_per_peer.end()) return;
    if (count->second <= 1) {
        headers_per_peer.erase(count);
    } else {
        --count->second;
    }
}

uint64_t HeaderSync::StoredCountOfLocked(uint64_t peer_id) const {
    const auto count = headers_per_peer.find(peer_id);
    return count != headers_per_peer.end() ? count->second : 0;
}

void HeaderSync::ReleaseHeldHeadersLocked(uint64_t peer_id) {
    bool released_best = false;
    for (auto it = header_store.begin(); it != header_store.end();) {
        const auto current = it++;
        if (current->second.peer != peer_id || context.chain.FindBlockIndex(current->first) == nullptr) continue;
        released_best = released_best || current->second.hash == best_header_hash;
        EraseStoredHeaderLocked(current);
    }
    if (released_best) RecomputeBestHeaderLocked();
}

void HeaderSync::RemoveStoredHeader(const primitives::Hash256& hash) {
    const auto it = header_store.find(HexOf(hash));
    if (it != header_store.end()) EraseStoredHeaderLocked(it);
}

void HeaderSync::ClearLocked() {
    header_store.clear();
    best_ancestry.Clear();
    headers_per_peer.clear();
    header_follow_up_peer.reset();
    full_batch_ends.clear();
}

void HeaderSync::ResetBestToTipLocked() {
    const std::optional<BlockIndexInfo> tip = context.chain.GetTipInfo();
    best_header_height = tip ? tip->height : 0;
    best_header_hash = tip ? tip->hash : primitives::Hash256{};
}

void HeaderSync::RecomputeBestHeaderLocked() {
    ResetBestToTipLocked();
    for (const auto& [hex, entry] : header_store) {
        if (entry.height > best_header_height) {
            best_header_height = entry.height;
            best_header_hash = entry.hash;
        }
    }
}

void HeaderSync::EraseHeaderBranchesLocked(std::vector<primitives::Hash256> roots) {
    if (roots.empty()) return;
    std::unordered_map<primitives::Hash256, std::vector<primitives::Hash256>, primitives::Hash256Hasher> children;
    for (const auto& [hex, entry] : header_store) children[entry.prev].push_back(entry.hash);
    while (!roots.empty()) {
        const primitives::Hash256 current = roots.back();
        roots.pop_back();
        RemoveStoredHeader(current);
        const auto it = children.find(current);
        if (it == children.end()) continue;
        roots.insert(roots.end(), it->second.begin(), it->second.end());
        children.erase(it);
    }
}

void HeaderSync::DropHeaderBranchLocked(const primitives::Hash256& hash) {
    EraseHeaderBranchesLocked({hash});
    RecomputeBestHeaderLocked();
    header_follow_up_peer.reset();
    full_batch_ends.clear();
}

bool HeaderSync::DropPeerHeadersLocked(uint64_t peer_id) {
    // header_follow_up_peer may stay: once the chain reaches the best header, the headers that
    // follow are asked of the peer that delivered the block instead (ContinueHeaderSync).
    //
    // Headers only this peer sent go with it, so a peer cannot keep filling the store by
    // reconnecting; a header another peer also sent stays, charged to that peer, because that
    // peer can serve its block.
    full_batch_ends.erase(peer_id);
    std::vector<primitives::Hash256> unbacked;
    for (auto& [hex, entry] : header_store) {
        std::erase(entry.backers, peer_id);
        std::erase(entry.announcers, peer_id);
        if (entry.peer != peer_id) continue;
        if (entry.backers.empty()) {
            unbacked.push_back(entry.hash);
            continue;
        }
        entry.peer = entry.backers.front();
        entry.backers.erase(entry.backers.begin());
        ++headers_per_peer[entry.peer];
    }
    const bool dropped = !unbacked.empty();
    // Their descendants could never be downloaded without them; a remaining peer that has the
    // branch sends it again whole.
    EraseHeaderBranchesLocked(std::move(unbacked));
    // What is left of the count are the entries passed on above.
    headers_per_peer.erase(peer_id);
    if (dropped) RecomputeBestHeaderLocked();
    return dropped;
}

const HeaderSync::HeaderEntry* HeaderSync::HeaderLocked(const std::string& key) const {
    const auto stored = header_store.find(key);
    return stored != header_store.end() ? &stored->second : nullptr;
}

void HeaderSync::FollowTipLocked(const BlockIndexInfo& tip) {
    if (tip.height < best_header_height) return;
    best_header_height = tip.height;
    best_header_hash = tip.hash;
}

bool HeaderSync::FollowUpPendingLocked(uint64_t peer_id) const {
    if (context.chain.GetHeight() >= best_header_height) return false;
    if (header_follow_up_peer == peer_id) return true;
    const auto end = full_batch_ends.find(peer_id);
    return end != full_batch_ends.end() && end->second == best_header_hash;
}

bool HeaderSync::AnnouncedByLocked(uint64_t peer_id, const std::string& key) const {
    const auto stored = header_store.find(key);
    if (stored == header_store.end()) return false;
    const HeaderEntry& entry = stored->second;
    return entry.peer == peer_id ||
           std::find(entry.backers.begin(), entry.backers.end(), peer_id) != entry.backers.end();
}

bool HeaderSync::ShowedLocked(uint64_t peer_id, const std::string& key) const {
    const auto stored = header_store.find(key);
    if (stored == header_store.end()) return false;
    const HeaderEntry& entry = stored->second;
    return entry.peer == peer_id ||
           std::find(entry.backers.begin(), entry.backers.end(), peer_id) != entry.backers.end() ||
           std::find(entry.announcers.begin(), entry.announcers.end(), peer_id) != entry.announcers.end();
}

bool HeaderSync::NoteAnnouncerLocked(uint64_t peer_id, const std::string& key) {
    if (!header_store.contains(key) || ShowedLocked(peer_id, key)) return false;
    std::vector<uint64_t>& announcers = header_store.at(key).announcers;
    // Not noted, not a showing: a showing acts once per peer and header (BlockDownload).
    if (announcers.size() >= kMaxAnnouncersPerHeader) return false;
    announcers.push_back(peer_id);
    // An announcement of a stored header is a showing like sending it: from now on a session
    // that delivers no block withholds what it showed (after a grace), so that announcing a
    // withheld branch keeps it no longer than sending its headers would.
    if (const auto state = context.peers.find(peer_id);
        state != context.peers.end() && state->second.header.first_shown_at == 0) {
        state->second.header.first_shown_at = context.clock.NowNanos();
    }
    return true;
}

bool HeaderSync::BestHeaderBuildsOnLocked(const primitives::Hash256& tip, uint64_t tip_height) const {
    return best_ancestry.BuildsOn(best_header_hash, best_header_height, tip, tip_height,
                                  [this](const primitives::Hash256& hash) -> const primitives::Hash256* {
                                      const auto stored = header_store.find(HexOf(hash));
                                      return stored != header_store.end() ? &stored->second.prev : nullptr;
                                  });
}

std::optional<uint32_t> HeaderSync::ExpectedHeightLocked(const std::string& key,
                                                         const primitives::Hash256& prev) const {
    if (const auto stored = header_store.find(key); stored != header_store.end()) {
        return static_cast<uint32_t>(stored->second.height);
    }
    if (const std::optional<BlockIndexInfo> parent = context.chain.FindBlockIndexInfo(HexOf(prev))) {
        return static_cast<uint32_t>(parent->height + 1);
    }
    return std::nullopt;
}

}  // namespace brivane::node
