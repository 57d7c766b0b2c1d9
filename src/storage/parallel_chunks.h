#ifndef BRIVANE_STORAGE_PARALLEL_CHUNKS_H
#define BRIVANE_STORAGE_PARALLEL_CHUNKS_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// Spreads independent per-entry work (the digests of snapshot entries) over a few threads.
namespace brivane::storage {

// Below this many items the work runs on the calling thread alone: handing it out costs more
// than a small chain's snapshot takes to hash.
inline constexpr std::size_t kMinParallelItems = 4096;

// Threads that ChunkWorkers uses for a large job: the machine's cores, at most 8, at least 1.
std::size_t SnapshotWorkerCount();

// A few worker threads kept for the length of one snapshot write or load, so that its batches
// do not each pay for starting and stopping threads. The threads start with the first job large
// enough to need them (a small set never starts any) and are joined by the destructor. Declare
// it after the data its jobs use, so that it is destroyed first. One
// caller at a time: Run is not reentrant and must not be called from two threads at once.
class ChunkWorkers {
public:
    ChunkWorkers() = default;
    ~ChunkWorkers();
    ChunkWorkers(const ChunkWorkers&) = delete;
    ChunkWorkers& operator=(const ChunkWorkers&) = delete;

    // Calls `work(begin, end)` for consecutive, disjoint ranges that together cover [0, count),
    // at most one range per thread, and returns once every call has returned; the calling
    // thread takes the first range itself. The calls must touch disjoint data. An exception
    // thrown by a call is rethrown here after every range has finished (the first range's,
    // when several throw).
    void Run(std::size_t count, const std::function<void(std::size_t, std::size_t)>& work);

    // Run without the calling thread's share: the ranges go to the worker threads only and the
    // call returns at once, so that the caller can prepare the next job meanwhile. `work` must
    // outlive the job. Wait ends it (rethrowing as Run does); a small job or one without
    // threads runs to the end inside Start (and throws from there). Every Start is followed by
    // a Wait before the next Start or Run; the destructor also waits for a job still running.
    void Start(std::size_t count, const std::function<void(std::size_t, std::size_t)>& work);
    void Wait();

private:
    void StartThreads();
    void Loop(std::size_t slot);
    // Hands the job to the threads; the caller takes range 0 when `caller_takes_first`.
    void Publish(std::size_t count, const std::function<void(std::size_t, std::size_t)>& work,
                 bool caller_takes_first);
    // [begin, end) of range `range` of the current job.
    void RangeOf(std::size_t range, std::size_t* begin, std::size_t* end) const;

    // Guards everything below it. Lock order: innermost; no callback runs while it is held.
    std::mutex mutex_;
    std::condition_variable start_cv_;  // a new job or stop_
    std::condition_variable done_cv_;   // pending_ reached 0
    const std::function<void(std::size_t, std::size_t)>* work_ = nullptr;
    std::size_t count_ = 0;
    std::size_t step_ = 0;
    uint64_t generation_ = 0;  // bumped once per job handed to the threads
    std::size_t pending_ = 0;  // threads still working on the current job
    bool stop_ = false;
    std::size_t first_thread_range_ = 0;  // thread `slot` takes range slot - 1 + this
    // One slot per thread and one for the caller (slot 0), each written only by its thread and
    // read by the caller after pending_ reached 0.
    std::vector<std::exception_ptr> failures_;
    bool started_ = false;
    std::vector<std::thread> threads_;  // slots 1..size
};

}  // namespace brivane::storage

#endif  // BRIVANE_STORAGE_PARALLEL_CHUNKS_H
