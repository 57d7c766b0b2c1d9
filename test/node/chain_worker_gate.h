#ifndef BRIVANE_TEST_NODE_CHAIN_WORKER_GATE_H
#define BRIVANE_TEST_NODE_CHAIN_WORKER_GATE_H

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "node/block_sync_test_util.h"

namespace brivane::node::sync_test {

// Holds the chain worker inside its step hook until released. The hold gives up after the
// ordering limit only so that a failed test cannot hang the node's Stop for ever: that limit
// orders, it checks no time. A test that needs the worker to be held at some point asks
// Holding() there, which tells a worker still held from one let go by the limit.
class ChainWorkerGate {
public:
    void Hold() {
        std::unique_lock lock(mutex_);
        entered_ = true;
        holding_ = true;
        cv_.notify_all();
        cv_.wait_for(lock, kOrderingLimit, [this] { return released_; });
        holding_ = false;
    }
    bool WaitEntered(std::chrono::milliseconds limit = kOrderingLimit) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [this] { return entered_; });
    }
    // Whether a thread is inside Hold now.
    bool Holding() {
        std::lock_guard lock(mutex_);
        return holding_;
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
    bool holding_ = false;
    bool released_ = false;
};

}  // namespace brivane::node::sync_test

#endif  // BRIVANE_TEST_NODE_CHAIN_WORKER_GATE_H
