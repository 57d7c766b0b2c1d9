#ifndef BRIVANE_STORAGE_PARALLEL_CHUNKS_H
#define BRIVANE_STORAGE_PARALLEL_CHUNKS_H

#include <cstddef>
#include <functional>

// Spreads independent per-entry work (the digests of snapshot entries) over a few threads.
namespace brivane::storage {

// Below this many items the work runs on the calling thread alone: starting threads costs more
// than a small chain's snapshot takes to hash.
inline constexpr std::size_t kMinParallelItems = 4096;

// Threads that ParallelChunks uses for a large job: the machine's cores, at most 8, at least 1.
std::size_t SnapshotWorkerCount();

// Calls `work(begin, end)` for consecutive, disjoint ranges that together cover [0, count),
// one range per thread, and returns once every call has returned; the calling thread takes the
// first range itself. The calls must touch disjoint data. An exception thrown by a call is
// rethrown here after every thread has been joined (the first one, when several throw).
void ParallelChunks(std::size_t count, const std::function<void(std::size_t, std::size_t)>& work);

}  // namespace brivane::storage

#endif  // BRIVANE_STORAGE_PARALLEL_CHUNKS_H
