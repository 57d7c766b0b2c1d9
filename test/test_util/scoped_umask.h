#ifndef BRIVANE_TEST_TEST_UTIL_SCOPED_UMASK_H
#define BRIVANE_TEST_TEST_UTIL_SCOPED_UMASK_H

// Sets the process umask for a test and restores the previous one on every path out of it, so
// that a check of a file's mode does not depend on the umask the test was started with.

#include <sys/stat.h>

namespace brivane::test {

class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;
    ~ScopedUmask() { ::umask(previous_); }

private:
    mode_t previous_;
};

}  // namespace brivane::test

#endif  // BRIVANE_TEST_TEST_UTIL_SCOPED_UMASK_H
