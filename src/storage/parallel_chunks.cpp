#include "storage/parallel_chunks.h"

#include <algorithm>
#include <system_error>

namespace brivane::storage {

std::size_t SnapshotWorkerCount() {
    constexpr std::size_t kMaxWorkers = 8;
    const std::size_t cores = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(cores, 1, kMaxWorkers);
}

ChunkWorkers::~ChunkWorkers() {
    {
        // A job still running (its caller left by an exception before Wait) refers to the
        // caller's data, so it ends before the threads are told to stop.
        std::unique_lock lock(mutex_);
        done_cv_.wait(lock, [this] { return pending_ == 0; });
        stop_ = true;
    }
    start_cv_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

void ChunkWorkers::StartThreads() {
    started_ = true;
    const std::size_t helpers = SnapshotWorkerCount() - 1;
    threads_.reserve(helpers);
    for (std::size_t slot = 1; slot <= helpers; ++slot) {
        try {
            threads_.emplace_back(&ChunkWorkers::Loop, this, slot);
        } catch (const std::system_error&) {
            break;  // no more threads to be had: the ones started share the work
        }
    }
}

void ChunkWorkers::RangeOf(std::size_t range, std::size_t* begin, std::size_t* end) const {
    *begin = std::min(count_, range * step_);
    *end = std::min(count_, *begin + step_);
}

void ChunkWorkers::Loop(std::size_t slot) {
    uint64_t seen = 0;
    for (;;) {
        std::size_t begin = 0;
        std::size_t end = 0;
        const std::function<void(std::size_t, std::size_t)>* work = nullptr;
        {
            std::unique_lock lock(mutex_);
            start_cv_.wait(lock, [&] { return stop_ || generation_ != seen; });
            if (stop_) return;
            seen = generation_;
            work = work_;
            RangeOf(slot - 1 + first_thread_range_, &begin, &end);
        }
        try {
            if (begin < end) (*work)(begin, end);
        } catch (...) {
            failures_[slot] = std::current_exception();
        }
        std::lock_guard lock(mutex_);
        if (--pending_ == 0) done_cv_.notify_one();
    }
}

void ChunkWorkers::Publish(std::size_t count, const std::function<void(std::size_t, std::size_t)>& work,
                           bool caller_takes_first) {
    const std::size_t ranges = threads_.size() + (caller_takes_first ? 1 : 0);
    {
        std::lock_guard lock(mutex_);
        work_ = &work;
        count_ = count;
        step_ = (count + ranges - 1) / ranges;
        first_thread_range_ = caller_takes_first ? 1 : 0;
        failures_.assign(threads_.size() + 1, nullptr);
        pending_ = threads_.size();
        ++generation_;
    }
    start_cv_.notify_all();
}

void ChunkWorkers::Wait() {
    std::unique_lock lock(mutex_);
    done_cv_.wait(lock, [this] { return pending_ == 0; });
    work_ = nullptr;
    std::vector<std::exception_ptr> failures;
    failures.swap(failures_);
    lock.unlock();
    for (const std::exception_ptr& failure : failures)
        if (failure) std::rethrow_exception(failure);
}

void ChunkWorkers::Start(std::size_t count, const std::function<void(std::size_t, std::size_t)>& work) {
    if (count == 0) return;
    if (count >= kMinParallelItems && !started_) StartThreads();
    if (count < kMinParallelItems || threads_.empty()) {
        work(0, count);
        return;
    }
    Publish(count, work, /*caller_takes_first=*/false);
}

void ChunkWorkers::Run(std::size_t count, const std::function<void(std::size_t, std::size_t)>& work) {
    if (count == 0) return;
    if (count >= kMinParallelItems && !started_) StartThreads();
    if (count < kMinParallelItems || threads_.empty()) {
        work(0, count);
        return;
    }
    Publish(count, work, /*caller_takes_first=*/true);
    std::size_t begin = 0;
    std::size_t end = 0;
    RangeOf(0, &begin, &end);  // count_ and step_ change only in Publish, on this thread
    try {
        work(begin, end);
    } catch (...) {
        std::lock_guard lock(mutex_);
        failures_[0] = std::current_exception();
    }
    Wait();
}

}  // namespace brivane::storage
