#include "net/peer_session_pacer.h"

#include <algorithm>

namespace brivane::net {

namespace {

// The window the pacer's count belongs to is over at this time (the frame rule's own bound).
int64_t WindowOver(int64_t window_start) { return window_start + kFrameWindowNanos + 1; }

}  // namespace

int64_t SendPacer::NanosUntilRoom(int64_t now_nanos) const {
    if (count_ < kFramesPerWindow || now_nanos >= WindowOver(window_start_)) return 0;
    return WindowOver(window_start_) - now_nanos;
}

void SendPacer::Written(std::size_t bytes, int64_t began_nanos, int64_t ended_nanos) {
    // A write that took long moved its bytes at the link's pace. It began by filling what may
    // wait on the way at once, and returned with as much still waiting, which drains at that
    // pace. A write no larger than twice that tells the pace too coarsely; what waits ahead of
    // it then drains in no more time than the write itself took (a small frame that waited for
    // room tells the pace of the bytes before it).
    const auto took = static_cast<double>(std::max<int64_t>(0, ended_nanos - began_nanos));
    const auto ahead = static_cast<double>(bytes_ahead_);
    const int64_t drain = bytes > 2 * bytes_ahead_
                              ? static_cast<int64_t>(took * ahead / (static_cast<double>(bytes) - ahead))
                              : static_cast<int64_t>(took);
    arrives_by_ = std::max(arrives_by_, ended_nanos + drain);
    if (count_ == 0 || arrives_by_ >= WindowOver(window_start_)) {
        window_start_ = arrives_by_;
        count_ = 1;
        return;
    }
    ++count_;
}

}  // namespace brivane::net
