#ifndef BRIVANE_NET_PEER_SESSION_PACER_H
#define BRIVANE_NET_PEER_SESSION_PACER_H

#include <cstdint>

#include "net/frame.h"

namespace brivane::net {

// Paces the frames a session writes so that the peer, which counts frames under the same
// one-second window rule as our own send window, never counts more than that rule allows.
//
// Our send window counts a frame when its write begins; the peer counts it once it has arrived
// whole. The two differ for a large frame to a slow reader (it begins in one of our windows and
// arrives in a later one of the peer's) and whenever frames written apart wait in a queue on the
// way and then arrive together (small frames written behind the tail of such a frame). So the
// pacer counts a frame when its write has ended, the nearest the sender gets to the peer's view,
// and lets only half a window's worth end per window: the frames of two of its windows can then
// arrive together and still pass the peer's count. What it holds back waits in the send queue.
//
// Not thread-safe: the session's senders, serialised, own it.
class SendPacer {
public:
    static constexpr uint64_t kFramesPerWindow = kMaxFramesPerWindow / 2;

    // Nanoseconds from `now_nanos` until another frame may be written (0: now).
    [[nodiscard]] int64_t NanosUntilRoom(int64_t now_nanos) const;
    // Counts a frame whose write ended at `now_nanos`; the first one after a window is over
    // opens the next.
    void Written(int64_t now_nanos);

private:
    // count_ frames ended in the window opened at window_start_; 0 before any.
    uint64_t count_ = 0;
    int64_t window_start_ = 0;
};

}  // namespace brivane::net

#endif  // BRIVANE_NET_PEER_SESSION_PACER_H
