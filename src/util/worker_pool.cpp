/*
 * Runs queued tasks on a fixed set of threads, with task groups and a chunked index loop built on
 * top. Work passes from ParallelFor through TaskGroup::Run to the pool's queue, where workers and
 * threads waiting on a group take the oldest task first. The pool's mutex guards the queue, the
 * idle count and the stop flag, while each group guards its pending count with its own. Without
 * pool threads, tasks run at once in the caller.
 */
#include "util/worker_pool.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "util/usable_cpus.h"

namespace brivane::util {

WorkerPool::WorkerPool(std::size_t threads) {
    threads_.reserve(threads);
    try {
        for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { WorkerLoop(); });
    } catch (...) {
        // A thread that could not be started: stop and join the ones that were.
        StopAndJoin();
        throw;
    }
}

WorkerPool::~WorkerPool() { StopAndJoin(); }

void WorkerPool::StopAndJoin() noexcept {
    {
        // Set under the mutex so that no worker misses the flag between testing its wait condition
        // and falling asleep.
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
}

void WorkerPool::Submit(std::function<void()> task) {
    if (threads_.empty()) {
        task();
        return;
    }
    bool any_idle = false;
    {
        const std::lock_guard lock(mutex_);
        queue_.push_back(std::move(task));
        // A worker not counted idle tests the queue again before it sleeps, so it needs no
        // wake-up.
        any_idle = idle_ > 0;
    }
    if (any_idle) wake_.notify_one();
}

bool WorkerPool::RunOneQueued() {
    std::function<void()> task;
    {
        const std::lock_guard lock(mutex_);
        if (queue_.empty()) return false;
        task = std::move(queue_.front());
        queue_.pop_front();
    }
    // Run with the mutex released, so the task may itself submit work.
    task();
    return true;
}

void WorkerPool::WorkerLoop() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            // Stopping only ends the loop once the queue is empty, so no queued task is lost.
            ++idle_;
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            --idle_;
            if (queue_.empty()) return;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        task();
    }
}

TaskGroup::TaskGroup(WorkerPool* pool) noexcept
    : pool_(pool != nullptr && pool->ThreadCount() > 0 ? pool : nullptr) {}

TaskGroup::~TaskGroup() { Wait(); }

void TaskGroup::Run(std::function<void()> task) {
    if (pool_ == nullptr) {
        task();
        return;
    }
    {
        // Counted before queuing, because a worker may finish the task before Submit returns.
        const std::lock_guard lock(mutex_);
        ++pending_;
    }
    try {
        pool_->Submit([this, task = std::move(task)] {
            task();
            TaskEnded();
        });
    } catch (...) {
        TaskEnded();  // never queued
        throw;
    }
}

void TaskGroup::TaskEnded() noexcept {
    const std::lock_guard lock(mutex_);
    // Notified under the lock: once the owner sees nothing pending it may destroy the group,
    // condition variable included.
    if (--pending_ == 0) done_.notify_all();
}

void TaskGroup::Wait() noexcept {
    if (pool_ == nullptr) return;
    for (;;) {
        {
            const std::lock_guard lock(mutex_);
            if (pending_ == 0) return;
        }
        // Helping with the queue keeps nested waits from stalling a pool whose threads are all
        // waiting; the task taken may belong to another group.
        if (!pool_->RunOneQueued()) break;
    }
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return pending_ == 0; });
}

WorkerPool& SharedWorkerPool() {
    static WorkerPool pool([] {
        const std::size_t cpus = ProcessCpuCount();
        return cpus > 1 ? cpus : std::size_t{0};
    }());
    return pool;
}

void ParallelFor(WorkerPool* pool, std::size_t count, const std::function<void(std::size_t)>& fn) {
    const std::size_t threads = pool != nullptr ? pool->ThreadCount() : 0;
    if (threads == 0 || count < 2) {
        for (std::size_t i = 0; i < count; ++i) fn(i);
        return;
    }
    // A few chunks per thread evens out chunks of unequal cost without a task per index.
    const std::size_t chunks = std::min(count, 4 * (threads + 1));
    // One slot per chunk, so tasks store errors without a lock.
    std::vector<std::exception_ptr> errors(chunks);
    {
        TaskGroup group(pool);
        for (std::size_t c = 0; c < chunks; ++c) {
            group.Run([&, c] {
                try {
                    // Neighbouring chunks share a bound, so no index is skipped or repeated: 10
                    // indices in 8 chunks start at 0, 1, 2, 3, 5, 6, 7 and 8.
                    for (std::size_t i = count * c / chunks; i < count * (c + 1) / chunks; ++i) fn(i);
                } catch (...) {
                    errors[c] = std::current_exception();
                }
            });
        }
    }
    // The group's destructor has waited for the chunks by now. The error of the lowest failing
    // chunk is rethrown and later ones are dropped.
    for (const auto& error : errors) {
        if (error) std::rethrow_exception(error);
    }
}

}  // namespace brivane::util
