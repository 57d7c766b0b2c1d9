/*
 * Turns SIGINT and SIGTERM into one process-wide flag that ordinary code can poll or wait on.
 * InstallSignalHandlers has to run first, since the waiting and pending checks rely on both
 * signals being blocked. A blocked signal stays pending until WaitForShutdownSignal takes it and
 * sets the flag. ShutdownRequested looks at both places, so other threads notice a request before
 * it is taken.
 */
#include "daemon/shutdown.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <stdexcept>

namespace brivane::daemon {
namespace {

// Read and written from a signal handler, so it must be lock-free.
static_assert(std::atomic<bool>::is_always_lock_free);
std::atomic<bool> shutdown_requested{false};

// std::signal expects a handler with C linkage, so this forwards to the C++ function in the
// namespace.
extern "C" void ShutdownSignalTrampoline(int signal_number) { HandleShutdownSignal(signal_number); }

sigset_t ShutdownSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// Whether a shutdown signal waits, blocked, for this thread or the process.
bool ShutdownSignalPending() noexcept {
    sigset_t pending;
    // If the pending set cannot be read, the answer falls back to the flag alone.
    if (sigpending(&pending) != 0) return false;
    return sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1;
}

}  // namespace

bool ShutdownRequested() noexcept { return shutdown_requested.load() || ShutdownSignalPending(); }

void HandleShutdownSignal(int /*signal_number*/) noexcept { shutdown_requested.exchange(true); }

void InstallSignalHandlers() {
    // Handlers go in before the mask, so a signal arriving between the two steps sets the flag
    // instead of ending the process.
    if (std::signal(SIGINT, ShutdownSignalTrampoline) == SIG_ERR ||
        std::signal(SIGTERM, ShutdownSignalTrampoline) == SIG_ERR ||
        std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
        throw std::runtime_error("failed to install signal handlers");
    }
    const sigset_t set = ShutdownSignals();
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
        throw std::runtime_error("failed to block the shutdown signals");
    }
}

bool WaitForShutdownSignal(std::chrono::nanoseconds limit) {
    const sigset_t set = ShutdownSignals();
    // A fixed deadline on the steady clock keeps interrupted waits from extending the limit, and
    // changes to the system time from moving it.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!shutdown_requested.load()) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds::zero()) break;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
        timespec timeout{};
        // timespec wants whole seconds and the remainder apart: 1.25 s left becomes tv_sec 1 and
        // tv_nsec 250000000.
        timeout.tv_sec = static_cast<std::time_t>(seconds.count());
        timeout.tv_nsec = static_cast<long>((left - seconds).count());
        const int taken = sigtimedwait(&set, nullptr, &timeout);
        if (taken == SIGINT || taken == SIGTERM) {
            // sigtimedwait consumes the signal without running its handler, so the flag has to be
            // set here.
            HandleShutdownSignal(taken);
        } else if (taken < 0 && errno != EINTR) {
            // EAGAIN: the limit passed with no signal.
            break;
        }
    }
    return shutdown_requested.load();
}

}  // namespace brivane::daemon
