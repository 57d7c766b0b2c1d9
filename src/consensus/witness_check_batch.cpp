/*
 * Runs each witness check as a task that records its outcome in its own slot; Wait then scans the
 * slots in Add order, so thread timing cannot change which failure is reported.
 */
#include "consensus/witness_check_batch.h"

namespace brivane::consensus {

util::WorkerPool& SignatureCheckPool() { return util::SharedWorkerPool(); }

void WitnessCheckBatch::Add(InputWitnessCheck&& check) {
    Slot& slot = slots_.emplace_back(std::move(check));
    group_.Run([this, &slot] { Run(slot); });
}

void WitnessCheckBatch::Run(Slot& slot) noexcept {
    try {
        slot.failed = !slot.check.Run(&slot.reason);
    } catch (...) {
        // Kept for Wait to rethrow on the owning thread, since nothing may leave this noexcept
        // function.
        slot.error = std::current_exception();
        slot.failed = true;
    }
    if (slot.failed) any_failed_.store(true, std::memory_order_relaxed);
}

std::optional<std::string> WitnessCheckBatch::Wait() {
    group_.Wait();
    for (Slot& slot : slots_) {
        if (!slot.failed) continue;
        if (slot.error) std::rethrow_exception(slot.error);
        return std::move(slot.reason);
    }
    return std::nullopt;
}

}  // namespace brivane::consensus
