#ifndef BRIVANE_NET_PEER_SESSION_PACER_H
#define BRIVANE_NET_PEER_SESSION_PACER_H

#include <cstddef>
#include <cstdint>

#include "net/frame.h"

namespace brivane::net {

// Paces the frames a session writes so that the peer, which counts frames under the same
// one-second window rule as our own send window, never counts more than that rule allows.
//
// Our send window counts a frame when its write begins; the peer counts it once it has arrived
// whole. The two part for a large frame to a slow reader: it begins in one of our windows and
// arrives windows later, and the small frames written behind its tail wait on the way and then
// arrive together, in one of the peer's windows, however far apart they were written. So the
// pacer counts each frame at the time it is expected to arrive: when its write ended, or, after a
// write that held the writer (a slow link), once the bytes that may still wait ahead of it have
// drained at the pace that write showed. And it lets only half a window's worth arrive per window,
// so that frames of two of its windows arriving together (an estimate short by up to a window)
// still pass the peer's count. What it holds back waits in the send queue.
//
// Not thread-safe: the session's senders, serialised, own it.
class SendPacer {
public:
    static constexpr uint64_t kFramesPerWindow = kMaxFramesPerWindow / 2;

    // `bytes_ahead`: what may still wait on the way to the peer when a write returns (in the
    // kernel and in flight).
    explicit SendPacer(std::size_t bytes_ahead) : bytes_ahead_(bytes_ahead) {}

    // Nanoseconds from `now_nanos` until another frame may be written (0: now).
    [[nodiscard]] int64_t NanosUntilRoom(int64_t now_nanos) const;
    // Counts a frame of `bytes` whose write began at `began_nanos` and ended at `ended_nanos`.
    void Written(std::size_t bytes, int64_t began_nanos, int64_t ended_nanos);

private:
    std::size_t bytes_ahead_;
    // count_ frames are expected to arrive in the window that opens at window_start_ (which may
    // lie ahead, behind a slow write's tail); 0 before any.
    uint64_t count_ = 0;
    int64_t window_start_ = 0;
    // The latest expected arrival: frames arrive in order, so none before it.
    int64_t arrives_by_ = 0;
};

}  // namespace brivane::net

#endif  // BRIVANE_NET_PEER_SESSION_PACER_H
