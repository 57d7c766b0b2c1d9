/*
 * Fills a buffer from getrandom first and hands only the unfilled tail to /dev/urandom, so bytes
 * already delivered are kept. GetRandomBytes chains the two sources and reports failure through
 * its result and an optional text. The other two entry points build on it and turn failure into
 * abort(), so their callers have no error to check.
 */
#include "util/random.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/types.h>
#include <unistd.h>

#include "util/fd_io.h"

namespace brivane::util {
namespace {

void SetError(std::string* error, std::string text) {
    if (error != nullptr) *error = std::move(text);
}

// Closes the descriptor on every path out of the fallback reader.
class FdCloser {
public:
    explicit FdCloser(int fd) noexcept : fd_(fd) {}
    ~FdCloser() { ::close(fd_); }
    // A copy would close the same descriptor a second time.
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;

private:
    int fd_;
};

// Returns the number of bytes getrandom delivered; stops at the first failure that is not EINTR.
std::size_t FillFromGetrandom(uint8_t* buf, std::size_t len) noexcept {
    std::size_t filled = 0;
    while (filled < len) {
        // One call may deliver fewer bytes than asked for, so each continues at the first unfilled
        // byte.
        const ssize_t got = RetryOnEintr([&] { return ::getrandom(buf + filled, len - filled, 0); });
        if (got < 0) break;
        filled += static_cast<std::size_t>(got);
    }
    return filled;
}

// Fills buf[filled, len): with len 32 and filled 20 it reads the last 12 bytes.
bool FillFromUrandom(uint8_t* buf, std::size_t len, std::size_t filled, std::string* error) {
    const int fd = RetryOnEintr([] { return ::open("/dev/urandom", O_RDONLY | O_CLOEXEC); });
    if (fd < 0) {
        SetError(error, std::string("open(/dev/urandom) failed: ") + std::strerror(errno));
        return false;
    }
    FdCloser closer(fd);
    const ReadOutcome read = ReadUpTo(fd, std::span<uint8_t>(buf + filled, len - filled));
    if (read.error != 0) {
        SetError(error, std::string("read(/dev/urandom) failed: ") + std::strerror(read.error));
        return false;
    }
    // A read can end short without an error; a partly filled buffer still counts as failure.
    if (filled + read.bytes < len) {
        SetError(error, "read(/dev/urandom) returned EOF");
        return false;
    }
    return true;
}

}  // namespace

bool GetRandomBytes(uint8_t* buf, std::size_t len, std::string* error) {
    if (len == 0) return true;
    const std::size_t filled = FillFromGetrandom(buf, len);
    if (filled == len) return true;
    return FillFromUrandom(buf, len, filled, error);
}

void GetRandomBytesOrAbort(uint8_t* buf, std::size_t len) noexcept {
    // No error text is wanted here, and building one could throw inside a noexcept function.
    bool ok = false;
    try {
        ok = GetRandomBytes(buf, len, nullptr);
    } catch (...) {
        ok = false;
    }
    if (!ok) std::abort();
}

std::vector<uint8_t> RandomBytes(std::size_t n) {
    std::vector<uint8_t> out(n);
    GetRandomBytesOrAbort(out.data(), out.size());
    return out;
}

}  // namespace brivane::util
