#include "util/fd_io.h"

#include <sys/types.h>
#include <unistd.h>

namespace brivane::util {
namespace {

// Runs `step(done)`, one read or write of the bytes from `done` on, until `size` bytes have
// moved, a call fails or one moves nothing.
template <typename Step>
ReadOutcome Transfer(std::size_t size, Step step) {
    ReadOutcome outcome;
    while (outcome.bytes < size) {
        const ssize_t n = RetryOnEintr([&] { return step(outcome.bytes); });
        if (n < 0) {
            outcome.error = errno;
            break;
        }
        if (n == 0) break;
        outcome.bytes += static_cast<std::size_t>(n);
    }
    return outcome;
}

// True when all `size` bytes moved; otherwise false with errno set to the failing call's
// errno, or to EIO when the transfer stopped at a call that moved nothing.
bool Whole(const ReadOutcome& outcome, std::size_t size) {
    if (outcome.bytes == size) return true;
    errno = outcome.error != 0 ? outcome.error : EIO;
    return false;
}

off_t At(uint64_t offset, std::size_t done) { return static_cast<off_t>(offset + done); }

}  // namespace

bool WriteAll(int fd, std::span<const uint8_t> data) {
    const ReadOutcome outcome =
        Transfer(data.size(), [&](std::size_t done) { return ::write(fd, data.data() + done, data.size() - done); });
    return Whole(outcome, data.size());
}

bool PwriteAll(int fd, std::span<const uint8_t> data, uint64_t offset) {
    const ReadOutcome outcome = Transfer(data.size(), [&](std::size_t done) {
        return ::pwrite(fd, data.data() + done, data.size() - done, At(offset, done));
    });
    return Whole(outcome, data.size());
}

ReadOutcome ReadUpTo(int fd, std::span<uint8_t> out) {
    return Transfer(out.size(), [&](std::size_t done) { return ::read(fd, out.data() + done, out.size() - done); });
}

ReadOutcome PreadUpTo(int fd, std::span<uint8_t> out, uint64_t offset) {
    return Transfer(out.size(), [&](std::size_t done) {
        return ::pread(fd, out.data() + done, out.size() - done, At(offset, done));
    });
}

bool PreadExact(int fd, std::span<uint8_t> out, uint64_t offset) {
    return Whole(PreadUpTo(fd, out, offset), out.size());
}

}  // namespace brivane::util
