#ifndef BRIVANE_DAEMON_DATA_DIR_LOCK_H
#define BRIVANE_DAEMON_DATA_DIR_LOCK_H

#include <filesystem>
#include <string>

namespace brivane::daemon {

// The lock file that marks a data directory as in use by one node.
inline constexpr const char* kDataDirLockFileName = ".lock";

// Exclusive ownership of a data directory for the life of this object: an flock on
// "<data_dir>/.lock", held through an open descriptor and released when the object goes (or the
// process ends, however it ends). Two nodes on one directory would append to the same block
// store and overwrite each other's snapshots.
class DataDirLock {
public:
    enum class Result {
        kAcquired,
        kInUse,         // another process holds the lock; nothing was changed
        kNoDirectory,   // the path is not a directory and cannot be made one
        kFailed,        // the lock file cannot be created or locked; see the error text
    };

    DataDirLock() = default;
    DataDirLock(const DataDirLock&) = delete;
    DataDirLock& operator=(const DataDirLock&) = delete;
    DataDirLock(DataDirLock&& other) noexcept;
    DataDirLock& operator=(DataDirLock&& other) noexcept;
    ~DataDirLock();

    // Creates `data_dir` (and its parents) when missing, then creates or opens the lock file
    // (never through a symbolic link) and takes the lock without waiting. On kFailed *error
    // holds the reason. Anything but kAcquired leaves this object without a lock.
    Result Acquire(const std::filesystem::path& data_dir, std::string* error);

    [[nodiscard]] bool held() const { return fd_ >= 0; }

private:
    void Release() noexcept;

    int fd_ = -1;
};

}  // namespace brivane::daemon

#endif  // BRIVANE_DAEMON_DATA_DIR_LOCK_H
