/*
 * Sweeps one directory for leftovers of atomic writes: an entry goes when its name parses, it is a
 * regular file and the caller's predicate agrees.
 */
#include "util/atomic_temp_cleanup.h"

#include <optional>
#include <system_error>

namespace brivane::util {

namespace fs = std::filesystem;

std::vector<fs::path> RemoveAtomicTemporaries(const fs::path& dir,
                                              const std::function<bool(const AtomicTempName&)>& stale) {
    std::vector<fs::path> removed;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        return removed;
    }
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) {
            return removed;
        }
        const fs::path path = it->path();
        const std::optional<AtomicTempName> name = ParseAtomicTempName(path.filename().string());
        // Test order matters: `stale` is called only with a parsed name, and a failed status query
        // counts as not regular, so that entry stays.
        std::error_code status_ec;
        // symlink_status: a link of that name was not made by the writer and is left alone.
        if (!name || !fs::is_regular_file(fs::symlink_status(path, status_ec)) || !stale(*name)) {
            continue;
        }
        // remove also gives false when the file is already gone, so the result lists only what
        // this call deleted.
        std::error_code remove_ec;
        if (fs::remove(path, remove_ec)) {
            removed.push_back(path);
        }
    }
    return removed;
}

}  // namespace brivane::util
