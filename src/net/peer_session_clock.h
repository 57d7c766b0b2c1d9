#ifndef BRIVANE_NET_PEER_SESSION_CLOCK_H
#define BRIVANE_NET_PEER_SESSION_CLOCK_H

#include <chrono>
#include <cstdint>

namespace brivane::net {

// Steady-clock time in nanoseconds: the time base of session activity, bans, throttles and
// refusal-log windows.
inline int64_t SteadyClockNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace brivane::net

#endif  // BRIVANE_NET_PEER_SESSION_CLOCK_H
