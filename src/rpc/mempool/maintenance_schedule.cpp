#include "rpc/mempool/maintenance_schedule.h"

#include <limits>

namespace brivane::rpc {
namespace {

constexpr int64_t kEndNanos = std::numeric_limits<int64_t>::max();
constexpr uint64_t kNanosPerSecond = 1'000'000'000;

// `t` plus `seconds` (> 0), pinned at the clock's end when that lies past it. Counted in whole
// seconds left before the end, as the steady clock's own time points would be; unsigned, so
// that a time before the clock's zero cannot overflow the distance.
int64_t DueAfter(int64_t t, int64_t seconds) {
    const uint64_t remaining_seconds = (static_cast<uint64_t>(kEndNanos) - static_cast<uint64_t>(t)) / kNanosPerSecond;
    if (static_cast<uint64_t>(seconds) >= remaining_seconds) return kEndNanos;
    return t + seconds * static_cast<int64_t>(kNanosPerSecond);
}

}  // namespace

MaintenanceSchedule::Task::Task(int64_t period_seconds_in, int64_t start_nanos)
    : period_seconds(period_seconds_in),
      due_nanos(period_seconds_in > 0 ? DueAfter(start_nanos, period_seconds_in) : kEndNanos) {}

bool MaintenanceSchedule::Task::TakeIfDue(int64_t now_nanos) {
    if (period_seconds <= 0 || now_nanos < due_nanos) return false;
    due_nanos = DueAfter(now_nanos, period_seconds);
    return true;
}

MaintenanceSchedule::MaintenanceSchedule(int64_t expiry_seconds, int64_t rebroadcast_seconds, int64_t save_seconds,
                                         int64_t start_nanos)
    : expiry_(expiry_seconds > 0 ? ExpiryPeriodSeconds(expiry_seconds) : 0, start_nanos),
      rebroadcast_(rebroadcast_seconds, start_nanos),
      save_(save_seconds, start_nanos) {}

int64_t MaintenanceSchedule::ExpiryPeriodSeconds(int64_t expiry_seconds) {
    if (expiry_seconds < 50) return 5;
    if (expiry_seconds < 610) return expiry_seconds / 10;
    return 60;
}

MaintenanceSchedule::DueTasks MaintenanceSchedule::TakeDue(int64_t now_nanos) {
    DueTasks due;
    due.expiry = expiry_.TakeIfDue(now_nanos);
    due.rebroadcast = rebroadcast_.TakeIfDue(now_nanos);
    due.save = save_.TakeIfDue(now_nanos);
    return due;
}

}  // namespace brivane::rpc
