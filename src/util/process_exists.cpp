/*
 * Probes for a process with signal 0, which makes kill check existence and permission but deliver
 * nothing.
 */
#include "util/process_exists.h"

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>

namespace brivane::util {

bool ProcessExists(uint64_t pid) {
    // To kill, 0 means the caller's own process group.
    if (pid == 0 || pid > static_cast<uint64_t>(INT32_MAX)) {
        return false;
    }
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace brivane::util
