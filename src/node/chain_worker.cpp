// The chain worker's thread: sleeps until woken, then runs the pass.

#include "node/chain_worker.h"

#include <utility>

namespace brivane::node {

void ChainWorker::Start(Pass pass) {
    Stop();
    {
        std::lock_guard lock(wake_mutex);
        // Work handed over before the start is picked up by the first pass.
        woken = true;
    }
    thread = std::jthread([this, pass = std::move(pass)](std::stop_token stop) { Run(stop, pass); });
}

void ChainWorker::Wake() {
    {
        std::lock_guard lock(wake_mutex);
        woken = true;
    }
    wake_cv.notify_one();
}

void ChainWorker::Stop() {
    if (!thread.joinable()) return;
    thread.request_stop();
    thread.join();
}

void ChainWorker::Run(const std::stop_token& stop, const Pass& pass) {
    while (true) {
        {
            std::unique_lock lock(wake_mutex);
            if (!wake_cv.wait(lock, stop, [this] { return woken; }) || stop.stop_requested()) return;
            // Cleared before the pass looks for work: a hand-over after that look wakes it again.
            woken = false;
        }
        pass(stop);
    }
}

}  // namespace brivane::node
