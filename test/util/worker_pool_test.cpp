#include "util/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace brivane::util {
namespace {

TEST(WorkerPoolTest, PoolWithoutThreadsRunsEachTaskOnTheCaller) {
    WorkerPool pool(0);
    EXPECT_EQ(pool.ThreadCount(), 0u);
    std::thread::id ran_on;
    pool.Submit([&] { ran_on = std::this_thread::get_id(); });
    EXPECT_EQ(ran_on, std::this_thread::get_id());  // already ran when Submit returned
    EXPECT_FALSE(pool.RunOneQueued());
}

// Tasks still queued when the pool is destroyed all run before the destructor returns.
TEST(WorkerPoolTest, RunsEveryTaskAndDrainsTheQueueOnDestruction) {
    constexpr int kTasks = 2000;
    std::atomic<int> done{0};
    std::atomic<int> off_caller{0};
    const std::thread::id caller = std::this_thread::get_id();
    {
        WorkerPool pool(4);
        EXPECT_EQ(pool.ThreadCount(), 4u);
        for (int i = 0; i < kTasks; ++i) {
            pool.Submit([&] {
                if (std::this_thread::get_id() != caller) off_caller.fetch_add(1);
                done.fetch_add(1);
            });
        }
    }
    EXPECT_EQ(done.load(), kTasks);
    EXPECT_EQ(off_caller.load(), kTasks);
}

// With every worker held up, a waiting caller can take the next queued task itself.
TEST(WorkerPoolTest, RunOneQueuedLetsTheCallerTakeTheOldestTask) {
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    int blocked = 0;
    WorkerPool pool(2);
    for (int i = 0; i < 2; ++i) {
        pool.Submit([&] {
            std::unique_lock lock(mutex);
            ++blocked;
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
        });
    }
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return blocked == 2; }));
    }
    int order = 0;
    int first = 0;
    int second = 0;
    pool.Submit([&] { first = ++order; });
    pool.Submit([&] { second = ++order; });
    EXPECT_TRUE(pool.RunOneQueued());
    EXPECT_EQ(first, 1);  // the oldest, on this thread
    EXPECT_EQ(second, 0);
    EXPECT_TRUE(pool.RunOneQueued());
    EXPECT_EQ(second, 2);
    EXPECT_FALSE(pool.RunOneQueued());
    {
        const std::lock_guard lock(mutex);
        release = true;
    }
    cv.notify_all();
}

}  // namespace
}  // namespace brivane::util
