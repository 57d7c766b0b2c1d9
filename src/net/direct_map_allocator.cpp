/*
 * Serves a block from the heap or from its own mapping, the byte count alone choosing which.
 */
#include "net/direct_map_allocator.h"

#include <sys/mman.h>

#include <new>

namespace brivane::net {

void* DirectMapAllocate(std::size_t bytes) {
    if (bytes < kDirectMapBytes) return ::operator new(bytes);
    void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
    return block;
}

void DirectMapFree(void* block, std::size_t bytes) noexcept {
    if (block == nullptr) return;
    // The count must equal the one allocated, since it repeats the choice made there.
    if (bytes < kDirectMapBytes) {
        ::operator delete(block);
        return;
    }
    ::munmap(block, bytes);
}

}  // namespace brivane::net
