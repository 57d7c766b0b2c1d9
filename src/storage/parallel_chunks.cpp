#include "storage/parallel_chunks.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace brivane::storage {

std::size_t SnapshotWorkerCount() {
    constexpr std::size_t kMaxWorkers = 8;
    const std::size_t cores = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(cores, 1, kMaxWorkers);
}

void ParallelChunks(std::size_t count, const std::function<void(std::size_t, std::size_t)>& work) {
    if (count == 0) return;
    const std::size_t threads = count < kMinParallelItems ? 1 : std::min(SnapshotWorkerCount(), count);
    if (threads == 1) {
        work(0, count);
        return;
    }
    const std::size_t step = (count + threads - 1) / threads;
    // One slot per range, written only by the thread that runs that range.
    std::vector<std::exception_ptr> failures(threads);
    const auto run = [&work, &failures, step, count](std::size_t slot) {
        const std::size_t begin = std::min(count, slot * step);
        const std::size_t end = std::min(count, begin + step);
        try {
            if (begin < end) work(begin, end);
        } catch (...) {
            failures[slot] = std::current_exception();
        }
    };
    {
        // jthreads join when this scope ends.
        std::vector<std::jthread> helpers;
        helpers.reserve(threads - 1);
        for (std::size_t slot = 1; slot < threads; ++slot) {
            try {
                helpers.emplace_back(run, slot);
            } catch (const std::system_error&) {
                run(slot);  // no thread to be had: this range runs here instead
            }
        }
        run(0);
    }
    for (const std::exception_ptr& failure : failures)
        if (failure) std::rethrow_exception(failure);
}

}  // namespace brivane::storage
