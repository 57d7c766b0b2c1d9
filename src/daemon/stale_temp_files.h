#ifndef BRIVANE_DAEMON_STALE_TEMP_FILES_H
#define BRIVANE_DAEMON_STALE_TEMP_FILES_H

#include <filesystem>
#include <vector>

namespace brivane::daemon {

// Removes the temporary files that the atomic writer (util::AtomicWriteFile) left behind when
// a process was killed mid-write; each can be as large as the UTXO snapshot. Only regular files
// whose names have exactly the writer's temporary shape are removed, and no directory is
// descended into:
//   - in `data_dir`, which the caller has locked, the temporaries of any target;
//   - beside each of `outside_targets` (files such as a wallet configured outside the data
//     directory), only the temporaries of that file and of its companions "<file>.<suffix>"
//     (the snapshot writes "utxo.dat.meta" beside "utxo.dat"), and only when the process named in the
//     temporary name is gone or is this process: such a directory is not covered by the lock.
// Returns the paths removed. Errors (an unreadable directory, a failed removal) are skipped.
std::vector<std::filesystem::path> RemoveStaleTempFiles(const std::filesystem::path& data_dir,
                                                        const std::vector<std::filesystem::path>& outside_targets);

}  // namespace brivane::daemon

#endif  // BRIVANE_DAEMON_STALE_TEMP_FILES_H
