#include "daemon/shutdown.h"

#include <gtest/gtest.h>

#include <csignal>

namespace brivane::daemon {
namespace {

// The flag is process-wide and never cleared, so this is the only test that raises signals.
TEST(ShutdownSignalTest, TerminationSignalsOnlySetTheFlagAndBrokenPipesAreIgnored) {
    InstallSignalHandlers();
    ASSERT_EQ(std::raise(SIGPIPE), 0);  // the process survives
    EXPECT_FALSE(ShutdownRequested());
    ASSERT_EQ(std::raise(SIGTERM), 0);
    EXPECT_TRUE(ShutdownRequested());
    ASSERT_EQ(std::raise(SIGINT), 0);  // a second request changes nothing
    EXPECT_TRUE(ShutdownRequested());
}

}  // namespace
}  // namespace brivane::daemon
