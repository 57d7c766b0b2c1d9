#ifndef BRIVANE_NET_PEER_SESSION_DEADLINE_H
#define BRIVANE_NET_PEER_SESSION_DEADLINE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "net/peer_session.h"

namespace brivane::net {

// Limit of one whole handshake (version exchange and transport handshake). Each blocking step
// is already bounded by kHandshakeIoTimeoutMs, but a peer that trickles a byte at a time makes
// progress within every step; this bound ends such a peer after a few steps' worth of time.
inline constexpr std::chrono::milliseconds kHandshakeDeadline{3 * kHandshakeIoTimeoutMs};

// Closes a session whose handshake is still running when the deadline passes, which makes the
// blocked step fail at once. Scope-bound: construct it right before PerformHandshake and let
// it go right after; destruction stops and joins the watchdog thread, so the session only has
// to outlive this object.
class HandshakeDeadline {
public:
    HandshakeDeadline(PeerSession& session, std::chrono::steady_clock::duration limit);
    HandshakeDeadline(const HandshakeDeadline&) = delete;
    HandshakeDeadline& operator=(const HandshakeDeadline&) = delete;
    ~HandshakeDeadline() = default;

    // True once the deadline passed and the session was closed.
    [[nodiscard]] bool Expired() const { return expired_.load(); }

private:
    void Watch(std::stop_token stop, std::chrono::steady_clock::time_point deadline);

    PeerSession& session_;
    std::atomic<bool> expired_{false};
    // Only for the timed wait; nothing else is guarded by it.
    std::mutex mutex_;
    std::condition_variable_any wake_;
    // Declared last: destroyed (stopped and joined) before the members it uses.
    std::jthread watcher_;
};

}  // namespace brivane::net

#endif  // BRIVANE_NET_PEER_SESSION_DEADLINE_H
