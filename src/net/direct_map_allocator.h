#ifndef BRIVANE_NET_DIRECT_MAP_ALLOCATOR_H
#define BRIVANE_NET_DIRECT_MAP_ALLOCATOR_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace brivane::net {

// Blocks of kDirectMapBytes or more come straight from the kernel (an anonymous mapping each)
// and go straight back to it when freed; smaller ones come from the heap.
//
// Why: a connection's frame buffers grow to a whole frame (a megabyte for a block) on the
// thread that serves that peer. From the heap such a block would be carved from that thread's
// arena, and once freed it stays there as resident memory: after many short sessions the
// process holds a megabyte or two in each of dozens of arenas while using almost none of it.
// A peer can make us grow these buffers at will (it sends half a frame and leaves), so they are
// kept out of the heap.
inline constexpr std::size_t kDirectMapBytes = 256 * 1024;

void* DirectMapAllocate(std::size_t bytes);
void DirectMapFree(void* block, std::size_t bytes) noexcept;

template <class T>
struct DirectMapAllocator {
    using value_type = T;

    DirectMapAllocator() = default;
    template <class U>
    explicit DirectMapAllocator(const DirectMapAllocator<U>& /*other*/) {}

    T* allocate(std::size_t count) { return static_cast<T*>(DirectMapAllocate(count * sizeof(T))); }
    void deallocate(T* block, std::size_t count) noexcept { DirectMapFree(block, count * sizeof(T)); }

    template <class U>
    bool operator==(const DirectMapAllocator<U>& /*other*/) const {
        return true;
    }
};

// A frame buffer: bytes that may grow to a whole frame.
using FrameBytes = std::vector<uint8_t, DirectMapAllocator<uint8_t>>;

}  // namespace brivane::net

#endif  // BRIVANE_NET_DIRECT_MAP_ALLOCATOR_H
