// Header sync: making room in a full header store for a batch that can lead the chain, at
// the expense of stored headers that cannot.

#include <algorithm>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "consensus/uint256.h"
#include "node/header_sync.h"
#include "util/hex.h"
#include "util/log_line.h"

namespace brivane::node {

namespace {

using consensus::UInt256;

std::string HexOf(const primitives::Hash256& hash) { return util::HexEncode(hash.span()); }

// A branch this many blocks (at the tip's difficulty) of work behind the most-work stored header
// is given up when room is needed: it would take more than a whole batch of headers beyond what
// any peer has shown us to overtake the best, and its peer can send it again once it has.
constexpr unsigned kBehindBestShift = 11;  // 2,048 blocks

// A peer that loses no more headers than this is not scored: two blocks found at once leave
// an honest peer with a stale header or two now and then.
constexpr uint64_t kUnscoredEvictions = 16;

}  // namespace

bool HeaderSync::MakeHeaderRoomLocked(const net::PeerManager::PeerInfo& peer, const std::vector<HeaderEntry>& batch,
                                      uint64_t fresh, std::vector<std::pair<uint64_t, int32_t>>* scores) {
    if (header_store.size() + fresh <= kMaxStoredHeaders) return true;
    const std::optional<BlockIndexInfo> tip = context.chain.GetTipInfo();
    const UInt256 tip_work = tip ? tip->chain_work : UInt256();
    const UInt256 margin = tip ? ChainState::WorkFromBits(tip->header.bits) << kBehindBestShift : UInt256();

    // Stored headers, parents before children (a parent is one height lower).
    std::vector<const HeaderEntry*> by_height;
    by_height.reserve(header_store.size());
    for (const auto& [hex, entry] : header_store) by_height.push_back(&entry);
    std::sort(by_height.begin(), by_height.end(),
              [](const HeaderEntry* a, const HeaderEntry* b) { return a->height < b->height; });
    // The most work any stored header reaches through each one: children before parents.
    std::unordered_map<primitives::Hash256, UInt256, primitives::Hash256Hasher> reach;
    reach.reserve(by_height.size());
    for (const HeaderEntry* entry : by_height) reach.emplace(entry->hash, entry->chain_work);
    for (auto it = by_height.rbegin(); it != by_height.rend(); ++it) {
        const auto parent = reach.find((*it)->prev);
        if (parent != reach.end()) parent->second = std::max(parent->second, reach.at((*it)->hash));
    }
    const UInt256 batch_work = batch.empty() ? UInt256() : batch.back().chain_work;
    // The stored headers the batch builds on reach as far as the batch does.
    for (auto up = batch.empty() ? reach.end() : reach.find(batch.front().prev); up != reach.end();
         up = reach.find(header_store.at(HexOf(up->first)).prev)) {
        up->second = std::max(up->second, batch_work);
    }
    UInt256 best = batch_work;
    for (const auto& [hash, reached] : reach) best = std::max(best, reached);
    const auto cannot_lead = [&](const UInt256& reached) {
        return reached <= tip_work || (best > margin && reached < best - margin);
    };

    const auto refuse = [&](const std::string& why) {
        util::WriteLogLine("[sync] header store full (stored=" + std::to_string(header_store.size()) +
                              "), holding back " + std::to_string(fresh) + " headers from peer " +
                              std::to_string(peer.id) + ": " + why + "\n");
        return false;
    };
    // Only a batch that could lead the chain takes room from others; otherwise peers sending
    // stale branches would merely take turns pushing each other out.
    if (cannot_lead(batch_work)) return refuse("they cannot become the best chain");

    std::vector<primitives::Hash256> doomed;
    for (const auto& [hash, reached] : reach) {
        if (cannot_lead(reached)) doomed.push_back(hash);
    }
    if (header_store.size() - doomed.size() + fresh > kMaxStoredHeaders) {
        return refuse("the stored headers can all still become the best chain");
    }
    std::map<uint64_t, uint64_t> lost;
    for (const primitives::Hash256& hash : doomed) {
        const auto it = header_store.find(HexOf(hash));
        ++lost[it->second.peer];
        EraseStoredHeaderLocked(it);
    }
    RecomputeBestHeaderLocked();
    std::string detail;
    for (const auto& [loser, count] : lost) {
        detail += " peer " + std::to_string(loser) + ": " + std::to_string(count) + ";";
        if (count > kUnscoredEvictions) scores->emplace_back(loser, kEvictedHeadersScore);
    }
    detail.pop_back();
    util::WriteLogLine("[sync] header store full, evicted " + std::to_string(doomed.size()) +
                          " headers that cannot become the best chain for peer " + std::to_string(peer.id) +
                          " (" + detail.substr(1) + ")\n");
    return true;
}

}  // namespace brivane::node
