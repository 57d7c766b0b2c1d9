#ifndef BRIVANE_NET_PEER_LISTENER_HANDSHAKES_H
#define BRIVANE_NET_PEER_LISTENER_HANDSHAKES_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "net/peer_manager_handoffs.h"
#include "net/peer_session.h"

namespace brivane::net {

// The inbound handshakes that run beside the accept thread, each on a thread of its own, so a
// peer that stays silent holds up only its own slot and never the accept thread or another
// host's handshake. At most `max_total` run at once and at most kMaxPerHost from one host; a
// slot is taken before the thread starts and freed when the task says its handshake is over
// (or, at the latest, when the task returns). Every thread is joined by CloseAndJoinAll (at the
// latest on destruction), so none outlives its owner.
class InboundHandshakes {
public:
    static constexpr std::size_t kMaxPerHost = 2;

    // The work of one handshake thread. It may call `end_handshake` once its handshake is over
    // (before slower work such as registering the peer), which frees its slot early; calling it
    // again does nothing.
    using Task = std::function<void(const std::function<void()>& end_handshake)>;

    explicit InboundHandshakes(std::size_t max_total) : max_total_(max_total) {}
    InboundHandshakes(const InboundHandshakes&) = delete;
    InboundHandshakes& operator=(const InboundHandshakes&) = delete;
    ~InboundHandshakes() { CloseAndJoinAll(); }

    // Takes a slot for `host` and runs `task` on a new thread; `session` is the one the task
    // handshakes on, kept so that CloseAndJoinAll can end it. False, with nothing run, when
    // every slot is taken, `host` already has kMaxPerHost, or no thread can be started.
    bool TryStart(const std::string& host, std::shared_ptr<PeerSession> session, Task task);

    // Closes the session of every handshake still running, so that its blocked step fails at
    // once, and joins every thread. Must not run on a handshake thread, nor beside TryStart.
    void CloseAndJoinAll();

    // Handshakes holding a slot.
    [[nodiscard]] std::size_t Running() const;

private:
    struct Slot {
        std::string host;
        std::shared_ptr<PeerSession> session;
    };

    // Frees the slot `token` when it is still taken.
    void Finish(uint64_t token);

    const std::size_t max_total_;
    // Guards per_host_, slots_ and next_token_. An innermost lock: no task, close or join runs
    // under it. Invariant: per_host_ counts the slots_ of each host and holds no zero counts.
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::size_t> per_host_;
    std::unordered_map<uint64_t, Slot> slots_;
    uint64_t next_token_ = 0;
    // Declared last: its destructor joins the threads before the members they use go.
    HandoffThreads threads_;
};

}  // namespace brivane::net

#endif  // BRIVANE_NET_PEER_LISTENER_HANDSHAKES_H
