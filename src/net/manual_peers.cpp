#include "net/manual_peers.h"

#include <algorithm>

#include "net/peer_session.h"

namespace brivane::net {

ManualPeers::ManualPeers(std::chrono::nanoseconds redial_interval) : interval_nanos_(redial_interval.count()) {}

void ManualPeers::Add(const std::string& host, uint16_t port, int64_t now) {
    std::string endpoint = FormatEndpoint(host, port);
    std::lock_guard lock(mutex_);
    const auto known = std::find_if(entries_.begin(), entries_.end(),
                                    [&](const Entry& entry) { return entry.endpoint == endpoint; });
    if (known != entries_.end()) {
        known->last_attempt = now;
        return;
    }
    entries_.push_back(Entry{Target{host, port}, std::move(endpoint), now});
}

std::optional<ManualPeers::Target> ManualPeers::TakeDue(const std::vector<std::string>& connected, int64_t now) {
    std::lock_guard lock(mutex_);
    for (Entry& entry : entries_) {
        if (now - entry.last_attempt < interval_nanos_) continue;
        if (std::find(connected.begin(), connected.end(), entry.endpoint) != connected.end()) continue;
        entry.last_attempt = now;
        return entry.target;
    }
    return std::nullopt;
}

}  // namespace brivane::net
