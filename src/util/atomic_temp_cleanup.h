#ifndef BRIVANE_UTIL_ATOMIC_TEMP_CLEANUP_H
#define BRIVANE_UTIL_ATOMIC_TEMP_CLEANUP_H

#include <filesystem>
#include <functional>
#include <vector>

#include "util/atomic_file.h"

namespace brivane::util {

// Removes the regular files directly in `dir` whose names have exactly AtomicWriteFile's
// temporary shape and that `stale` accepts (given the parsed name): what a process killed
// mid-write left behind. No directory is descended into, and a link of such a name (which the
// writer never makes) is left alone. Returns the paths removed; errors (an unreadable
// directory, a failed removal) are skipped.
std::vector<std::filesystem::path> RemoveAtomicTemporaries(const std::filesystem::path& dir,
                                                           const std::function<bool(const AtomicTempName&)>& stale);

}  // namespace brivane::util

#endif  // BRIVANE_UTIL_ATOMIC_TEMP_CLEANUP_H
