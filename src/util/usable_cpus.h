#ifndef BRIVANE_UTIL_USABLE_CPUS_H
#define BRIVANE_UTIL_USABLE_CPUS_H

#include <cstddef>
#include <optional>
#include <string_view>

// How many CPUs this process can keep busy at once: the machine's count, narrowed by the CPUs
// the scheduler lets it run on (its affinity mask, as under taskset) and by a cgroup v2 CPU
// quota (as in a container with a CPU limit). Thread pools sized from the machine's count alone
// would put several threads on each CPU the process may use and make them take turns.
namespace brivane::util {

// The CPUs a cgroup v2 "cpu.max" file allows: its text is "max PERIOD" (no limit: nullopt) or
// "QUOTA PERIOD" in microseconds per period, and the quota is rounded up to whole CPUs, at
// least 1. nullopt for text of any other form too (an unreadable limit limits nothing).
std::optional<std::size_t> CpusFromCpuMax(std::string_view text);

// The cgroup v2 path in a /proc/<pid>/cgroup text: the path of its "0::" line, such as
// "/user.slice/session-2.scope"; nullopt without such a line (cgroup v1 only).
std::optional<std::string_view> CgroupV2Path(std::string_view proc_cgroup);

// The smallest of the counts that are known, at least 1. `machine` 0 means unknown. The
// machine's count bounds the others, so a mask or quota wider than the machine adds nothing.
std::size_t UsableCpuCount(std::size_t machine, std::optional<std::size_t> affinity,
                           std::optional<std::size_t> quota);

// UsableCpuCount for this process, from std::thread::hardware_concurrency, sched_getaffinity and
// the cpu.max files of its cgroup and the cgroup's ancestors (each limits it). Worked out on the
// first call and kept: the pools sized from it are started once.
std::size_t ProcessCpuCount();

}  // namespace brivane::util

#endif  // BRIVANE_UTIL_USABLE_CPUS_H
