#include "storage/parallel_chunks.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/worker_pool.h"

namespace brivane::storage {

namespace {

using namespace std::chrono_literals;

// Every index is handed out exactly once, in ranges of consecutive indices, on both sides of the
// threshold below which the calling thread does everything, by one set of workers that serves
// job after job.
TEST(ChunkWorkers, CoversEveryIndexExactlyOnceJobAfterJob) {
    ChunkWorkers workers;
    for (const std::size_t count : {std::size_t{0}, std::size_t{1}, kMinParallelItems - 1, kMinParallelItems,
                                    kMinParallelItems + 1, std::size_t{100'003}, kMinParallelItems}) {
        SCOPED_TRACE(count);
        std::vector<std::atomic<int>> visits(count);
        std::atomic<std::size_t> calls{0};
        workers.Run(count, [&](std::size_t begin, std::size_t end) {
            ASSERT_LT(begin, end);
            ASSERT_LE(end, count);
            ++calls;
            for (std::size_t i = begin; i < end; ++i) ++visits[i];
        });
        for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(visits[i].load(), 1) << i;
        EXPECT_LE(calls.load(), count < kMinParallelItems ? std::size_t{1} : SnapshotWorkerCount());
    }
}

// A range that throws does not stop the others from finishing; its exception reaches the caller
// once every range is done, and the workers take the next job as usual.
TEST(ChunkWorkers, RethrowsAfterEveryRangeHasFinishedAndGoesOn) {
    ChunkWorkers workers;
    const std::size_t count = 10 * kMinParallelItems;
    std::atomic<std::size_t> done{0};
    EXPECT_THROW(workers.Run(count,
                             [&](std::size_t begin, std::size_t end) {
                                 if (end == count) throw std::runtime_error("last range fails");
                                 done += end - begin;
                             }),
                 std::runtime_error);
    if (SnapshotWorkerCount() > 1) {
        EXPECT_GT(done.load(), 0u);
        EXPECT_LT(done.load(), count);
    }
    done = 0;
    workers.Run(count, [&](std::size_t begin, std::size_t end) { done += end - begin; });
    EXPECT_EQ(done.load(), count);
}

// Start hands a job to the threads and returns, so the caller can work meanwhile; Wait ends the
// job and passes on its exception. Jobs too small for the threads run inside Start.
TEST(ChunkWorkers, StartAndWaitOverlapTheCallersOwnWork) {
    ChunkWorkers workers;
    for (const std::size_t count : {std::size_t{10}, 3 * kMinParallelItems, 3 * kMinParallelItems}) {
        SCOPED_TRACE(count);
        std::vector<std::atomic<int>> visits(count);
        const std::function<void(std::size_t, std::size_t)> work = [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) ++visits[i];
        };
        workers.Start(count, work);
        std::size_t own = 0;
        for (std::size_t i = 0; i < 1000; ++i) own += i;  // the caller's work meanwhile
        workers.Wait();
        EXPECT_EQ(own, 499'500u);
        for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(visits[i].load(), 1) << i;
    }
    const std::function<void(std::size_t, std::size_t)> failing = [](std::size_t, std::size_t) {
        throw std::runtime_error("fails");
    };
    EXPECT_THROW(
        {
            workers.Start(3 * kMinParallelItems, failing);  // throws here only without threads
            workers.Wait();
        },
        std::runtime_error);
    EXPECT_THROW(workers.Start(1, failing), std::runtime_error);
    workers.Wait();
}

// The kernel ids of this process's threads that exist now.
std::set<long> ThreadIds() {
    std::set<long> ids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ids.insert(std::stol(entry.path().filename().string()));
    return ids;
}

// The snapshot files are rewritten after every connected block: their jobs run on the threads
// of the process's shared pool, and neither one job after another nor a new set of workers per
// write starts a thread.
TEST(ChunkWorkers, JobsRunOnTheSharedPoolAndStartNoThread) {
    util::SharedWorkerPool();  // the process's pool exists before any snapshot is written
    const std::set<long> before = ThreadIds();
    std::mutex mutex;
    std::condition_variable joined;
    std::set<long> ran_on;
    const bool spreads = SnapshotWorkerCount() > 1;
    // The jobs are tiny: on a busy machine one thread could run them all before another is
    // scheduled. While only one thread has run jobs, a job waits (boundedly) for a second one,
    // so a pool that spreads its jobs shows it, and one that does not fails at the bound.
    const std::function<void(std::size_t, std::size_t)> work = [&](std::size_t, std::size_t) {
        const long self = ::syscall(SYS_gettid);
        std::unique_lock lock(mutex);
        ran_on.insert(self);
        joined.notify_all();
        if (spreads) joined.wait_for(lock, 2s, [&] { return ran_on.size() > 1; });
    };
    for (int write = 0; write < 3; ++write) {
        ChunkWorkers workers;  // one per snapshot write, as the writers hold them
        workers.Run(3 * kMinParallelItems, work);
        workers.Start(3 * kMinParallelItems, work);
        workers.Wait();
    }
    std::size_t started = 0;  // threads that did not exist before the writes
    for (const long id : ran_on) started += before.contains(id) ? 0U : 1U;
    EXPECT_EQ(started, 0U) << "of " << ran_on.size() << " threads that ran jobs";
    EXPECT_EQ(ThreadIds(), before);
    if (spreads) {
        EXPECT_GT(ran_on.size(), 1U) << "the jobs were spread";
    }
}

}  // namespace
}  // namespace brivane::storage
