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
// knows nothing about what its tasks compute: callers wait for their own tasks through a
// TaskGroup and carry results in the tasks themselves.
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
    // Tells the workers to stop once the queue is empty and joins them.
    void StopAndJoin() noexcept;

    // Guards queue_, idle_ and stopping_. The innermost lock of the program: no other lock is
    // taken while it is held, and tasks run without it.
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    // Workers waiting for a task. Submit wakes one only when there is one: a busy worker looks
    // at the queue again before it waits, so a task queued meanwhile is never missed.
    std::size_t idle_ = 0;
    bool stopping_ = false;
    // Declared last: started once every other member exists.
    std::vector<std::thread> threads_;
};

// The tasks one caller hands to a pool, and the wait for all of them to end. Tasks refer to
// the caller's data, so the group waits in its destructor too: nothing a task uses may go away
// before the group does. Run and Wait are for the one owning thread.
class TaskGroup {
public:
    // `pool` null or without threads: Run runs each task on the calling thread.
    explicit TaskGroup(WorkerPool* pool) noexcept;
    ~TaskGroup();

    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Starts `task`, which must not throw (see WorkerPool::Submit).
    void Run(std::function<void()> task);

    // Returns once every task given to Run has ended. Runs queued pool tasks (its own or other
    // groups') on the calling thread while there are any, instead of sleeping.
    void Wait() noexcept;

private:
    void TaskEnded() noexcept;

    WorkerPool* pool_;  // null when tasks run inline
    // Guards pending_. Taken after a task and by the waiting owner, never while the pool's
    // lock is held nor the other way round.
    std::mutex mutex_;
    std::condition_variable done_;
    std::size_t pending_ = 0;
};

// The process-wide pool for work spread over the CPUs (block validation's signature checks,
// snapshot digests): one worker per CPU the process may use (ProcessCpuCount: the machine's
// cores narrowed by the affinity mask and a cgroup CPU quota), none when that is one CPU, where
// every task runs on its caller. Started on first
// use, so a program that never needs it starts no thread; destroyed during static destruction
// after main returns, when its destructor lets queued tasks finish and joins the workers.
// Sharing it costs a thread start per job nothing: jobs of several callers queue on the same
// workers, and a caller waiting in TaskGroup::Wait helps with whatever is queued. Throws
// std::system_error when its threads cannot be started (a later call tries again).
WorkerPool& SharedWorkerPool();

// Calls fn(i) for every i below `count`, spread in contiguous chunks over the pool's workers
// and the calling thread, and returns once all calls have ended. An exception from fn ends its
// chunk; after all chunks ended, the one from the lowest chunk is rethrown. Pool null or
// without threads: a plain loop on the calling thread.
void ParallelFor(WorkerPool* pool, std::size_t count, const std::function<void(std::size_t)>& fn);

}  // namespace brivane::util

#endif  // BRIVANE_UTIL_WORKER_POOL_H
