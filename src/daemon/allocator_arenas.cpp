/*
 * Caps the number of glibc malloc arenas through mallopt, unless the environment already sets a
 * limit.
 */
#include "daemon/allocator_arenas.h"

#include <cstdlib>
#include <string_view>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace brivane::daemon {

bool ArenaLimitSetByEnvironment(const char* malloc_arena_max, const char* glibc_tunables) {
    // A variable that is set but empty also counts.
    if (malloc_arena_max != nullptr) return true;
    if (glibc_tunables == nullptr) return false;
    constexpr std::string_view kTunable = "glibc.malloc.arena_max";
    std::string_view rest(glibc_tunables);
    // For "a=1:glibc.malloc.arena_max=2" the first pass compares "a" and skips past the colon; the
    // second matches. Names must match in full, and an entry without '=' is compared whole.
    while (!rest.empty()) {
        const std::size_t end = rest.find(':');
        const std::string_view entry = rest.substr(0, end);
        if (entry.substr(0, entry.find('=')) == kTunable) return true;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return false;
}

void LimitAllocatorArenas() {
#if defined(__GLIBC__)
    if (ArenaLimitSetByEnvironment(std::getenv("MALLOC_ARENA_MAX"), std::getenv("GLIBC_TUNABLES"))) return;
    // A refusal leaves the allocator as it was: more memory, nothing wrong.
    (void)mallopt(M_ARENA_MAX, kAllocatorArenas);
#endif
}

}  // namespace brivane::daemon
