#ifndef BRIVANE_NET_PEER_SESSION_CLOCK_H
#define BRIVANE_NET_PEER_SESSION_CLOCK_H

#include <chrono>
#include <cstdint>

namespace brivane::net {

// Steady-clock time in nanoseconds: the time of what waits for real writes and reads (the send
// queue's pacing, watchdog and flush, a session's send pacer and the byte stamps it compares).
// The peer and sync rules read a net::Clock (net/clock.h) instead.
inline int64_t SteadyClockNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace brivane::net

#endif  // BRIVANE_NET_PEER_SESSION_CLOCK_H
