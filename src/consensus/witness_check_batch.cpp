#include "consensus/witness_check_batch.h"

#include <thread>

namespace brivane::consensus {

util::WorkerPool& SignatureCheckPool() {
    static util::WorkerPool pool([] {
        const unsigned cores = std::thread::hardware_concurrency();  // 0 when unknown
        return cores > 1 ? std::size_t{cores} : std::size_t{0};
    }());
    return pool;
}

WitnessCheckBatch::WitnessCheckBatch(util::WorkerPool* pool) : pool_(pool) {}

WitnessCheckBatch::~WitnessCheckBatch() { WaitForRunning(); }

void WitnessCheckBatch::Add(InputWitnessCheck&& check) {
    Slot& slot = slots_.emplace_back(std::move(check), slots_.size());
    {
        const std::lock_guard lock(mutex_);
        ++pending_;
    }
    if (pool_ == nullptr) {
        Run(slot);
        return;
    }
    try {
        pool_->Submit([this, &slot] { Run(slot); });
    } catch (...) {
        // Not queued (the queue could not grow): the check will never run.
        const std::lock_guard lock(mutex_);
        --pending_;
        throw;
    }
}

void WitnessCheckBatch::Run(Slot& slot) noexcept {
    bool failed = false;
    try {
        slot.passed = slot.check.Run(&slot.reason);
        failed = !slot.passed;
    } catch (...) {
        slot.error = std::current_exception();
        failed = true;
    }
    if (failed) any_failed_.store(true, std::memory_order_relaxed);
    const std::lock_guard lock(mutex_);
    if (failed && (!first_failed_ || slot.index < *first_failed_)) first_failed_ = slot.index;
    // Notified under the lock: as soon as the owner sees no check pending it may destroy this
    // object, condition variable included.
    if (--pending_ == 0) done_.notify_all();
}

void WitnessCheckBatch::WaitForRunning() noexcept {
    // Help with queued work instead of sleeping while there is any: tasks are self-contained,
    // so running another batch's check here is as good as running one of ours.
    if (pool_ != nullptr) {
        for (;;) {
            {
                const std::lock_guard lock(mutex_);
                if (pending_ == 0) return;
            }
            if (!pool_->RunOneQueued()) break;
        }
    }
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return pending_ == 0; });
}

std::optional<std::string> WitnessCheckBatch::Wait() {
    WaitForRunning();
    if (!first_failed_) return std::nullopt;
    Slot& slot = slots_[*first_failed_];
    if (slot.error) std::rethrow_exception(slot.error);
    return std::move(slot.reason);
}

}  // namespace brivane::consensus
