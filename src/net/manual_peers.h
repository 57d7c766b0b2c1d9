#ifndef BRIVANE_NET_MANUAL_PEERS_H
#define BRIVANE_NET_MANUAL_PEERS_H

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brivane::net {

// The peers an operator named ("--connect-peer", "addnode"), each with the time it was last
// dialled, so that one that is not connected is dialled again, though never more than once per
// redial interval. Safe from any thread; its mutex is an innermost lock. Times are steady-clock
// nanoseconds.
class ManualPeers {
public:
    struct Target {
        std::string host;
        uint16_t port = 0;
    };

    explicit ManualPeers(std::chrono::nanoseconds redial_interval);

    // Adds host:port as last dialled at `now`; for a known target only the time is renewed.
    void Add(const std::string& host, uint16_t port, int64_t now);
    // The first target, in the order they were added, whose endpoint (FormatEndpoint of its host
    // and port) is not among `connected` and that was last dialled at least the redial interval
    // before `now`. Its attempt time becomes `now`, so the caller must dial it.
    std::optional<Target> TakeDue(const std::vector<std::string>& connected, int64_t now);

private:
    struct Entry {
        Target target;
        std::string endpoint;  // FormatEndpoint of the target: what its outbound session shows
        int64_t last_attempt = 0;
    };

    const int64_t interval_nanos_;
    mutable std::mutex mutex_;  // guards entries_
    std::vector<Entry> entries_;
};

}  // namespace brivane::net

#endif  // BRIVANE_NET_MANUAL_PEERS_H
