#include "net/time_offsets.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

namespace brivane::net {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

int64_t MedianOf(const std::vector<int64_t>& samples) {
    TimeOffsets offsets;
    for (int64_t s : samples) offsets.Add(s);
    return offsets.GetMedian();
}

TEST(TimeOffsetsTest, TrimmedMedianCases) {
    struct Case {
        std::vector<int64_t> samples;
        int64_t median;
    };
    const std::vector<Case> cases = {
        {{}, 0},
        {{7}, 7},
        {{1, 4}, 2},
        {{-3, 0}, -1},  // -1.5 truncates toward zero
        {{0, -3}, -1},
        {{100, 3, 1, 2}, 2},  // four samples: nothing trimmed, 2.5 truncates
        {{100, -100, 2, 3, 1}, 2},  // one dropped at each end
        // Ten samples: two dropped at each end; of 3,4,5,6,7,8 the middle pair 5 and 6 -> 5.
        {{-50, -40, 3, 4, 5, 6, 7, 8, 90, 100}, 5},
        {{-9, -7}, -8},
        {{-8, -5}, -6},  // -6.5 truncates toward zero
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MedianOf(c.samples), c.median) << "samples: " << c.samples.size();
    }
}

TEST(TimeOffsetsTest, ExtremeSamplesDoNotOverflow) {
    struct Case {
        std::vector<int64_t> samples;
        int64_t median;
    };
    const std::vector<Case> cases = {
        {{kMax, kMax}, kMax},
        {{kMin, kMin}, kMin},
        {{kMin, kMax}, 0},          // sum -1, halved toward zero
        {{kMax - 1, kMax}, kMax - 1},
        {{kMin, kMin + 1}, kMin + 1},
        {{kMin + 1, kMin + 1}, kMin + 1},
        {{kMin, kMin, kMax, kMax}, 0},
        {{kMax, kMax, kMax, kMax, kMax, kMin, kMin, kMin, kMin, kMin}, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(MedianOf(c.samples), c.median);
}

TEST(TimeOffsetsTest, KeepsOnlyTheLatest200Samples) {
    TimeOffsets offsets;
    // The first sample would pull the median to 5 if it were still counted (or if a newer
    // sample had been dropped in its place).
    offsets.Add(1000);
    for (int i = 0; i < 100; ++i) offsets.Add(-5);
    for (int i = 0; i < 100; ++i) offsets.Add(5);
    EXPECT_EQ(offsets.GetMedian(), 0);
    // Push out every -5: 200 samples of 5 remain.
    for (int i = 0; i < 100; ++i) offsets.Add(5);
    EXPECT_EQ(offsets.GetMedian(), 5);
}

TEST(TimeOffsetsTest, ClockOffsetSaturates) {
    struct Case {
        int64_t peer;
        int64_t local;
        int64_t offset;
    };
    const std::vector<Case> cases = {
        {1'700'000'100, 1'700'000'000, 100},
        {1'700'000'000, 1'700'000'100, -100},
        {kMin, 1'700'000'000, kMin},
        {kMax, -1, kMax},
        {0, kMin, kMax},
        {-1, kMax, kMin},  // exactly representable
        {0, kMax, -kMax},
        {kMin, 0, kMin},
        {kMax, 0, kMax},
        {kMin, kMin, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ClockOffset(c.peer, c.local), c.offset) << c.peer << " - " << c.local;
    }
}

TEST(TimeOffsetsTest, ProcessWideInstance) {
    EXPECT_EQ(&GetTimeOffsets(), &GetTimeOffsets());
    // Fill the whole store so that samples of other tests in this process cannot count.
    for (std::size_t i = 0; i < TimeOffsets::kMaxSamples; ++i) AddTimeOffset(-12);
    EXPECT_EQ(GetMedianTimeOffset(), -12);
    GetTimeOffsets().Add(kMin);
    EXPECT_EQ(GetMedianTimeOffset(), -12);
}

TEST(TimeOffsetsTest, ConcurrentAddAndMedian) {
    TimeOffsets offsets;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&offsets, t] {
            for (int i = 0; i < 2000; ++i) {
                offsets.Add(t % 2 == 0 ? kMax : kMin);
                (void)offsets.GetMedian();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    const int64_t median = offsets.GetMedian();
    EXPECT_TRUE(median == kMin || median == kMax || median == 0) << median;
}

}  // namespace
}  // namespace brivane::net
