#include "daemon/shutdown.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

namespace brivane::daemon {
namespace {

using namespace std::chrono_literals;

// The flag is process-wide and never cleared, so this is the only test that raises signals.
TEST(ShutdownSignalTest, TerminationSignalsOnlySetTheFlagAndBrokenPipesAreIgnored) {
    InstallSignalHandlers();
    // Every thread started from now on has both signals blocked, so that a signal sent to the
    // process waits for the main loop rather than going to a thread that may be ending.
    bool blocked_in_new_thread = false;
    std::thread([&] {
        sigset_t mask;
        sigemptyset(&mask);
        ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &mask), 0);
        blocked_in_new_thread = sigismember(&mask, SIGTERM) == 1 && sigismember(&mask, SIGINT) == 1;
    }).join();
    EXPECT_TRUE(blocked_in_new_thread);

    ASSERT_EQ(std::raise(SIGPIPE), 0);  // the process survives
    EXPECT_FALSE(ShutdownRequested());
    // No signal: the wait lasts its limit and says no.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(WaitForShutdownSignal(50ms));
    EXPECT_GE(std::chrono::steady_clock::now() - before, 50ms);

    // A SIGTERM sent to the process is a request at once, while still pending, and the wait
    // takes it without waiting out its limit.
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    EXPECT_TRUE(ShutdownRequested());
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_TRUE(WaitForShutdownSignal(60s));
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 30s);
    EXPECT_TRUE(ShutdownRequested());

    ASSERT_EQ(std::raise(SIGINT), 0);  // a second request changes nothing
    EXPECT_TRUE(ShutdownRequested());
    EXPECT_TRUE(WaitForShutdownSignal(60s));

    // The test binary starts other processes in later tests: they must not inherit the mask.
    // The SIGINT still pending goes to the handler, which only sets the flag again.
    sigset_t shutdown_signals;
    sigemptyset(&shutdown_signals);
    sigaddset(&shutdown_signals, SIGINT);
    sigaddset(&shutdown_signals, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_UNBLOCK, &shutdown_signals, nullptr), 0);
    EXPECT_TRUE(ShutdownRequested());
}

}  // namespace
}  // namespace brivane::daemon
