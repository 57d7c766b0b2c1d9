/*
 * Scores and bans live in two separate maps, and adding to a score bans nobody here: a ban starts
 * only through Ban. IsBanned is also the cleanup step, erasing a host from both maps once its ban
 * has run out, while Score and BanExpiry just read.
 */
#include "net/peer_manager_scores.h"

#include <algorithm>
#include <limits>

namespace brivane::net {

int32_t MisbehaviorScores::Add(const std::string& host, int32_t score) {
    int32_t& total = scores_[host];
    // Widened first, because 2147483647 + 1 in int32_t would overflow before the clamp could act.
    const int64_t sum = static_cast<int64_t>(total) + score;
    total = static_cast<int32_t>(std::clamp<int64_t>(sum, std::numeric_limits<int32_t>::min(),
                                                     std::numeric_limits<int32_t>::max()));
    return total;
}

void MisbehaviorScores::Ban(const std::string& host, int64_t now) {
    // Steady-clock values are far below the limit; the clamp only guards the arithmetic.
    const int64_t room = std::numeric_limits<int64_t>::max() - kBanDurationNanos;
    bans_[host] = (now > room ? std::numeric_limits<int64_t>::max() : now + kBanDurationNanos);
}

bool MisbehaviorScores::IsBanned(const std::string& host, int64_t now) {
    const auto ban = bans_.find(host);
    if (ban == bans_.end()) return false;
    if (now < ban->second) return true;
    bans_.erase(ban);
    scores_.erase(host);
    return false;
}

void MisbehaviorScores::Decay() {
    for (auto& [host, score] : scores_) {
        // A banned host keeps its score, even past expiry, until IsBanned erases both entries.
        // Decay stops at 0 and leaves negative scores alone.
        if (score > 0 && !bans_.contains(host)) --score;
    }
}

std::optional<int32_t> MisbehaviorScores::Score(const std::string& host) const {
    const auto it = scores_.find(host);
    if (it == scores_.end()) return std::nullopt;
    return it->second;
}

std::optional<int64_t> MisbehaviorScores::BanExpiry(const std::string& host) const {
    const auto it = bans_.find(host);
    if (it == bans_.end()) return std::nullopt;
    return it->second;
}

}  // namespace brivane::net
