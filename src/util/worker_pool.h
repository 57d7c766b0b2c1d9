#ifndef BRIVANE_UTIL_WORKER_POOL_H
#define BRIVANE_UTIL_WORKER_POOL_H

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace brivane::util {

// A fixed set of threads that run queued tasks, started at construction and joined at
// destruction. Tasks start in the order they were queued; they finish in any order. The pool
// knows nothing about what its tasks compute: a caller that needs results or a completion
// signal carries them in the task itself (see consensus::WitnessCheckBatch).
//
// A pool of 0 threads has no threads at all: Submit runs the task on the calling thread before
// it returns, so code written against a pool also runs strictly serially.
class WorkerPool {
public:
    explicit WorkerPool(std::size_t threads);
    // Lets the workers finish every task still queued, then joins them. A task must therefore
    // never wait for something that only the pool's owner would do after the destructor began.
    ~WorkerPool();

    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    [[nodiscard]] std::size_t ThreadCount() const noexcept { return threads_.size(); }

    // Queues `task`, or runs it at once when the pool has no threads. A task must not throw:
    // it runs on a thread with nothing to hand an exception to, so one that escapes ends the
    // process (std::terminate).
    void Submit(std::function<void()> task);

    // Takes the oldest queued task, if any, and runs it on the calling thread; false when the
    // queue was empty. A thread waiting for its own tasks calls it to help instead of idling.
    bool RunOneQueued();

private:
    void WorkerLoop();

    // Guards queue_ and stopping_. The innermost lock of the program: no other lock is taken
    // while it is held, and tasks run without it.
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    // Declared last: started once every other member exists.
    std::vector<std::thread> threads_;
};

}  // namespace brivane::util

#endif  // BRIVANE_UTIL_WORKER_POOL_H
