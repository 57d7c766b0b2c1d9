#ifndef BRIVANE_TEST_UTIL_TIME_SCALE_H
#define BRIVANE_TEST_UTIL_TIME_SCALE_H

// Wall-clock limits in tests are written for the Release tree. The sanitizer trees run the same
// code several times slower (BRIVO_TEST_SLOWDOWN, set per tree by the build), so a test that
// waits up to N for something before giving up waits Scaled(N): the property is the same, only
// the machine's speed differs. A bound that a test states for the code's own speed ("SIGTERM ends
// the node within 2 s") is not scaled: it is checked as stated where the factor is 1 and only
// reported elsewhere (time_bound.h).
#include <algorithm>
#include <chrono>

#ifndef BRIVO_TEST_SLOWDOWN
#define BRIVO_TEST_SLOWDOWN 1
#endif

namespace brivane::test {

inline constexpr int kSlowdown = BRIVO_TEST_SLOWDOWN;

template <typename Rep, typename Period>
constexpr std::chrono::duration<Rep, Period> Scaled(std::chrono::duration<Rep, Period> limit) {
    return limit * kSlowdown;
}

// Scaled(limit), but never past `ceiling`: for a bound that tells an early end from a wait for a
// fixed time-out of the code under test, with `ceiling` below that time-out, so that no tree's
// slowness lets the wait pass for the early end.
constexpr std::chrono::milliseconds ScaledBelow(std::chrono::milliseconds limit, std::chrono::milliseconds ceiling) {
    return std::min<std::chrono::milliseconds>(Scaled(limit), ceiling);
}

}  // namespace brivane::test

#endif  // BRIVANE_TEST_UTIL_TIME_SCALE_H
