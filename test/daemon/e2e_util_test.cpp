// The progress wait that the end-to-end tests share, on work this test moves itself.
#include "daemon/e2e_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "test_util/time_scale.h"

namespace brivane::test {
namespace {

using namespace std::chrono_literals;

// Work that takes twice the stall limit in all but moves every 50 ms is waited for to its end;
// work that stops short is given up about one stall limit after its last step.
TEST(WaitForProgress, OutlastsTheStallLimitWhileTheWorkMovesAndFailsOnceItStops) {
    constexpr int kSteps = 40;
    std::atomic<int> steps{0};
    std::jthread worker([&](std::stop_token stop) {
        while (!stop.stop_requested() && steps.load() < kSteps) {
            std::this_thread::sleep_for(50ms);
            ++steps;
        }
    });
    const auto progress = [&] { return steps.load(); };
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(WaitForProgress([&] { return steps.load() == kSteps; }, progress, 1s));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s) << "the work itself takes 2 s";

    const auto stuck_since = std::chrono::steady_clock::now();
    const WaitOutcome stuck = WaitForProgress([&] { return steps.load() > kSteps; }, progress, 1s);
    const auto waited = std::chrono::steady_clock::now() - stuck_since;
    EXPECT_FALSE(stuck);
    EXPECT_EQ(stuck.why(), "no progress for 1 s; last progress value: 40");
    EXPECT_GE(waited, 1s);
    EXPECT_LT(waited, Scaled(10s));
}

// A value that goes up and down never stalls: the overall limit ends the wait, and the failure
// says so with the last value seen.
TEST(WaitForProgress, AValueThatFlapsEndsAtTheOverallLimitWithTheLastValueSeen) {
    std::atomic<int> peers{0};
    std::jthread flapper([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            std::this_thread::sleep_for(30ms);
            peers = 1 - peers.load();
        }
    });
    const auto started = std::chrono::steady_clock::now();
    const WaitOutcome outcome = WaitForProgress([] { return false; }, [&] { return std::pair{peers.load(), 7}; },
                                                5s, 1500ms);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms);
    EXPECT_FALSE(outcome);
    const ::testing::AssertionResult reported = outcome;
    EXPECT_TRUE(reported.message() == std::string("progress, but no end within 1.5 s; last progress value: (0, 7)") ||
                reported.message() == std::string("progress, but no end within 1.5 s; last progress value: (1, 7)"))
        << reported.message();
}

}  // namespace
}  // namespace brivane::test
