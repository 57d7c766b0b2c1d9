#ifndef BRIVANE_DAEMON_SHUTDOWN_H
#define BRIVANE_DAEMON_SHUTDOWN_H

#include <chrono>

namespace brivane::daemon {

// The one way the daemon is asked to stop: SIGINT or SIGTERM sets a process-wide flag that the
// main loop polls every 200 ms and the seed connection loop checks between attempts. Nothing
// clears it.
//
// Both signals are blocked in every thread (InstallSignalHandlers, before the first thread
// starts, so that each thread inherits the mask): a process-directed signal then stays pending
// for the process until the main thread takes it in WaitForShutdownSignal, instead of going to
// whichever thread the kernel picks. A thread that is just ending can be picked, and a runtime
// that defers signal handlers to the thread's next call (as the thread sanitizer's does) then
// loses the signal with the thread.

// Whether SIGINT or SIGTERM has arrived: taken by the main loop, or still pending. Safe on any
// thread.
bool ShutdownRequested() noexcept;

// Sets the flag; the action of both signals, whichever way they arrive (async-signal-safe).
void HandleShutdownSignal(int signal_number) noexcept;

// Installs HandleShutdownSignal for SIGINT and SIGTERM, blocks both in the calling thread (and so
// in every thread it or its threads start from then on), and ignores SIGPIPE, so that a write to
// a connection the other side closed fails instead of ending the process. Call it on the main
// thread before any other thread starts. Throws std::runtime_error when a disposition or the
// mask cannot be set.
void InstallSignalHandlers();

// Waits up to `limit` for SIGINT or SIGTERM (blocked, as InstallSignalHandlers leaves them) and
// takes one that comes, setting the flag; returns at once when the flag is set already. Whether
// a shutdown is requested on return.
bool WaitForShutdownSignal(std::chrono::nanoseconds limit);

}  // namespace brivane::daemon

#endif  // BRIVANE_DAEMON_SHUTDOWN_H
