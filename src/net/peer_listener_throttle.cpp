/*
 * Counts inbound connections by host, then by group, in fixed windows, and folds repeated refusals
 * into occasional log lines. Callers pass in the time; only Admit and Refuse change state.
 */
#include "net/peer_listener_throttle.h"

namespace brivane::net {

namespace {

bool WindowOpen(int64_t window_start, int64_t now) {
    // A start of 0 marks an entry operator[] has just created, so Admit opens its window with a
    // count of 1.
    return window_start != 0 && now - window_start <= kInboundWindowNanos;
}

void ForgetAllWhenFull(std::unordered_map<std::string, InboundThrottle::Entry>& map) {
    if (map.size() > InboundThrottle::kMaxKeys) map.clear();
}

}  // namespace

bool InboundThrottle::Admit(const std::string& host, const std::string& group, int64_t now) {
    // Must precede taking the reference, which clearing would leave dangling. With 4097 keys held,
    // even a known host starts again at 1.
    ForgetAllWhenFull(hosts_);
    Entry& by_host = hosts_[host];
    if (!WindowOpen(by_host.window_start, now)) {
        by_host = Entry{now, 1};
    } else if (by_host.count >= kMaxPerHost) {
        // The window start stays put, so repeated attempts do not prolong the refusal.
        return false;
    } else {
        ++by_host.count;
    }

    ForgetAllWhenFull(groups_);
    Entry& by_group = groups_[group];
    if (!WindowOpen(by_group.window_start, now)) {
        by_group = Entry{now, 1};
    } else if (by_group.count >= kMaxPerGroup) {
        return false;
    } else {
        ++by_group.count;
    }
    return true;
}

std::optional<InboundThrottle::Entry> InboundThrottle::HostEntry(const std::string& host) const {
    const auto it = hosts_.find(host);
    if (it == hosts_.end()) return std::nullopt;
    return it->second;
}

std::optional<InboundThrottle::Entry> InboundThrottle::GroupEntry(const std::string& group) const {
    const auto it = groups_.find(group);
    if (it == groups_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> RefusalLog::Refuse(const std::string& message, int64_t now) {
    ++drops_;
    if (window_start_.has_value() && now - *window_start_ <= kInboundWindowNanos) return std::nullopt;
    window_start_ = now;
    std::string line = message;
    // Three silent refusals followed by one after the window ends give 4 drops.
    if (drops_ > 1) line += " (" + std::to_string(drops_) + " drops in last 10s)";
    line += '\n';
    drops_ = 0;
    return line;
}

}  // namespace brivane::net
