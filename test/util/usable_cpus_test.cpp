#include "util/usable_cpus.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace brivane::util {
namespace {

TEST(UsableCpusTest, CpuMaxText) {
    struct Case {
        std::string_view text;
        std::optional<std::size_t> cpus;
    };
    const std::vector<Case> cases = {
        {"max 100000\n", std::nullopt},         // no limit
        {"100000 100000\n", 1},                 // one CPU
        {"200000 100000", 2},                   // no final newline
        {"150000 100000\n", 2},                 // 1.5 CPUs round up
        {"50000 100000\n", 1},                  // half a CPU still runs one thread
        {"1 100000\n", 1},                      // a sliver is at least one
        {"800000 100000\n", 8},
        {"250000 50000\n", 5},                  // another period
        {"18446744073709551615 1\n", std::size_t{18446744073709551615ULL}},  // no overflow
        {"", std::nullopt},
        {"100000\n", std::nullopt},             // period missing
        {"100000 0\n", std::nullopt},           // zero period
        {"-100000 100000\n", std::nullopt},
        {"abc 100000\n", std::nullopt},
        {"100000 100000 7\n", std::nullopt},
        {"1e5 100000\n", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.text << '"');
        EXPECT_EQ(CpusFromCpuMax(c.text), c.cpus);
    }
}

TEST(UsableCpusTest, CgroupV2PathIsTheUnifiedLine) {
    EXPECT_EQ(CgroupV2Path("0::/\n"), std::optional<std::string_view>("/"));
    EXPECT_EQ(CgroupV2Path("12:cpu,cpuacct:/docker/1\n1:name=systemd:/x\n0::/system.slice/a.service\n"),
              std::optional<std::string_view>("/system.slice/a.service"));
    EXPECT_EQ(CgroupV2Path("0::/last-line-without-newline"),
              std::optional<std::string_view>("/last-line-without-newline"));
    EXPECT_EQ(CgroupV2Path("4:memory:/a\n1:cpu:/\n"), std::nullopt);  // cgroup v1 only
    EXPECT_EQ(CgroupV2Path(""), std::nullopt);
}

TEST(UsableCpusTest, TheTightestKnownLimitWinsAndTheMachineBoundsThem) {
    struct Case {
        std::size_t machine;
        std::optional<std::size_t> affinity;
        std::optional<std::size_t> quota;
        std::size_t usable;
    };
    const std::vector<Case> cases = {
        {8, std::nullopt, std::nullopt, 8},
        {8, 1, std::nullopt, 1},   // taskset -c 0
        {8, 8, 2, 2},              // container limited to two CPUs
        {8, 3, 5, 3},
        {8, 64, 100, 8},           // wider than the machine adds nothing
        {0, std::nullopt, std::nullopt, 1},  // nothing known: one
        {0, 4, std::nullopt, 4},   // machine unknown: the mask stands
        {8, 0, 0, 8},              // a zero limit is no limit
        {1, std::nullopt, 4, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.machine << " " << c.affinity.value_or(0) << " " << c.quota.value_or(0));
        EXPECT_EQ(UsableCpuCount(c.machine, c.affinity, c.quota), c.usable);
    }
}

TEST(UsableCpusTest, ThisProcessCountIsWithinTheMachine) {
    const std::size_t count = ProcessCpuCount();
    EXPECT_GE(count, 1u);
    if (std::thread::hardware_concurrency() > 0) {
        EXPECT_LE(count, std::thread::hardware_concurrency());
    }
    EXPECT_EQ(ProcessCpuCount(), count);
}

}  // namespace
}  // namespace brivane::util
