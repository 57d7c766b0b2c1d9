#ifndef BRIVANE_UTIL_FD_IO_H
#define BRIVANE_UTIL_FD_IO_H

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>

namespace brivane::util {

// Repeats a system call for as long as a signal interrupts it (-1 with errno EINTR) and returns
// its first other result, with errno as that call left it.
template <typename Call>
auto RetryOnEintr(Call call) -> decltype(call()) {
    for (;;) {
        const auto result = call();
        if (result != -1 || errno != EINTR) return result;
    }
}

// Whole-buffer transfers over a file descriptor. Each call that a signal interrupts is made
// again, and a short transfer is followed by another for the rest, until every byte has moved,
// a call fails, or (reads) the file ends.

// Writes all of `data` at the file position; false with errno set otherwise (EIO when a call
// wrote nothing).
bool WriteAll(int fd, std::span<const uint8_t> data);
// Writes all of `data` at `offset`, leaving the file position alone; errors as WriteAll.
bool PwriteAll(int fd, std::span<const uint8_t> data, uint64_t offset);

// How far a read got: the bytes read, and the errno of the call that failed (0 when the read
// stopped because `out` was full or the file ended).
struct ReadOutcome {
    std::size_t bytes = 0;
    int error = 0;
};
// Reads into `out` from the file position until it is full, the file ends or a call fails.
ReadOutcome ReadUpTo(int fd, std::span<uint8_t> out);
// Reads into `out` from `offset` on, leaving the file position alone; ends as ReadUpTo.
ReadOutcome PreadUpTo(int fd, std::span<uint8_t> out, uint64_t offset);
// Fills all of `out` from `offset` on; false with errno set otherwise (EIO when the file ends
// first).
bool PreadExact(int fd, std::span<uint8_t> out, uint64_t offset);

}  // namespace brivane::util

#endif  // BRIVANE_UTIL_FD_IO_H
