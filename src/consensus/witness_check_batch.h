#ifndef BRIVANE_CONSENSUS_WITNESS_CHECK_BATCH_H
#define BRIVANE_CONSENSUS_WITNESS_CHECK_BATCH_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "consensus/tx_validation.h"
#include "util/worker_pool.h"

namespace brivane::consensus {

// The process-wide pool that block validation runs witness checks on: one worker per core the
// machine reports (none on a single-core machine, where checks run on the validating thread).
// Created on first use; destroyed during static destruction after main returns, when its
// destructor lets queued checks finish and joins the workers. Its lock is innermost (see
// util::WorkerPool), below the chain state's lock that callers of block validation hold.
util::WorkerPool& SignatureCheckPool();

// The witness checks of one block, started as they are added, while the caller goes on with
// the block's other rules; the first failure in the order the checks were added is picked at
// the end. With a pool that has threads, checks run on its workers (and on the caller while it
// waits); without, each check runs inside Add, so both ways run the same checks in the same
// order and only the thread that runs them differs.
//
// The object must outlive its checks: the destructor waits for every check still running.
// Add, AnyFailed and Wait are for the one owning thread.
class WitnessCheckBatch {
public:
    // `pool` null or without threads: every check runs inside Add.
    explicit WitnessCheckBatch(util::WorkerPool* pool);
    ~WitnessCheckBatch();

    WitnessCheckBatch(const WitnessCheckBatch&) = delete;
    WitnessCheckBatch& operator=(const WitnessCheckBatch&) = delete;

    void Add(InputWitnessCheck&& check);

    // Whether a check has already failed (or thrown). Once one has, the block's outcome is
    // decided by Wait and the caller may stop adding checks and applying the block.
    [[nodiscard]] bool AnyFailed() const noexcept { return any_failed_.load(std::memory_order_relaxed); }

    // Waits until every added check has run. Returns the reason of the first check, in the
    // order of Add, that failed, or nothing when all passed. When that first failure was an
    // exception, rethrows it instead. Call once.
    std::optional<std::string> Wait();

private:
    struct Slot {
        Slot(InputWitnessCheck&& c, std::size_t i) : check(std::move(c)), index(i) {}

        InputWitnessCheck check;
        std::size_t index;  // position in the order of Add
        // Written by the thread that runs the check, read by the owner after Wait; the batch
        // mutex orders the two.
        bool passed = false;
        std::string reason;
        std::exception_ptr error;
    };

    void Run(Slot& slot) noexcept;
    void WaitForRunning() noexcept;

    util::WorkerPool* pool_;
    // Elements never move once added (deque growth keeps them in place), so a worker may use
    // its slot while the owner adds more.
    std::deque<Slot> slots_;
    std::atomic<bool> any_failed_{false};
    // Guards pending_ and first_failed_; taken by the workers after a check and by the owner
    // while waiting. Innermost lock apart from the pool's, which is never taken inside it.
    std::mutex mutex_;
    std::condition_variable done_;
    std::size_t pending_ = 0;
    std::optional<std::size_t> first_failed_;
};

}  // namespace brivane::consensus

#endif  // BRIVANE_CONSENSUS_WITNESS_CHECK_BATCH_H
