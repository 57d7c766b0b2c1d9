/*
 * Table of inherited allocator settings and whether each pair counts as an arena limit already
 * chosen; a null pointer stands for an unset variable.
 */
#include "daemon/allocator_arenas.h"

#include <gtest/gtest.h>

namespace brivane::daemon {
namespace {

TEST(AllocatorArenasTest, AnArenaLimitTheEnvironmentSetsStands) {
    // Either variable is enough by itself. The tunables text has to hold the whole name, at the
    // start or after a colon, so arena_maximum=3 is no match for arena_max.
    const struct {
        const char* malloc_arena_max;
        const char* glibc_tunables;
        bool set;
    } cases[] = {
        {nullptr, nullptr, false},
        {"4", nullptr, true},
        {"", nullptr, true},  // set, if empty: the allocator reads it, not us
        {nullptr, "glibc.malloc.arena_max=2", true},
        {nullptr, "glibc.malloc.tcache_count=0:glibc.malloc.arena_max=8", true},
        {nullptr, "glibc.malloc.arena_test=2:glibc.malloc.arena_maximum=3", false},
        {nullptr, "glibc.malloc.tcache_count=0:", false},
        {nullptr, "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ArenaLimitSetByEnvironment(c.malloc_arena_max, c.glibc_tunables), c.set)
            << (c.malloc_arena_max != nullptr ? c.malloc_arena_max : "(unset)") << " / "
            << (c.glibc_tunables != nullptr ? c.glibc_tunables : "(unset)");
    }
}

}  // namespace
}  // namespace brivane::daemon
