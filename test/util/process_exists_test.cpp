#include "util/process_exists.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace brivane::util {
namespace {

TEST(ProcessExists, LiveDeadAndImpossibleIds) {
    EXPECT_TRUE(ProcessExists(static_cast<uint64_t>(::getpid())));
    // Another user's process counts too (the signal check is refused, not failed).
    EXPECT_TRUE(ProcessExists(1));

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) std::_Exit(0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Reaped: the id names no process (until the system hands it out again, which takes a
    // full turn of the pid space).
    EXPECT_FALSE(ProcessExists(static_cast<uint64_t>(child)));

    EXPECT_FALSE(ProcessExists(0));
    EXPECT_FALSE(ProcessExists(uint64_t{1} << 31));
    EXPECT_FALSE(ProcessExists(UINT64_MAX));
}

}  // namespace
}  // namespace brivane::util
