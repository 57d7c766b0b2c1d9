// Frame buffers large enough to hold a block are mappings of their own, given back to the
// system when freed, so short sessions that grew them leave no resident memory in the heap.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "net/direct_map_allocator.h"

namespace brivane::net {
namespace {

// Whether a mapping of this process begins exactly at `address`.
bool MappingStartsAt(const void* address) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (std::stoull(line.substr(0, line.find('-')), nullptr, 16) == reinterpret_cast<std::uintptr_t>(address))
            return true;
    }
    return false;
}

TEST(DirectMapAllocator, LargeBuffersAreMappingsOfTheirOwnAndGoBackWhenFreed) {
    FrameBytes block(1'048'650, 1);
    const void* large = block.data();
    EXPECT_TRUE(MappingStartsAt(large));
    block = FrameBytes();
    EXPECT_FALSE(MappingStartsAt(large));

    // Small buffers stay on the heap, where reuse is cheap.
    FrameBytes small(kDirectMapBytes - 1, 1);
    EXPECT_FALSE(MappingStartsAt(small.data()));
    // Growing past the line moves the bytes into a mapping.
    small.resize(2 * kDirectMapBytes, 2);
    EXPECT_TRUE(MappingStartsAt(small.data()));
    EXPECT_EQ(small.front(), 1);
    EXPECT_EQ(small.back(), 2);
}

}  // namespace
}  // namespace brivane::net
