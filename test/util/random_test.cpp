/*
 * Tests the random byte functions in two ways: directly, and in child processes whose system calls
 * are filtered. The direct tests check lengths, bounds and that calls differ. The death tests
 * install a seccomp filter that makes getrandom fail, so that GetRandomBytes has to use
 * /dev/urandom, and some of them break that path too. A filter cannot be removed once installed,
 * so it must only ever be set in the child that EXPECT_EXIT creates. The child reports through its
 * exit status and a bracketed message on stderr.
 */
#include "util/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace brivane::util {
namespace {

// True for an empty vector as well, so callers must pass at least one byte for the answer to mean
// anything.
bool AllZero(const std::vector<uint8_t>& v) {
    return std::all_of(v.begin(), v.end(), [](uint8_t b) { return b == 0; });
}

TEST(Random, ZeroLengthSucceedsWithoutTouchingTheBuffer) {
    std::string error = "untouched";
    EXPECT_TRUE(GetRandomBytes(nullptr, 0, &error));
    EXPECT_EQ(error, "untouched");
    GetRandomBytesOrAbort(nullptr, 0);
    EXPECT_TRUE(RandomBytes(0).empty());
}

TEST(Random, FillsWholeBufferAndDiffersBetweenCalls) {
    // Sizes around the single-call limits of the kernel interface; the last one needs
    // several getrandom calls.
    for (const std::size_t n : {std::size_t{1}, std::size_t{32}, std::size_t{257}, std::size_t{40} << 20}) {
        // Guard bytes around the buffer show that nothing is written outside it.
        std::vector<uint8_t> buf(n + 2, 0);
        std::string error;
        ASSERT_TRUE(GetRandomBytes(buf.data() + 1, n, &error)) << error;
        EXPECT_TRUE(error.empty());
        EXPECT_EQ(buf.front(), 0);
        EXPECT_EQ(buf.back(), 0);
        // A single random byte is zero once in 256 runs, so n = 1 is left out. For 32 bytes the
        // chance is 2^-256. The range stops one before end() to leave out the rear guard: with n =
        // 32 the vector holds 34 bytes and indices 1 to 32 are checked.
        if (n >= 32) {
            // The tail must be filled too: check the last 32 bytes are not all zero.
            EXPECT_FALSE(AllZero({buf.end() - 33, buf.end() - 1})) << n;
        }
    }
    const std::vector<uint8_t> a = RandomBytes(32);
    const std::vector<uint8_t> b = RandomBytes(32);
    ASSERT_EQ(a.size(), 32U);
    EXPECT_NE(a, b);
    std::vector<uint8_t> c(32);
    GetRandomBytesOrAbort(c.data(), c.size());
    EXPECT_NE(c, a);
}

// Runs in a forked child: makes getrandom unavailable, optionally breaks one step of the
// /dev/urandom fallback, then prints the outcome and exits 0 on success, 1 on failure.
enum class Break { kNothing, kOpen, kReadError, kReadEof };

[[noreturn]] void RunWithoutGetrandom(Break what) {
    std::vector<sock_filter> prog = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
    };
    // Appends a compare and return pair. The accumulator still holds the syscall number loaded
    // above, so no reload is needed; a mismatch skips one instruction and lands on the next pair
    // or the final allow.
    auto deny = [&prog](long nr, uint32_t err) {
        prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1));
        prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | err));
    };
    // An errno of 0 makes the call return 0, which for read() is end of file.
    if (what == Break::kOpen) deny(SYS_openat, EACCES);
    if (what == Break::kReadError) deny(SYS_read, EIO);
    if (what == Break::kReadEof) deny(SYS_read, 0);
    // Must come last: without it the mismatch jump of the last pair would leave the program, and
    // the kernel rejects such a filter.
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    // Points into the vector's storage, so nothing may be appended to prog from here on.
    sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};
    // An unprivileged process may install a filter only after setting no_new_privs, hence the
    // order. Exit code 2 matches none of the expected codes, so a missing seccomp shows up as a
    // test failure.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) != 0) {
        std::fputs("seccomp unavailable", stderr);
        ::_exit(2);
    }
    std::vector<uint8_t> buf(64, 0);
    std::string error;
    const bool ok = GetRandomBytes(buf.data(), buf.size(), &error);
    if (ok && AllZero(buf)) error = "buffer not filled";
    // The brackets let the anchored patterns match the whole message, so success with an empty
    // error is exactly "[]".
    std::fprintf(stderr, "[%s]", error.c_str());
    ::_exit(ok && !AllZero(buf) ? 0 : 1);
}

TEST(RandomDeathTest, UrandomFallbackAndItsErrors) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "seccomp filter written for x86-64";
#endif
    EXPECT_EXIT(RunWithoutGetrandom(Break::kNothing), ::testing::ExitedWithCode(0), "^\\[\\]$");
    EXPECT_EXIT(RunWithoutGetrandom(Break::kOpen), ::testing::ExitedWithCode(1),
                "^\\[open\\(/dev/urandom\\) failed: Permission denied\\]$");
    EXPECT_EXIT(RunWithoutGetrandom(Break::kReadError), ::testing::ExitedWithCode(1),
                "^\\[read\\(/dev/urandom\\) failed: Input/output error\\]$");
    EXPECT_EXIT(RunWithoutGetrandom(Break::kReadEof), ::testing::ExitedWithCode(1),
                "^\\[read\\(/dev/urandom\\) returned EOF\\]$");
}

TEST(RandomDeathTest, OrAbortVariantsAbortWhenNoSourceDelivers) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "seccomp filter written for x86-64";
#endif
    // Blocks both getrandom and openat, then runs the call. If the call returns, the child exits
    // with 0, which KilledBySignal(SIGABRT) does not accept.
    auto without_any_source = [](auto call) {
        std::vector<sock_filter> prog = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) != 0)
            ::_exit(2);
        call();
        ::_exit(0);
    };
    EXPECT_EXIT(without_any_source([] { (void)RandomBytes(16); }), ::testing::KilledBySignal(SIGABRT), "");
    EXPECT_EXIT(without_any_source([] {
                    uint8_t buf[16];
                    GetRandomBytesOrAbort(buf, sizeof buf);
                }),
                ::testing::KilledBySignal(SIGABRT), "");
}

}  // namespace
}  // namespace brivane::util
