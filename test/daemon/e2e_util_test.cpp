// The progress wait that the end-to-end tests share, on work this test moves itself.
#include "daemon/e2e_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stop_token>
#include <thread>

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
    EXPECT_FALSE(WaitForProgress([&] { return steps.load() > kSteps; }, progress, 1s));
    const auto waited = std::chrono::steady_clock::now() - stuck_since;
    EXPECT_GE(waited, 1s);
    EXPECT_LT(waited, 10s);
}

}  // namespace
}  // namespace brivane::test
