#include "storage/parallel_chunks.h"

#include <algorithm>
#include <system_error>

#include "util/usable_cpus.h"

namespace brivane::storage {

std::size_t SnapshotWorkerCount() {
    constexpr std::size_t kMaxWorkers = 8;
    return std::clamp<std::size_t>(util::ProcessCpuCount(), 1, kMaxWorkers);
}

namespace {

// Pool threads that take ranges of one job beside the caller: as many as the pool has, within
// SnapshotWorkerCount.
std::size_t HelpersOf(const util::WorkerPool& pool) {
    return std::min(pool.ThreadCount(), SnapshotWorkerCount() - 1);
}

}  // namespace

ChunkWorkers::~ChunkWorkers() {
    // A job still running (its caller left by an exception before Wait) refers to the caller's
    // data, so it ends before anything else goes.
    if (group_) group_->Wait();
}

util::WorkerPool* ChunkWorkers::PoolFor(std::size_t count) {
    if (count < kMinParallelItems) return nullptr;
    try {
        util::WorkerPool& pool = util::SharedWorkerPool();
        return HelpersOf(pool) > 0 ? &pool : nullptr;
    } catch (const std::system_error&) {
        return nullptr;  // no threads to be had: the work runs on the calling thread
    }
}

void ChunkWorkers::RunRange(const Work& work, std::size_t range) noexcept {
    const std::size_t begin = std::min(count_, range * step_);
    const std::size_t end = std::min(count_, begin + step_);
    try {
        if (begin < end) work(begin, end);
    } catch (...) {
        failures_[range] = std::current_exception();
    }
}

void ChunkWorkers::Publish(util::WorkerPool* pool, std::size_t count, const Work& work, std::size_t first_range,
                           std::size_t ranges) {
    count_ = count;
    step_ = (count + ranges - 1) / ranges;
    failures_.assign(ranges, nullptr);
    group_ = std::make_unique<util::TaskGroup>(pool);
    for (std::size_t range = first_range; range < ranges; ++range)
        group_->Run([this, &work, range] { RunRange(work, range); });
}

void ChunkWorkers::RethrowFirstFailure() {
    std::vector<std::exception_ptr> failures;
    failures.swap(failures_);
    for (const std::exception_ptr& failure : failures)
        if (failure) std::rethrow_exception(failure);
}

void ChunkWorkers::Wait() {
    if (!group_) return;
    group_->Wait();
    group_.reset();
    RethrowFirstFailure();
}

util::WorkerPool* ChunkWorkers::PoolOrRunHere(std::size_t count, const Work& work) {
    if (count == 0) return nullptr;
    util::WorkerPool* const pool = PoolFor(count);
    if (pool == nullptr) work(0, count);
    return pool;
}

void ChunkWorkers::Start(std::size_t count, const Work& work) {
    if (util::WorkerPool* const pool = PoolOrRunHere(count, work)) Publish(pool, count, work, 0, HelpersOf(*pool));
}

void ChunkWorkers::Run(std::size_t count, const Work& work) {
    util::WorkerPool* const pool = PoolOrRunHere(count, work);
    if (pool == nullptr) return;
    // The calling thread takes range 0 itself; the pool's threads take one range each.
    Publish(pool, count, work, 1, HelpersOf(*pool) + 1);
    RunRange(work, 0);
    Wait();
}

}  // namespace brivane::storage
