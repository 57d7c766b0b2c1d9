#ifndef BRIVANE_NET_CLOCK_H
#define BRIVANE_NET_CLOCK_H

#include <cstdint>

#include "net/peer_session_clock.h"

namespace brivane::net {

// The time base of the node's peer and sync rules: session activity, idle cuts and pings, bans
// and admission throttles, block and header request deadlines, stall and slow-answer passes,
// transaction relay windows and reject expiry. One object feeds all of them, so the stamps a
// session records and the `now` the sync code compares them with always share one base.
//
// What waits in the kernel or on a condition variable for real time (socket deadlines, the send
// queue's pacing, watchdog and flush, the handshake deadline, the frame windows of a connection
// and the byte stamps it keeps) reads SteadyClockNanos directly: a clock a test holds still would
// only make those waits endless.
//
// Implementations are safe to read from any thread at any moment.
class Clock {
public:
    Clock() = default;
    Clock(const Clock&) = delete;
    Clock& operator=(const Clock&) = delete;
    Clock(Clock&&) = delete;
    Clock& operator=(Clock&&) = delete;
    virtual ~Clock() = default;

    // Nanoseconds on this clock; never goes back.
    [[nodiscard]] virtual int64_t NowNanos() const = 0;
};

// The steady clock: the node's clock. Stateless, so the one shared instance is immutable.
class SteadyClock final : public Clock {
public:
    [[nodiscard]] int64_t NowNanos() const override { return SteadyClockNanos(); }
    static const SteadyClock& Instance() {
        static const SteadyClock clock;
        return clock;
    }
};

}  // namespace brivane::net

#endif  // BRIVANE_NET_CLOCK_H
