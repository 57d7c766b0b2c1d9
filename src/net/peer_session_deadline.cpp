#include "net/peer_session_deadline.h"

#include <utility>

namespace brivane::net {

HandshakeDeadline::HandshakeDeadline(PeerSession& session, std::chrono::steady_clock::duration limit)
    : session_(session),
      watcher_([this, deadline = std::chrono::steady_clock::now() + limit](std::stop_token stop) {
          Watch(std::move(stop), deadline);
      }) {}

void HandshakeDeadline::Watch(std::stop_token stop, std::chrono::steady_clock::time_point deadline) {
    {
        std::unique_lock lock(mutex_);
        // Returns early only when a stop is requested; spurious wake-ups wait on.
        wake_.wait_until(lock, stop, deadline, [] { return false; });
    }
    if (stop.stop_requested()) return;
    expired_.store(true);
    session_.Close();
}

}  // namespace brivane::net
