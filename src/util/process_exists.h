#ifndef BRIVANE_UTIL_PROCESS_EXISTS_H
#define BRIVANE_UTIL_PROCESS_EXISTS_H

#include <cstdint>

namespace brivane::util {

// Whether a process with this id exists (another user's counts: kill reports EPERM for it).
// False for 0 and for ids beyond what a pid_t holds.
bool ProcessExists(uint64_t pid);

}  // namespace brivane::util

#endif  // BRIVANE_UTIL_PROCESS_EXISTS_H
