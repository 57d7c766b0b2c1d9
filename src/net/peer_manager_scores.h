#ifndef BRIVANE_NET_PEER_MANAGER_SCORES_H
#define BRIVANE_NET_PEER_MANAGER_SCORES_H

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace brivane::net {

// Misbehaviour scores and bans per host (the host part of a peer address). Not thread-safe:
// the peer manager keeps it under its peers mutex. Times are steady-clock nanoseconds.
class MisbehaviorScores {
public:
    static constexpr int32_t kBanThreshold = 100;
    static constexpr int64_t kBanDurationNanos = 3600LL * 1'000'000'000LL;

    // Adds `score` (any sign) to the host's score, which starts at 0, and returns the new
    // total. Saturates at the int32 range instead of wrapping, so repeated reports can never
    // turn a high score negative.
    int32_t Add(const std::string& host, int32_t score);
    // Bans the host until `now` plus the ban duration (renewing any ban it had).
    void Ban(const std::string& host, int64_t now);
    // True while the host's ban lasts. A ban found expired is erased together with the host's
    // score, so the host starts again from 0.
    bool IsBanned(const std::string& host, int64_t now);
    // One decay step: every positive score of a host without a ban entry (expired or not)
    // goes down by 1.
    void Decay();

    [[nodiscard]] std::optional<int32_t> Score(const std::string& host) const;
    [[nodiscard]] std::optional<int64_t> BanExpiry(const std::string& host) const;

private:
    std::unordered_map<std::string, int32_t> scores_;
    std::unordered_map<std::string, int64_t> bans_;  // host -> expiry
};

}  // namespace brivane::net

#endif  // BRIVANE_NET_PEER_MANAGER_SCORES_H
