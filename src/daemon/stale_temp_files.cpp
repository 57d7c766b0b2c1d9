#include "daemon/stale_temp_files.h"

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include "util/atomic_file.h"

namespace brivane::daemon {
namespace {

namespace fs = std::filesystem;

// A process with this id exists (possibly another user's, which kill reports as EPERM).
bool ProcessExists(uint64_t pid) {
    if (pid == 0 || pid > static_cast<uint64_t>(INT32_MAX)) {
        return false;
    }
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

bool SameDirectory(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    const bool same = fs::equivalent(a, b, ec);
    return !ec && same;
}

// Removes the regular files in `dir` that `stale` accepts (given their parsed temporary name).
template <typename Predicate>
void RemoveMatching(const fs::path& dir, Predicate stale, std::vector<fs::path>& removed) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        return;
    }
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) {
            return;
        }
        const fs::path path = it->path();
        const std::optional<util::AtomicTempName> name = util::ParseAtomicTempName(path.filename().string());
        std::error_code status_ec;
        // symlink_status: a link of that name was not made by the writer and is left alone.
        if (!name || !fs::is_regular_file(fs::symlink_status(path, status_ec)) || !stale(*name)) {
            continue;
        }
        std::error_code remove_ec;
        if (fs::remove(path, remove_ec)) {
            removed.push_back(path);
        }
    }
}

}  // namespace

std::vector<fs::path> RemoveStaleTempFiles(const fs::path& data_dir, const std::vector<fs::path>& outside_targets) {
    std::vector<fs::path> removed;
    RemoveMatching(data_dir, [](const util::AtomicTempName&) { return true; }, removed);

    const auto own_pid = static_cast<uint64_t>(::getpid());
    for (const fs::path& target : outside_targets) {
        const std::string target_name = target.filename().string();
        fs::path dir = target.parent_path();
        if (target_name.empty()) {
            continue;
        }
        if (dir.empty()) {
            dir = ".";
        }
        if (SameDirectory(dir, data_dir)) {
            continue;  // already cleaned above
        }
        RemoveMatching(
            dir,
            [&](const util::AtomicTempName& name) {
                const bool belongs = name.target == target_name || name.target.starts_with(target_name + ".");
                return belongs && (name.pid == own_pid || !ProcessExists(name.pid));
            },
            removed);
    }
    return removed;
}

}  // namespace brivane::daemon
