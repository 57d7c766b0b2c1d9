#ifndef BRIVANE_STORAGE_PARALLEL_CHUNKS_H
#define BRIVANE_STORAGE_PARALLEL_CHUNKS_H

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "util/worker_pool.h"

// Spreads independent per-entry work (the digests of snapshot entries) over a few threads.
namespace brivane::storage {

// Below this many items the work runs on the calling thread alone: handing it out costs more
// than a small chain's snapshot takes to hash.
inline constexpr std::size_t kMinParallelItems = 4096;

// Threads that work on one large job, the caller included: the CPUs the process may use
// (util::ProcessCpuCount), at most 8, at least 1.
std::size_t SnapshotWorkerCount();

// The jobs of one snapshot write or load, run in ranges on the process's shared worker pool
// (util::SharedWorkerPool, which block validation uses too), so that rewriting the snapshots
// after every connected block starts and joins no thread of its own. A job too small to be
// worth handing out, or one on a machine without pool threads, runs on the calling thread.
// Declare it after the data its jobs use, so that it is destroyed (and a job still running
// ends) first. One caller at a time: Run is not reentrant and must not be called from two
// threads at once; separate objects may run jobs at the same time.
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
    using Work = std::function<void(std::size_t, std::size_t)>;

    // The pool for a job of `count` items; null when the job runs on the calling thread (small,
    // or no pool thread to be had).
    static util::WorkerPool* PoolFor(std::size_t count);
    // The pool a job is handed to; null once the whole job has run on the calling thread here
    // (or when there is nothing to do).
    static util::WorkerPool* PoolOrRunHere(std::size_t count, const Work& work);
    // Hands ranges [first_range, ranges) of a job split into `ranges` equal ranges to the pool.
    void Publish(util::WorkerPool* pool, std::size_t count, const Work& work, std::size_t first_range,
                 std::size_t ranges);
    // One range of the current job, its exception kept in its slot of failures_.
    void RunRange(const Work& work, std::size_t range) noexcept;
    // Rethrows the exception of the lowest range that failed, if any.
    void RethrowFirstFailure();

    std::size_t count_ = 0;
    std::size_t step_ = 0;
    // One slot per range, each written only by the task running that range and read by the
    // caller after the group's wait.
    std::vector<std::exception_ptr> failures_;
    // The job started by Start (or run by Run), until Wait. Declared last: destroyed first, and
    // its destructor waits for the job's tasks, before the slots those tasks write go away.
    std::unique_ptr<util::TaskGroup> group_;
};

}  // namespace brivane::storage

#endif  // BRIVANE_STORAGE_PARALLEL_CHUNKS_H
