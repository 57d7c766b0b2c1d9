#ifndef BRIVANE_UTIL_ATOMIC_FILE_H
#define BRIVANE_UTIL_ATOMIC_FILE_H

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brivane::util {

// Permissions of the new file. kOwnerOnly creates it readable and writable by the owner
// only (0600) from the moment it exists, for secrets such as keys, wallets and cookies.
enum class FilePermissions {
    kProcessDefault,  // 0666 reduced by the process umask
    kOwnerOnly,       // 0600
};

// Replaces `target` in one atomic step: creates its missing parent directories, creates a
// fresh temporary file beside it (never following or reusing an existing file), lets
// `writer` fill it, flushes and fsyncs it, renames it over the target and syncs the
// directory. Readers see either the old or the new complete file. Returns false on
// failure, with the reason in *error when error is non-null; the target is then left as
// it was and the temporary file removed. On success *error is not touched.
//   "create_directories failed: <reason>", "failed to open temp file for write",
//   "writer failed" (only when *error is still empty: a writer may leave its own text),
//   "flush failed", "rename failed: <reason>".
bool AtomicWriteFile(const std::filesystem::path& target, const std::function<bool(std::ofstream&)>& writer,
                     std::string* error, FilePermissions permissions = FilePermissions::kProcessDefault);

// Makes a rename or a file creation in `dir` durable (the directory's fsync); "" is the
// working directory. Best effort: nothing is reported.
void SyncDirectory(const std::filesystem::path& dir);

// What the name of a temporary file made by AtomicWriteFile tells: the file name of its target
// and the id of the process that created it. The name is "<target>.tmp.<pid>.<ns>.<seq>" with
// the last three fields decimal digits only. A process killed mid-write leaves such a file.
struct AtomicTempName {
    std::string target;
    uint64_t pid = 0;
};

// The parts of `file_name` (a bare file name, no directory) when it has exactly the shape of
// AtomicWriteFile's temporary names with a non-empty target; nothing otherwise.
std::optional<AtomicTempName> ParseAtomicTempName(std::string_view file_name);

// AtomicWriteFile with a writer that writes all of `bytes` (nothing for an empty span).
bool AtomicWriteFileBytes(const std::filesystem::path& target, std::span<const uint8_t> bytes, std::string* error,
                          FilePermissions permissions = FilePermissions::kProcessDefault);

}  // namespace brivane::util

#endif  // BRIVANE_UTIL_ATOMIC_FILE_H
