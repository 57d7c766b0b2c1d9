/*
 * Keeps one process-wide diagnostic log file and rotates it by size. OpenDebugLog configures the
 * single state behind ProcessLog and LogDebug feeds it; both end in members that take the same
 * mutex, so opening, rotating and writing cannot interleave. Write decides on rotation from a byte
 * counter held in memory, then formats, appends and flushes one line. Until Open has succeeded the
 * stream is closed and messages are dropped, so callers may log without checking whether a log was
 * asked for.
 */
#include "daemon/debug_log.h"

#include <array>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace brivane::daemon {
namespace {

// A shift by 20 multiplies by 1048576, so a limit of 10 becomes 10485760 bytes.
constexpr unsigned kMebibyteShift = 20;

// Changes A to Z and nothing else, whatever the locale; other bytes pass through, so "WARN"
// becomes "warn".
std::string LowerAscii(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lower;
}

// Megabytes to bytes; a count too large to shift saturates instead of wrapping to a small
// (or zero, i.e. disabled) threshold.
uint64_t MebibytesToBytes(uint64_t mebibytes) {
    // The bound is 2^44-1, the largest count that survives the shift; 2^44 itself would shift to
    // exactly 0.
    if (mebibytes > (std::numeric_limits<uint64_t>::max() >> kMebibyteShift)) {
        return std::numeric_limits<uint64_t>::max();
    }
    return mebibytes << kMebibyteShift;
}

std::string BackupPath(const std::string& path, uint64_t index) { return path + "." + std::to_string(index); }

DebugLogState& ProcessLog() {
    // Constructed on first use, destroyed (file closed) at process exit.
    static DebugLogState state;
    return state;
}

}  // namespace

std::optional<LogLevel> ParseLogLevel(std::string_view name) {
    const std::string lower = LowerAscii(name);
    if (lower == "debug") {
        return LogLevel::kDebug;
    }
    if (lower == "info") {
        return LogLevel::kInfo;
    }
    if (lower == "warn" || lower == "warning") {
        return LogLevel::kWarn;
    }
    if (lower == "error") {
        return LogLevel::kError;
    }
    return std::nullopt;
}

std::string LogTimestamp() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    // localtime_r fills this local struct instead of a buffer shared by the process, so threads
    // can format times at once. When it fails the text is empty and a log line starts with "[]".
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr) {
        return {};
    }
    std::array<char, 32> buffer{};
    const std::size_t length = std::strftime(buffer.data(), buffer.size(), "%Y-%m-%d %H:%M:%S", &local);
    return std::string(buffer.data(), length);
}

void DebugLogState::Open(const Options& options, std::ostream& warnings) {
    LogLevel level = LogLevel::kDebug;
    if (const auto parsed = ParseLogLevel(options.log_level)) {
        level = *parsed;
    } else {
        warnings << "[brivod] warn: invalid log level: " << options.log_level << " (falling back to debug level)\n";
    }

    std::lock_guard lock(mutex_);
    max_files_ = options.log_max_files;
    level_ = static_cast<int32_t>(level);
    max_bytes_ = MebibytesToBytes(options.log_max_size_mb);

    if (file_.is_open()) {
        // Opening a stream that still holds a file fails, so the previous one has to go first.
        file_.close();
    }
    path_ = options.debug_log_path;
    const std::filesystem::path parent = std::filesystem::path(path_).parent_path();
    // A bare name such as "debug.log" has no parent part and needs no directory.
    if (!parent.empty()) {
        std::error_code ignored;  // a failure shows up as the open failing below
        std::filesystem::create_directories(parent, ignored);
    }
    file_.clear();
    file_.open(path_, std::ios::out | std::ios::app | std::ios::binary);
    if (!file_.is_open()) {
        throw std::runtime_error("failed to open debug log: " + path_);
    }

    // Appending goes on in an existing file, so its bytes count towards the limit: with a limit of
    // 1 MiB, a file found at 900 KiB rotates after about 124 KiB more. The count starts at 0 when
    // the size cannot be read.
    current_size_ = 0;
    std::error_code size_error;
    const std::uintmax_t existing = std::filesystem::file_size(path_, size_error);
    if (!size_error) {
        current_size_ = existing;
    }

    const std::string banner = "---- brivod debug log started " + LogTimestamp() + " ----\n";
    file_ << banner;
    file_.flush();
    current_size_ += banner.size();
}

// The caller holds mutex_ and has checked that max_files_ is not 0; with 0 the loop would move
// nothing and the reopen would empty the log without a backup.
void DebugLogState::RotateLocked() {
    file_.close();
    // Shift backups up by one, oldest first, so that nothing is overwritten before it moved;
    // the former last backup is the one replaced and lost.
    for (uint64_t i = max_files_; i >= 1; --i) {
        // With three backups, ".2" moves to ".3", then ".1" to ".2", then the live file to ".1".
        const std::string source = i == 1 ? path_ : BackupPath(path_, i - 1);
        const std::string target = BackupPath(path_, i);
        std::error_code ignored;
        if (std::filesystem::exists(source, ignored)) {
            std::filesystem::rename(source, target, ignored);
        }
    }
    file_.clear();
    file_.open(path_, std::ios::out | std::ios::trunc | std::ios::binary);
    // A failed reopen leaves the stream closed: later lines are lost until the next start.
    current_size_ = 0;
}

void DebugLogState::Write(std::string_view message) {
    std::lock_guard lock(mutex_);
    if (!file_.is_open() || level_ > static_cast<int32_t>(LogLevel::kDebug)) {
        return;
    }
    // The test comes before the line is added, so a file can pass the limit by its last line: at
    // 1048570 of 1048576 bytes a 100-byte line is still appended, and the next call rotates.
    if (max_bytes_ != 0 && current_size_ >= max_bytes_ && !path_.empty() && max_files_ != 0) {
        RotateLocked();
        if (!file_.is_open()) {
            return;
        }
    }
    std::string line;
    // The fixed parts take 31 bytes: 19 for the time, 11 for the brackets and tag, 1 for the
    // newline.
    line.reserve(message.size() + 32);
    line.append("[").append(LogTimestamp()).append("] [DEBUG] ").append(message).push_back('\n');
    file_ << line;
    file_.flush();
    current_size_ += line.size();
}

void OpenDebugLog(const Options& options) {
    // A failed open throws out of here before the next line; at a level above debug that line is
    // dropped, though the banner was written.
    ProcessLog().Open(options, std::cerr);
    LogDebug("Debug log enabled at " + options.debug_log_path);
}

void LogDebug(std::string_view message) { ProcessLog().Write(message); }

}  // namespace brivane::daemon
