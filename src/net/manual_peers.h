#ifndef BRIVANE_NET_MANUAL_PEERS_H
#define BRIVANE_NET_MANUAL_PEERS_H

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace brivane::net {

// The peers an operator named ("--connect-peer", "addnode") and when each is to be dialled
// again. A target is due a short first delay after it was named or lost; every failed dial
// doubles its delay, up to the longest one. An operator who lets a target go
// ("disconnectnode") ends its redial until it is named again. Safe from any thread; its mutex
// is an innermost lock (the peer manager may hold its own while it calls in). Times are
// steady-clock nanoseconds; targets are keyed by their endpoint (FormatEndpoint of host and
// port, what an outbound session to them shows).
class ManualPeers {
public:
    struct Target {
        std::string host;
        uint16_t port = 0;
        std::string endpoint;
    };

    // A first delay beyond the longest one is cut to it.
    ManualPeers(std::chrono::nanoseconds first_delay, std::chrono::nanoseconds longest_delay);

    // Names host:port (again): it is dialled again from the first delay after `now` on, with a
    // fresh back-off, and a target that was let go is kept again. The caller has just dialled it.
    void Add(const std::string& host, uint16_t port, int64_t now);
    // The operator let the target go: it is not dialled again until Add names it. False for an
    // endpoint that names no target.
    bool Release(const std::string& endpoint);
    // A session to the target ended at `now`: its next dial comes the first delay later.
    void NoteLost(const std::string& endpoint, int64_t now);
    // The outcome of a dial of a due target made at `now`: a success resets the back-off, a
    // failure doubles the delay before the next dial (up to the longest delay).
    void NoteDialled(const std::string& endpoint, bool connected, int64_t now);
    // The kept targets whose next dial is due at `now`, in the order they were first added.
    [[nodiscard]] std::vector<Target> Due(int64_t now) const;
    // Whether `endpoint` is a kept target.
    [[nodiscard]] bool Contains(const std::string& endpoint) const;
    // Endpoints of every kept target, in the order they were first added.
    [[nodiscard]] std::vector<std::string> Endpoints() const;

private:
    struct Entry {
        Target target;
        bool kept = true;       // false once the operator let it go
        int64_t next_dial = 0;  // due from this time on
        int64_t delay = 0;      // the wait after the next failed dial
    };

    Entry* FindLocked(const std::string& endpoint);

    const int64_t first_delay_;
    const int64_t longest_delay_;
    mutable std::mutex mutex_;  // guards entries_
    std::vector<Entry> entries_;
};

}  // namespace brivane::net

#endif  // BRIVANE_NET_MANUAL_PEERS_H
