#include "daemon/journal_path_check.h"

#include <system_error>

namespace brivane::daemon {

std::optional<std::string> UnusableJournalWarning(const std::filesystem::path& journal) {
    std::error_code ec;
    // status() follows a symbolic link to what it names; an error (nothing there) is a new file.
    if (std::filesystem::status(journal, ec).type() != std::filesystem::file_type::character) return std::nullopt;
    return "[mempool] warn: failed to read the mempool journal: " + journal.string() + ": not a regular file\n";
}

}  // namespace brivane::daemon
