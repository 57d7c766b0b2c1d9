#include "util/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

// The group's destructor waits for tasks that use the caller's data.
TEST(WorkerPoolTest, TaskGroupWaitsForItsTasksOnDestruction) {
    WorkerPool pool(3);
    std::vector<int> results(16, 0);
    {
        TaskGroup group(&pool);
        for (std::size_t i = 0; i < results.size(); ++i) {
            group.Run([&results, i] {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                results[i] = static_cast<int>(i) + 1;
            });
        }
    }
    for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], static_cast<int>(i) + 1);
}

// Every index once, inline or pooled; an exception surfaces only after every chunk ended, and
// it is the one of the lowest index that threw.
TEST(WorkerPoolTest, ParallelForCoversEveryIndexAndRethrowsTheLowestError) {
    WorkerPool none(0);
    WorkerPool three(3);
    for (WorkerPool* pool : {static_cast<WorkerPool*>(nullptr), &none, &three}) {
        for (std::size_t count : {0u, 1u, 7u, 1000u}) {
            std::vector<std::atomic<int>> calls(count);
            ParallelFor(pool, count, [&](std::size_t i) { calls[i].fetch_add(1); });
            for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(calls[i].load(), 1) << i << " of " << count;
        }

        std::atomic<int> running{0};
        std::atomic<int> after_return{0};
        std::atomic<bool> returned{false};
        try {
            ParallelFor(pool, 1000, [&](std::size_t i) {
                running.fetch_add(1);
                if (returned.load()) after_return.fetch_add(1);
                if (i == 100 || i == 900) throw std::runtime_error("at " + std::to_string(i));
            });
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            returned.store(true);
            EXPECT_STREQ(e.what(), "at 100");
        }
        EXPECT_EQ(after_return.load(), 0);
    }
}

}  // namespace
}  // namespace brivane::util
