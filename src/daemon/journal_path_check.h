#ifndef BRIVANE_DAEMON_JOURNAL_PATH_CHECK_H
#define BRIVANE_DAEMON_JOURNAL_PATH_CHECK_H

#include <filesystem>
#include <optional>
#include <string>

namespace brivane::daemon {

// Start-up's look at the pool journal's path ("<mempool file>.journal"), for what the journal's
// own start-up read lets through: a character device (/dev/null, /dev/full, also behind a
// symbolic link) opens and reads as empty, but no record written to it is ever kept, so every
// payment would be refused. Returns the warning line for such a path, in the form the journal
// uses for the paths it refuses itself (a directory, a FIFO), else nothing: a missing file, a
// regular file, and every path the journal reports on its own.
std::optional<std::string> UnusableJournalWarning(const std::filesystem::path& journal);

}  // namespace brivane::daemon

#endif  // BRIVANE_DAEMON_JOURNAL_PATH_CHECK_H
