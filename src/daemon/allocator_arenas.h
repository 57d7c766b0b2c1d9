#ifndef BRIVANE_DAEMON_ALLOCATOR_ARENAS_H
#define BRIVANE_DAEMON_ALLOCATOR_ARENAS_H

namespace brivane::daemon {

// How many heaps ("arenas") the C library's allocator may keep for the node's threads.
//
// Why one: by default the allocator gives each thread a heap of its own (up to eight per core),
// and memory freed into a heap stays resident in it. A peer's receive thread parses every block
// that peer delivers, and the chain worker frees it once connected; the block's memory returns to
// the receiving thread's heap. With a heap per peer each one keeps the most blocks that peer ever
// had waiting at once, so during an initial download the process holds the sum of those marks
// (and each heap's own scraps) rather than the most blocks waiting at any one time. With one
// heap, what one peer's blocks freed serves the next block from any peer. The threads that
// allocate often (receive threads, the chain worker, the signature checkers) spend far longer
// between allocations than inside them, so sharing the heap's lock costs nothing measurable.
inline constexpr int kAllocatorArenas = 1;

// True when the environment already sets the allocator's arena limit, by MALLOC_ARENA_MAX or by a
// "glibc.malloc.arena_max" entry of GLIBC_TUNABLES (':'-separated NAME=VALUE entries): the
// operator's choice stands. Either argument may be null (the variable is not set).
bool ArenaLimitSetByEnvironment(const char* malloc_arena_max, const char* glibc_tunables);

// Limits the allocator to kAllocatorArenas, unless the environment sets the limit. Called first
// thing in main, before any thread starts (a heap made earlier would stay). Does nothing where
// the C library is not glibc.
void LimitAllocatorArenas();

}  // namespace brivane::daemon

#endif  // BRIVANE_DAEMON_ALLOCATOR_ARENAS_H
