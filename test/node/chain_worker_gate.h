#ifndef BRIVANE_TEST_NODE_CHAIN_WORKER_GATE_H
#define BRIVANE_TEST_NODE_CHAIN_WORKER_GATE_H

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace brivane::node::sync_test {

// Holds the chain worker inside its step hook until released (or for 10 s at most, so that a
// failed test cannot hang the node's Stop).
class ChainWorkerGate {
public:
    void Hold() {
        std::unique_lock lock(mutex_);
        entered_ = true;
        cv_.notify_all();
        cv_.wait_for(lock, std::chrono::seconds(10), [this] { return released_; });
    }
    bool WaitEntered(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [this] { return entered_; });
    }
    void Release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool entered_ = false;
    bool released_ = false;
};

}  // namespace brivane::node::sync_test

#endif  // BRIVANE_TEST_NODE_CHAIN_WORKER_GATE_H
