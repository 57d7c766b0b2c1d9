#ifndef BRIVANE_DAEMON_SHUTDOWN_H
#define BRIVANE_DAEMON_SHUTDOWN_H

namespace brivane::daemon {

// The one way the daemon is asked to stop: SIGINT or SIGTERM sets a process-wide flag that the
// main loop polls every 200 ms and the seed connection loop checks between attempts. Nothing
// clears it.

// Whether SIGINT or SIGTERM has arrived. Safe on any thread.
bool ShutdownRequested() noexcept;

// The signal handler: its only action is setting the flag (async-signal-safe).
void HandleShutdownSignal(int signal_number) noexcept;

// Installs HandleShutdownSignal for SIGINT and SIGTERM and ignores SIGPIPE, so that a write to a
// connection the other side closed fails instead of ending the process. Throws
// std::runtime_error when a disposition cannot be installed.
void InstallSignalHandlers();

}  // namespace brivane::daemon

#endif  // BRIVANE_DAEMON_SHUTDOWN_H
