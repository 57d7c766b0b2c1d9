// The pool's maintenance schedule on times the test gives: the expiry pass's period across the
// expiry's bands, the rebroadcast and save intervals, 0 for off, late turns and the pin at the
// clock's end.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "rpc/mempool/maintenance_schedule.h"

namespace brivane::rpc {
namespace {

constexpr int64_t kScheduleStart = 1'000'000'000'000;  // steady nanoseconds
constexpr int64_t kScheduleSecond = 1'000'000'000;
constexpr int64_t kClockEnd = std::numeric_limits<int64_t>::max();

struct ExpiryBandCase {
    int64_t expiry_seconds;
    int64_t period_seconds;
};

TEST(MaintenanceScheduleTest, ExpiryPassRunsEveryPeriodOfItsBandAndNotBefore) {
    const std::vector<ExpiryBandCase> cases = {
        {1, 5},  {30, 5},   {49, 5},   // under 50 s: every 5 s
        {50, 5}, {51, 5},   {99, 9},   {100, 10}, {120, 12}, {600, 60}, {609, 60},  // a tenth
        {610, 60}, {3600, 60}, {std::numeric_limits<int64_t>::max(), 60},           // 60 s at most
    };
    for (const ExpiryBandCase& c : cases) {
        SCOPED_TRACE(c.expiry_seconds);
        EXPECT_EQ(MaintenanceSchedule::ExpiryPeriodSeconds(c.expiry_seconds), c.period_seconds);
        MaintenanceSchedule schedule(c.expiry_seconds, 0, 0, kScheduleStart);
        const int64_t period = c.period_seconds * kScheduleSecond;
        ASSERT_EQ(schedule.ExpiryDueNanos(), kScheduleStart + period);

        EXPECT_FALSE(schedule.TakeDue(kScheduleStart + period - 1).expiry);
        const MaintenanceSchedule::DueTasks first = schedule.TakeDue(kScheduleStart + period);
        EXPECT_TRUE(first.expiry);
        EXPECT_FALSE(first.rebroadcast);
        EXPECT_FALSE(first.save);
        EXPECT_EQ(schedule.ExpiryDueNanos(), kScheduleStart + 2 * period);
        // Taken: not due again at the same time.
        EXPECT_FALSE(schedule.TakeDue(kScheduleStart + period).expiry);

        // A late turn moves the next pass one period after itself, without a catch-up pass.
        const int64_t late = kScheduleStart + 3 * period + 700'000'000;
        EXPECT_TRUE(schedule.TakeDue(late).expiry);
        EXPECT_EQ(schedule.ExpiryDueNanos(), late + period);
        EXPECT_FALSE(schedule.TakeDue(late + period - 1).expiry);
        EXPECT_TRUE(schedule.TakeDue(late + period).expiry);
    }
}

TEST(MaintenanceScheduleTest, RebroadcastAndSaveKeepTheirOwnIntervalsAndZeroIsOff) {
    MaintenanceSchedule schedule(0, 7, 60, kScheduleStart);
    EXPECT_EQ(schedule.ExpiryDueNanos(), kClockEnd);
    EXPECT_EQ(schedule.RebroadcastDueNanos(), kScheduleStart + 7 * kScheduleSecond);
    EXPECT_EQ(schedule.SaveDueNanos(), kScheduleStart + 60 * kScheduleSecond);

    // Turns every second for two minutes: rebroadcast at 7, 14, ... 119 s; save at 60 and
    // 120 s; expiry, being off, never.
    std::vector<int64_t> rebroadcasts;
    std::vector<int64_t> saves;
    for (int64_t second = 1; second <= 120; ++second) {
        const MaintenanceSchedule::DueTasks due = schedule.TakeDue(kScheduleStart + second * kScheduleSecond);
        EXPECT_FALSE(due.expiry) << second;
        if (due.rebroadcast) rebroadcasts.push_back(second);
        if (due.save) saves.push_back(second);
    }
    std::vector<int64_t> every_seventh;
    for (int64_t second = 7; second <= 120; second += 7) every_seventh.push_back(second);
    EXPECT_EQ(rebroadcasts, every_seventh);
    EXPECT_EQ(saves, (std::vector<int64_t>{60, 120}));

    // Everything off: nothing is ever due, not even at the clock's end.
    MaintenanceSchedule idle(0, 0, 0, kScheduleStart);
    for (const int64_t t : {kScheduleStart, kScheduleStart + 3600 * kScheduleSecond, kClockEnd}) {
        const MaintenanceSchedule::DueTasks due = idle.TakeDue(t);
        EXPECT_FALSE(due.expiry || due.rebroadcast || due.save) << t;
    }
    EXPECT_EQ(idle.RebroadcastDueNanos(), kClockEnd);
    EXPECT_EQ(idle.SaveDueNanos(), kClockEnd);

    // Tasks due at the same time all run in that one turn.
    MaintenanceSchedule together(30, 5, 5, kScheduleStart);
    const MaintenanceSchedule::DueTasks due = together.TakeDue(kScheduleStart + 5 * kScheduleSecond);
    EXPECT_TRUE(due.expiry && due.rebroadcast && due.save);
}

TEST(MaintenanceScheduleTest, IntervalsPastTheClocksEndArePinnedThere) {
    // Whole seconds left between the start and the clock's end.
    const int64_t left = (kClockEnd - kScheduleStart) / kScheduleSecond;

    MaintenanceSchedule fits(0, left - 1, left - 1, kScheduleStart);
    EXPECT_EQ(fits.RebroadcastDueNanos(), kScheduleStart + (left - 1) * kScheduleSecond);
    EXPECT_EQ(fits.SaveDueNanos(), kScheduleStart + (left - 1) * kScheduleSecond);

    for (const int64_t huge : {left, left + 1, std::numeric_limits<int64_t>::max()}) {
        SCOPED_TRACE(huge);
        MaintenanceSchedule pinned(0, huge, huge, kScheduleStart);
        EXPECT_EQ(pinned.RebroadcastDueNanos(), kClockEnd);
        EXPECT_EQ(pinned.SaveDueNanos(), kClockEnd);
        const MaintenanceSchedule::DueTasks due = pinned.TakeDue(kClockEnd - 1);
        EXPECT_FALSE(due.rebroadcast || due.save);
    }

    // A turn close to the end pins the next due time instead of wrapping past it.
    MaintenanceSchedule late(0, 10, 0, kClockEnd - 20 * kScheduleSecond);
    EXPECT_TRUE(late.TakeDue(kClockEnd - 10 * kScheduleSecond).rebroadcast);
    EXPECT_EQ(late.RebroadcastDueNanos(), kClockEnd);

    // A start before the clock's zero counts the distance without overflow.
    MaintenanceSchedule early(0, 10, 0, -5 * kScheduleSecond);
    EXPECT_EQ(early.RebroadcastDueNanos(), 5 * kScheduleSecond);
}

}  // namespace
}  // namespace brivane::rpc
