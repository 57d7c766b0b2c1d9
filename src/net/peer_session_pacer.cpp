#include "net/peer_session_pacer.h"

namespace brivane::net {

namespace {

// The window the pacer's count belongs to is over at this time (the frame rule's own bound).
int64_t WindowOver(int64_t window_start) { return window_start + kFrameWindowNanos + 1; }

}  // namespace

int64_t SendPacer::NanosUntilRoom(int64_t now_nanos) const {
    if (count_ < kFramesPerWindow || now_nanos >= WindowOver(window_start_)) return 0;
    return WindowOver(window_start_) - now_nanos;
}

void SendPacer::Written(int64_t now_nanos) {
    if (count_ == 0 || now_nanos >= WindowOver(window_start_)) {
        window_start_ = now_nanos;
        count_ = 1;
        return;
    }
    ++count_;
}

}  // namespace brivane::net
