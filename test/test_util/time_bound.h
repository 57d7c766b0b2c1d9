#ifndef BRIVANE_TEST_UTIL_TIME_BOUND_H
#define BRIVANE_TEST_UTIL_TIME_BOUND_H

// A wall-clock bound that an end-to-end test states for the real programs ("SIGTERM ends the
// node within 2 s", "each block reaches the follower within 3 s of the relay"). It is checked at
// its stated value in the tree that runs the code as users build it (BRIVO_TEST_SLOWDOWN 1, the
// Release tree); scripts/test.sh runs every test that states one there. The sanitizer trees run
// the same code several times slower, so there a bound is not checked, only reported when it was
// exceeded: everything else such a test checks holds in every tree.
//
// Where a time also tells two behaviours apart (an early end from a wait for a fixed time-out of
// the code under test), `ceiling`, below that time-out, is checked in every tree, so that no
// tree's slowness lets the wait pass for the early end.
//
//     EXPECT_TRUE(WithinStated(took, 2s));
//     EXPECT_TRUE(WithinStated(lag, 3s, /*ceiling=*/12s));

#include <chrono>
#include <iostream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "test_util/time_scale.h"

namespace brivane::test {

// Whether this tree checks stated bounds: only one that runs the code at full speed.
inline constexpr bool kChecksStatedBounds = kSlowdown == 1;

using BoundSeconds = std::chrono::duration<double>;

// "took 2.345 s, more than the <what> 2.000 s"
inline std::string DescribeOverBound(BoundSeconds elapsed, const char* what, BoundSeconds bound) {
    std::ostringstream text;
    text.precision(3);
    text << std::fixed << "took " << elapsed.count() << " s, more than the " << what << " " << bound.count() << " s";
    return text.str();
}

inline ::testing::AssertionResult WithinStated(BoundSeconds elapsed, BoundSeconds stated) {
    if (elapsed <= stated) return ::testing::AssertionSuccess();
    if (kChecksStatedBounds) return ::testing::AssertionFailure() << DescribeOverBound(elapsed, "stated", stated);
    std::cout << "[time bound] " << DescribeOverBound(elapsed, "stated", stated)
              << " (checked only in the Release tree)\n";
    return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult WithinStated(BoundSeconds elapsed, BoundSeconds stated, BoundSeconds ceiling) {
    if (elapsed > ceiling) {
        return ::testing::AssertionFailure() << DescribeOverBound(elapsed, "ceiling", ceiling)
                                             << ", which only a wait for the code's own time-out takes";
    }
    return WithinStated(elapsed, stated);
}

}  // namespace brivane::test

#endif  // BRIVANE_TEST_UTIL_TIME_BOUND_H
