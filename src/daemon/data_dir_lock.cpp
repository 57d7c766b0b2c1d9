#include "daemon/data_dir_lock.h"

#include <cerrno>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "util/fd_io.h"

namespace brivane::daemon {

DataDirLock::DataDirLock(DataDirLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DataDirLock& DataDirLock::operator=(DataDirLock&& other) noexcept {
    if (this != &other) {
        Release();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

DataDirLock::~DataDirLock() { Release(); }

void DataDirLock::Release() noexcept {
    if (fd_ >= 0) {
        // Closing the last descriptor of the open file drops the flock.
        ::close(fd_);
        fd_ = -1;
    }
}

DataDirLock::Result DataDirLock::Acquire(const std::filesystem::path& data_dir, std::string* error) {
    Release();
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    if (!std::filesystem::is_directory(data_dir, ec)) {
        return Result::kNoDirectory;
    }
    const std::filesystem::path path = data_dir / kDataDirLockFileName;
    // O_NOFOLLOW: a link planted at the lock's name must not make us create or lock a file
    // elsewhere. The file is never written; it exists only to carry the lock.
    const int fd =
        util::RetryOnEintr([&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600); });
    if (fd < 0) {
        if (error != nullptr) *error = "cannot open " + path.string() + ": " + std::generic_category().message(errno);
        return Result::kFailed;
    }
    const int rc = util::RetryOnEintr([fd] { return ::flock(fd, LOCK_EX | LOCK_NB); });
    if (rc != 0) {
        const int lock_errno = errno;
        ::close(fd);
        if (lock_errno == EWOULDBLOCK) {
            return Result::kInUse;
        }
        if (error != nullptr) *error = "cannot lock " + path.string() + ": " + std::generic_category().message(lock_errno);
        return Result::kFailed;
    }
    fd_ = fd;
    return Result::kAcquired;
}

}  // namespace brivane::daemon
