#ifndef BRIVANE_NET_PEER_MANAGER_HANDOFFS_H
#define BRIVANE_NET_PEER_MANAGER_HANDOFFS_H

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace brivane::net {

// Short-lived threads that carry out work which must not run on the thread that asked for it,
// such as disconnecting a peer on behalf of that peer's own receive thread (whose disconnect
// handler would otherwise join itself). Every thread is owned and joined here: finished ones
// when the next one starts, the rest by WaitAll, so none outlives its owner.
class HandoffThreads {
public:
    HandoffThreads() = default;
    HandoffThreads(const HandoffThreads&) = delete;
    HandoffThreads& operator=(const HandoffThreads&) = delete;
    // Waits for every hand-off still running.
    ~HandoffThreads();

    // Runs `task` on a new thread. False (task not run) when no thread can be started.
    bool Spawn(std::function<void()> task);
    // Joins every hand-off, including ones spawned while waiting. Must not be called from a
    // hand-off thread.
    void WaitAll();

private:
    struct Handoff {
        std::thread thread;
        // Set by the thread as its last action, so a later Spawn can join it without waiting.
        std::shared_ptr<std::atomic<bool>> done;
    };

    // Guards running_. An innermost lock: no join, task or other lock runs under it.
    std::mutex mutex_;
    std::list<Handoff> running_;
};

}  // namespace brivane::net

#endif  // BRIVANE_NET_PEER_MANAGER_HANDOFFS_H
