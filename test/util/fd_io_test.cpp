#include "util/fd_io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace brivane::util {
namespace {

std::vector<uint8_t> Pattern(std::size_t n) {
    std::vector<uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return bytes;
}

TEST(FdIo, FileTransfersAtOffsetsAndAtTheEndOfTheFile) {
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::tmpfile(), &std::fclose);
    ASSERT_NE(file, nullptr);
    const int fd = ::fileno(file.get());
    const std::vector<uint8_t> data = Pattern(300);

    ASSERT_TRUE(WriteAll(fd, std::span(data).first(100)));
    ASSERT_TRUE(PwriteAll(fd, std::span(data).subspan(100), 100));
    std::vector<uint8_t> back(300);
    ASSERT_TRUE(PreadExact(fd, back, 0));
    EXPECT_EQ(back, data);

    // Past the end: an exact read fails with EIO, a read up to the end returns what is there.
    std::vector<uint8_t> tail(50);
    errno = 0;
    EXPECT_FALSE(PreadExact(fd, tail, 280));
    EXPECT_EQ(errno, EIO);
    const ReadOutcome partial = PreadUpTo(fd, tail, 280);
    EXPECT_EQ(partial.bytes, 20U);
    EXPECT_EQ(partial.error, 0);
    EXPECT_TRUE(std::equal(tail.begin(), tail.begin() + 20, data.begin() + 280));

    // A call that fails reports its own errno.
    const int read_only = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(read_only, 0);
    errno = 0;
    EXPECT_FALSE(WriteAll(read_only, data));
    EXPECT_EQ(errno, EBADF);
    ::close(read_only);
}

// Installs a handler for SIGUSR1 without SA_RESTART, so that the signal interrupts a blocked
// read or write (EINTR, or a short transfer), and restores the old disposition afterwards.
class InterruptingSignal {
public:
    InterruptingSignal() {
        struct sigaction action {};
        action.sa_handler = [](int) { delivered.fetch_add(1, std::memory_order_relaxed); };
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        ::sigaction(SIGUSR1, &action, &old_);
    }
    ~InterruptingSignal() { ::sigaction(SIGUSR1, &old_, nullptr); }
    InterruptingSignal(const InterruptingSignal&) = delete;
    InterruptingSignal& operator=(const InterruptingSignal&) = delete;

    // Signals `thread` a few times while it is expected to sit in a blocking call.
    static void Pester(std::thread& thread) {
        for (int i = 0; i < 10; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ::pthread_kill(thread.native_handle(), SIGUSR1);
        }
    }

    static inline std::atomic<int> delivered{0};

private:
    struct sigaction old_ {};
};

// A pipe takes at most its capacity per write and hands out what it holds per read, so both
// sides see short transfers; the signals add interrupted calls.
TEST(FdIo, WriterBlockedOnAFullPipeSurvivesSignalsAndShortTransfers) {
    const InterruptingSignal signal;
    int ends[2] = {-1, -1};
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const std::vector<uint8_t> big = Pattern(1 << 20);
    bool written = false;
    std::thread writer([&] {
        written = WriteAll(ends[1], big);
        ::close(ends[1]);
    });
    InterruptingSignal::Pester(writer);
    std::vector<uint8_t> received(big.size() + 1);
    const ReadOutcome all = ReadUpTo(ends[0], received);
    writer.join();
    ::close(ends[0]);
    EXPECT_TRUE(written);
    EXPECT_EQ(all.error, 0);
    received.resize(all.bytes);
    EXPECT_EQ(received, big);
    EXPECT_GT(InterruptingSignal::delivered.load(), 0);
}

TEST(FdIo, ReaderBlockedOnAnEmptyPipeSurvivesSignalsAndShortTransfers) {
    const InterruptingSignal signal;
    int ends[2] = {-1, -1};
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const std::vector<uint8_t> small = Pattern(1000);
    ReadOutcome got;
    std::vector<uint8_t> into(small.size());
    std::thread reader([&] { got = ReadUpTo(ends[0], into); });
    InterruptingSignal::Pester(reader);
    // Fed in two pieces: the first read returns short.
    const bool first = WriteAll(ends[1], std::span(small).first(600));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const bool second = WriteAll(ends[1], std::span(small).subspan(600));
    ::close(ends[1]);
    reader.join();
    ::close(ends[0]);
    EXPECT_TRUE(first && second);
    EXPECT_EQ(got.error, 0);
    EXPECT_EQ(got.bytes, small.size());
    EXPECT_EQ(into, small);
}

}  // namespace
}  // namespace brivane::util
