// A batch of independent jobs (key generations) spread over a few threads.
#include "wallet/key_batch.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

namespace brivane::wallet {

std::vector<std::exception_ptr> RunKeyBatch(std::size_t count, const std::function<void(std::size_t)>& job) {
    std::vector<std::exception_ptr> failures(count);
    if (count == 0) return failures;
    const std::size_t threads = std::clamp<std::size_t>(
        std::min<std::size_t>(std::thread::hardware_concurrency(), kMaxBatchThreads), 1,
        count / kJobsPerBatchThread + 1);
    // Each index is taken by exactly one thread; the join orders every slot's write before the
    // caller reads it.
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed); i < count;
             i = next.fetch_add(1, std::memory_order_relaxed)) {
            try {
                job(i);
            } catch (...) {
                failures[i] = std::current_exception();
            }
        }
    };
    std::vector<std::jthread> workers;
    try {
        workers.reserve(threads - 1);
        for (std::size_t w = 1; w < threads; ++w) workers.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer threads: the ones running, and this one, take every job.
    }
    work();
    for (std::jthread& worker : workers) worker.join();
    return failures;
}

}  // namespace brivane::wallet
