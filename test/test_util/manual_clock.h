#ifndef BRIVANE_TEST_UTIL_MANUAL_CLOCK_H
#define BRIVANE_TEST_UTIL_MANUAL_CLOCK_H

#include <atomic>
#include <chrono>
#include <cstdint>

#include "net/clock.h"

namespace brivane::test {

// A clock that moves only when the test moves it, so that a deadline passes because the test
// advanced the clock, never because the machine was slow. Any thread may read or move it.
class ManualClock final : public net::Clock {
public:
    // Far from zero: the node takes a zero stamp for "never".
    static constexpr int64_t kStartNanos = 1'000'000'000'000;

    explicit ManualClock(int64_t start_nanos = kStartNanos) : now_(start_nanos) {}

    [[nodiscard]] int64_t NowNanos() const override { return now_.load(std::memory_order_acquire); }
    // Moves the clock to `nanos`, which must not be earlier than now (the node's clock never goes
    // back).
    void Set(int64_t nanos) { now_.store(nanos, std::memory_order_release); }
    void Advance(int64_t nanos) { now_.fetch_add(nanos, std::memory_order_acq_rel); }
    void Advance(std::chrono::nanoseconds step) { Advance(static_cast<int64_t>(step.count())); }

private:
    std::atomic<int64_t> now_;
};

}  // namespace brivane::test

#endif  // BRIVANE_TEST_UTIL_MANUAL_CLOCK_H
