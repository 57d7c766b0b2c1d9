#ifndef BRIVANE_RPC_MEMPOOL_MAINTENANCE_SCHEDULE_H
#define BRIVANE_RPC_MEMPOOL_MAINTENANCE_SCHEDULE_H

#include <cstdint>

namespace brivane::rpc {

// When the pool's periodic tasks (expiry, rebroadcast, the save check) are due. It reads no
// clock: every time is steady-clock nanoseconds handed in by the caller, so the maintenance
// thread gives it the real clock and a test any time it likes.
//
// A task that is on is first due one period after the start, and after each turn that runs it,
// one period after that turn's time (not after its previous due time: a late turn pushes the
// next one back instead of catching up). A due time that would lie past the end of the clock is
// pinned at the end, which no turn reaches. Not thread-safe: one thread owns a schedule.
class MaintenanceSchedule {
public:
    // The tasks a turn runs, in the order it runs them.
    struct DueTasks {
        bool expiry = false;
        bool rebroadcast = false;
        bool save = false;
    };

    // Periods in seconds; a value <= 0 switches the task off. `expiry_seconds` is the pool's
    // expiry, from which the expiry pass's own period follows (ExpiryPeriodSeconds).
    MaintenanceSchedule(int64_t expiry_seconds, int64_t rebroadcast_seconds, int64_t save_seconds,
                        int64_t start_nanos);

    // How often expired entries are looked for: a tenth of the expiry, within 5 s and 60 s.
    static int64_t ExpiryPeriodSeconds(int64_t expiry_seconds);

    // The tasks due at `now_nanos`; each of them is taken as run now, and its next due time is
    // one period after `now_nanos`.
    DueTasks TakeDue(int64_t now_nanos);

    // Next due times (the clock's end for a task that is off, or one pinned there).
    [[nodiscard]] int64_t ExpiryDueNanos() const { return expiry_.due_nanos; }
    [[nodiscard]] int64_t RebroadcastDueNanos() const { return rebroadcast_.due_nanos; }
    [[nodiscard]] int64_t SaveDueNanos() const { return save_.due_nanos; }

private:
    struct Task {
        Task(int64_t period_seconds_in, int64_t start_nanos);
        // True, and the next due time moved, when the task is on and `now_nanos` reached it.
        bool TakeIfDue(int64_t now_nanos);

        int64_t period_seconds;  // <= 0: off
        int64_t due_nanos;
    };

    Task expiry_;
    Task rebroadcast_;
    Task save_;
};

}  // namespace brivane::rpc

#endif  // BRIVANE_RPC_MEMPOOL_MAINTENANCE_SCHEDULE_H
