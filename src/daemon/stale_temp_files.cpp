/*
 * Clears leftovers of the atomic writer in two passes with different rules. The data directory is
 * swept without conditions, then the directory of each outside target is swept with a filter on
 * name and process. The paths from both passes are gathered into one list.
 */
#include "daemon/stale_temp_files.h"

#include <cstdint>
#include <string>
#include <system_error>

#include <unistd.h>

#include "util/atomic_temp_cleanup.h"
#include "util/process_exists.h"

namespace brivane::daemon {
namespace {

namespace fs = std::filesystem;

// Compares the directories themselves, so a relative path or a link to the same place matches. An
// error counts as different, which leads to the stricter filter.
bool SameDirectory(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    const bool same = fs::equivalent(a, b, ec);
    return !ec && same;
}

}  // namespace

std::vector<fs::path> RemoveStaleTempFiles(const fs::path& data_dir, const std::vector<fs::path>& outside_targets) {
    std::vector<fs::path> removed =
        util::RemoveAtomicTemporaries(data_dir, [](const util::AtomicTempName&) { return true; });

    const auto own_pid = static_cast<uint64_t>(::getpid());
    for (const fs::path& target : outside_targets) {
        const std::string target_name = target.filename().string();
        fs::path dir = target.parent_path();
        if (target_name.empty()) {
            continue;
        }
        // A bare name such as "wallet.dat" has an empty parent path and means the current
        // directory.
        if (dir.empty()) {
            dir = ".";
        }
        if (SameDirectory(dir, data_dir)) {
            continue;  // already cleaned above
        }
        const std::vector<fs::path> beside = util::RemoveAtomicTemporaries(dir, [&](const util::AtomicTempName& name) {
            // The dot matters: for "wallet.dat", "wallet.dat.meta" belongs but "wallet.dat2" does
            // not.
            const bool belongs = name.target == target_name || name.target.starts_with(target_name + ".");
            // A leftover may carry this process's own number after the system reused it, and
            // ProcessExists alone would keep it. Call this before the process starts writing
            // outside targets, or its own live temporary would match.
            return belongs && (name.pid == own_pid || !util::ProcessExists(name.pid));
        });
        removed.insert(removed.end(), beside.begin(), beside.end());
    }
    return removed;
}

}  // namespace brivane::daemon
