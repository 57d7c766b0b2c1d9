#ifndef BRIVANE_WALLET_KEY_BATCH_H
#define BRIVANE_WALLET_KEY_BATCH_H

#include <cstddef>
#include <exception>
#include <functional>
#include <vector>

namespace brivane::wallet {

// Threads one batch runs on at most: key generation is CPU-bound, and a node shares its CPUs
// with its own network and validation threads.
inline constexpr std::size_t kMaxBatchThreads = 8;
// A key generation is a fraction of a millisecond: a thread pays off only for this many of them.
inline constexpr std::size_t kJobsPerBatchThread = 64;

// Runs job(i) once for every i below `count`, on the calling thread and on up to
// min(std::thread::hardware_concurrency(), kMaxBatchThreads) - 1 worker threads (one per
// kJobsPerBatchThread jobs), all joined before it returns. Jobs are handed out one at a time,
// so a worker slowed by other load takes fewer. A job that throws stops no other: its exception
// is returned in its slot (null for a job that returned), for the caller to rethrow where it
// stands in its order. A worker that cannot be started leaves its share to the others.
//
// The jobs run at the same time: job(i) may write only what is its own (slot i of the caller's
// results) and read only what no one writes during the batch.
std::vector<std::exception_ptr> RunKeyBatch(std::size_t count, const std::function<void(std::size_t)>& job);

}  // namespace brivane::wallet

#endif  // BRIVANE_WALLET_KEY_BATCH_H
