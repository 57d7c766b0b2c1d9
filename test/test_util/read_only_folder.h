#ifndef BRIVANE_TEST_UTIL_READ_ONLY_FOLDER_H
#define BRIVANE_TEST_UTIL_READ_ONLY_FOLDER_H

// A folder in which no name can be created, removed or renamed while the guard lives, though the
// files already in it stay writable: what a folder the process has no write permission on is.
// Root passes over permission bits, so for root the folder is made immutable instead; where
// neither holds (no such right, a file system without the flag), Made() says so and the test
// skips.
#include <filesystem>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace brivane::test {

class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(std::filesystem::path folder) : folder_(std::move(folder)) {
        if (::geteuid() != 0) {
            std::error_code ec;
            std::filesystem::permissions(folder_,
                                         std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec, ec);
            made_ = !ec;
            by_permissions_ = made_;
            return;
        }
        made_ = SetImmutable(true);
    }
    ~ReadOnlyFolder() {
        if (!made_) return;
        if (by_permissions_) {
            std::error_code ec;
            std::filesystem::permissions(folder_, std::filesystem::perms::owner_all, ec);
        } else {
            SetImmutable(false);
        }
    }
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

    [[nodiscard]] bool Made() const { return made_; }

private:
    bool SetImmutable(bool on) const {
        const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return false;
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (done) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return done;
    }

    std::filesystem::path folder_;
    bool made_ = false;
    bool by_permissions_ = false;
};

}  // namespace brivane::test

#endif  // BRIVANE_TEST_UTIL_READ_ONLY_FOLDER_H
