#include "rpc/http/rate_limit.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace brivane::rpc {
namespace {

constexpr int64_t kSecond = RateLimiter::kWindowNanos;

TEST(RateLimiter, FixedWindowsFromTheFirstCountedCall) {
    RateLimiter limiter(5);
    const int64_t start = 7 * kSecond + 123;
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(limiter.TryAcquire(start + i)) << i;
    EXPECT_FALSE(limiter.TryAcquire(start + 10));  // the sixth within the window
    EXPECT_FALSE(limiter.TryAcquire(start + kSecond - 1));
    // A new window starts at the first call a second or more after the last window began.
    EXPECT_TRUE(limiter.TryAcquire(start + kSecond));
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(limiter.TryAcquire(start + kSecond + 1 + i)) << i;
    EXPECT_FALSE(limiter.TryAcquire(start + 2 * kSecond - 1));
}

TEST(RateLimiter, RefusedCallsAreNotCountedAndZeroIsUnlimited) {
    RateLimiter limiter(1);
    EXPECT_TRUE(limiter.TryAcquire(kSecond));
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(limiter.TryAcquire(kSecond + 1 + i));
    EXPECT_TRUE(limiter.TryAcquire(2 * kSecond));

    limiter.SetLimit(0);
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE(limiter.TryAcquire(2 * kSecond + 1 + i));
    limiter.SetLimit(2);  // the count of the running window carries on
    EXPECT_FALSE(limiter.TryAcquire(2 * kSecond + 5000));
}

}  // namespace
}  // namespace brivane::rpc
