#ifndef BRIVANE_TEST_UTIL_CLOCK_UNITS_H
#define BRIVANE_TEST_UTIL_CLOCK_UNITS_H

#include <chrono>
#include <cstdint>

namespace brivane::test {

// One second in the nanoseconds that the node's clocks and time stamps count.
inline constexpr int64_t kSecond = 1'000'000'000;

// Seconds since the Unix epoch by the wall clock.
inline int64_t UnixSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace brivane::test

#endif  // BRIVANE_TEST_UTIL_CLOCK_UNITS_H
