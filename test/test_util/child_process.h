#ifndef BRIVANE_TEST_TEST_UTIL_CHILD_PROCESS_H
#define BRIVANE_TEST_TEST_UTIL_CHILD_PROCESS_H

// A program a test starts (a node, a client) must not outlive the test program, even when that
// one dies without running a destructor: a sanitizer abort, a crash, or the test runner's
// time-out killing it. Such a child would keep its ports, its data directory and a core busy
// for as long as nobody notices it.

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace brivane::test {

// Called in the child between fork and exec, with `parent` the test program's pid read before
// the fork; only async-signal-safe calls. The kernel sends SIGKILL once the thread that forked
// ends, so a child must be started on a thread that outlives it (the test's own thread, which
// also waits for it). The request survives exec. A parent that died before the request was
// made would never deliver the signal: the child then sees another parent and ends at once.
inline void DieWithParent(pid_t parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) {
        ::_exit(127);
    }
}

}  // namespace brivane::test

#endif  // BRIVANE_TEST_TEST_UTIL_CHILD_PROCESS_H
