#include "storage/parallel_chunks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <stdexcept>
#include <vector>

namespace brivane::storage {

namespace {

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

}  // namespace
}  // namespace brivane::storage
