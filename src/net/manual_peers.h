#ifndef BRIVANE_NET_MANUAL_PEERS_H
#define BRIVANE_NET_MANUAL_PEERS_H

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brivane::net {

// The peers an operator named ("--connect-peer", "addnode") and when each is to be dialled
// again. A target is due a short first delay after it was named or lost; every failed dial
// doubles its delay, up to the longest one. A session that ends before it lasted
// kLastingSession and without delivering anything counts as a failed dial: only a session worth
// having starts the back-off again, so a peer that hangs up after each handshake is not dialled
// every few seconds. An operator who lets a target go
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

    // A session to a target that lasted this long is worth having, whatever it delivered.
    static constexpr std::chrono::seconds kLastingSession{60};

    // How a lost session went: when it was registered and whether the peer delivered a block,
    // header or transaction over it.
    struct EndedSession {
        int64_t started_at = 0;
        bool delivered = false;
    };

    // A first delay beyond the longest one is cut to it.
    ManualPeers(std::chrono::nanoseconds first_delay, std::chrono::nanoseconds longest_delay);

    // Names host:port (again): it is dialled again from the first delay after `now` on, with a
    // fresh back-off, and a target that was let go is kept again. The caller has just dialled it.
    void Add(const std::string& host, uint16_t port, int64_t now);
    // The operator let the target go: it is not dialled again until Add names it. False for an
    // endpoint that names no target.
    bool Release(const std::string& endpoint);
    // A session to the target ended at `now`. After a session that lasted or delivered, the
    // next dial comes the first delay later; after a short empty one, the delay doubles as for a
    // failed dial. The second short session in a row (and no later one until a session lasts
    // again) returns a line to log.
    std::optional<std::string> NoteLost(const std::string& endpoint, int64_t now, EndedSession session);
    // The outcome of a dial of a due target made at `now`: a failure doubles the delay before the
    // next dial (up to the longest delay); a success leaves the back-off to the session's end.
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
        int short_sessions = 0;   // short empty sessions since the last one worth having
    };

    // Doubles the entry's delay (up to the longest) and schedules the next dial after it.
    void BackOffLocked(Entry& entry, int64_t now) const;

    Entry* FindLocked(const std::string& endpoint);

    const int64_t first_delay_;
    const int64_t longest_delay_;
    mutable std::mutex mutex_;  // guards entries_
    std::vector<Entry> entries_;
};

}  // namespace brivane::net

#endif  // BRIVANE_NET_MANUAL_PEERS_H
