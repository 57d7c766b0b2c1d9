#include "net/peer_manager_handoffs.h"

#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "util/log_line.h"

namespace brivane::net {

HandoffThreads::~HandoffThreads() { WaitAll(); }

bool HandoffThreads::Spawn(std::function<void()> task) {
    std::list<Handoff> finished;
    bool started = false;
    {
        std::lock_guard lock(mutex_);
        for (auto it = running_.begin(); it != running_.end();) {
            auto next = std::next(it);
            if (it->done->load()) finished.splice(finished.end(), running_, it);
            it = next;
        }
        // Started under the lock so that WaitAll can never miss a thread that exists but is not
        // listed yet.
        auto done = std::make_shared<std::atomic<bool>>(false);
        try {
            std::thread thread([task = std::move(task), done] {
                // Nothing may escape a thread body; a failed task is reported and the thread
                // still counts as finished.
                try {
                    task();
                } catch (const std::exception& e) {
                    util::WriteLogLine(std::string("[net] warn: peer hand-off failed: ") + e.what() + "\n");
                } catch (...) {
                    util::WriteLogLine("[net] warn: peer hand-off failed\n");
                }
                done->store(true);
            });
            running_.push_back(Handoff{std::move(thread), std::move(done)});
            started = true;
        } catch (const std::system_error&) {
            started = false;
        }
    }
    for (Handoff& handoff : finished) handoff.thread.join();
    return started;
}

void HandoffThreads::WaitAll() {
    for (;;) {
        std::list<Handoff> batch;
        {
            std::lock_guard lock(mutex_);
            batch.swap(running_);
        }
        if (batch.empty()) return;
        for (Handoff& handoff : batch) handoff.thread.join();
    }
}

}  // namespace brivane::net
