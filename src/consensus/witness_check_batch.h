#ifndef BRIVANE_CONSENSUS_WITNESS_CHECK_BATCH_H
#define BRIVANE_CONSENSUS_WITNESS_CHECK_BATCH_H

#include <atomic>
#include <deque>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "consensus/tx_validation.h"
#include "util/worker_pool.h"

namespace brivane::consensus {

// The pool that block validation runs witness checks on: the process-wide util::SharedWorkerPool
// (one worker per core; none on a single-core machine, where checks run on the validating
// thread), which the snapshot files' digests share. Its lock is innermost (see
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
    explicit WitnessCheckBatch(util::WorkerPool* pool) noexcept : group_(pool) {}

    WitnessCheckBatch(const WitnessCheckBatch&) = delete;
    WitnessCheckBatch& operator=(const WitnessCheckBatch&) = delete;

    void Add(InputWitnessCheck&& check);

    // Whether a check has already failed (or thrown). Once one has, the block's outcome is
    // decided by Wait and the caller may stop adding checks and applying the block.
    [[nodiscard]] bool AnyFailed() const noexcept { return any_failed_.load(std::memory_order_relaxed); }

    // Waits until every added check has run. Returns the reason of the first check, in the
    // order of Add, that failed, or nothing when all passed. When that first failure was an
    // exception, rethrows it instead.
    std::optional<std::string> Wait();

private:
    struct Slot {
        explicit Slot(InputWitnessCheck&& c) : check(std::move(c)) {}

        InputWitnessCheck check;
        // Written by the thread that runs the check; read by the owner only after the group's
        // wait, which orders the two.
        bool failed = false;
        std::string reason;
        std::exception_ptr error;
    };

    void Run(Slot& slot) noexcept;

    // Elements never move once added (deque growth keeps them in place), so a worker may use
    // its slot while the owner adds more.
    std::deque<Slot> slots_;
    std::atomic<bool> any_failed_{false};
    // Declared last: destroyed first, and its destructor waits for every check still running,
    // before the slots those checks write go away.
    util::TaskGroup group_;
};

}  // namespace brivane::consensus

#endif  // BRIVANE_CONSENSUS_WITNESS_CHECK_BATCH_H
