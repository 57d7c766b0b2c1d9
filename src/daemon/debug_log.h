#ifndef BRIVANE_DAEMON_DEBUG_LOG_H
#define BRIVANE_DAEMON_DEBUG_LOG_H

#include <cstdint>
#include <fstream>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "daemon/options.h"

namespace brivane::daemon {

enum class LogLevel : int32_t {
    kDebug = 0,
    kInfo = 1,
    kWarn = 2,
    kError = 3,
};

// "debug", "info", "warn"/"warning", "error" in any letter case; nothing for other words.
std::optional<LogLevel> ParseLogLevel(std::string_view name);

// The current system time in the process's local time zone, "%Y-%m-%d %H:%M:%S".
std::string LogTimestamp();

// An optional append-only diagnostic file. Every line is "[<local time>] [DEBUG] <message>" and
// is written only at level debug; when both a size limit and a backup count are set, a file
// that has reached the limit is moved to "<path>.1" (older backups shift up, the oldest is
// dropped) before the next line, which starts a new empty file.
//
// Thread-safe: one mutex guards the state and every write; it is a leaf lock (nothing else is
// locked or called out while it is held).
class DebugLogState {
public:
    DebugLogState() = default;
    DebugLogState(const DebugLogState&) = delete;
    DebugLogState& operator=(const DebugLogState&) = delete;

    // Configures from the options and opens `options.debug_log_path` for appending, creating
    // missing parent directories, then writes the start banner whatever the level. An unknown
    // level name writes a warning to `warnings` and falls back to debug. Throws
    // std::runtime_error "failed to open debug log: <path>". Reopening closes the previous file.
    void Open(const Options& options, std::ostream& warnings);

    // Appends one line (rotating first when due). Does nothing while no file is open or above
    // level debug; write failures are silently lost.
    void Write(std::string_view message);

private:
    void RotateLocked();

    std::mutex mutex_;
    std::ofstream file_;
    std::string path_;
    int32_t level_ = 0;
    uint64_t max_bytes_ = 0;  // 0 = no rotation
    uint64_t max_files_ = 0;  // 0 = no rotation
    // Bytes in the current file as this process counts them: its size when opened plus every
    // byte written since. Rotation compares this, not the file's size on disk.
    uint64_t current_size_ = 0;
};

// The process-wide log: OpenDebugLog is the start-up step run when "--debug-log" is given (it
// also logs "Debug log enabled at <path>"); LogDebug writes one message and does nothing when
// no log was opened. Only the start-up unit writes to it.
void OpenDebugLog(const Options& options);
void LogDebug(std::string_view message);

}  // namespace brivane::daemon

#endif  // BRIVANE_DAEMON_DEBUG_LOG_H
