#include "daemon/shutdown.h"

#include <atomic>
#include <csignal>
#include <stdexcept>

namespace brivane::daemon {
namespace {

// Read and written from a signal handler, so it must be lock-free.
static_assert(std::atomic<bool>::is_always_lock_free);
std::atomic<bool> shutdown_requested{false};

extern "C" void ShutdownSignalTrampoline(int signal_number) { HandleShutdownSignal(signal_number); }

}  // namespace

bool ShutdownRequested() noexcept { return shutdown_requested.load(); }

void HandleShutdownSignal(int /*signal_number*/) noexcept { shutdown_requested.exchange(true); }

void InstallSignalHandlers() {
    if (std::signal(SIGINT, ShutdownSignalTrampoline) == SIG_ERR ||
        std::signal(SIGTERM, ShutdownSignalTrampoline) == SIG_ERR ||
        std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
        throw std::runtime_error("failed to install signal handlers");
    }
}

}  // namespace brivane::daemon
