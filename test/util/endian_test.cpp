/*
 * Checks the big- and little-endian loads and stores against one eight-byte array, read in forward
 * or reverse order.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "util/endian.h"

namespace brivane::util {
namespace {

TEST(Endian, WordsMatchTheirByteOrder) {
    const std::array<uint8_t, 8> bytes = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    EXPECT_EQ(LoadBe32(bytes.data()), 0x01234567u);
    EXPECT_EQ(LoadLe32(bytes.data()), 0x67452301u);
    EXPECT_EQ(LoadBe64(bytes.data()), 0x0123456789abcdefull);
    EXPECT_EQ(LoadLittleEndian<uint64_t>(bytes.data()), 0xefcdab8967452301ull);

    std::array<uint8_t, 8> out{};
    StoreBe64(out.data(), 0x0123456789abcdefull);
    EXPECT_EQ(out, bytes);
    // Cleared between stores, so bytes left from the previous one cannot satisfy the comparison.
    out.fill(0);
    StoreLittleEndian<uint64_t>(out.data(), 0xefcdab8967452301ull);
    EXPECT_EQ(out, bytes);
    out.fill(0);
    StoreBe32(out.data(), 0x01234567u);
    StoreLe32(out.data() + 4, 0xefcdab89u);
    EXPECT_EQ(out, bytes);
    // Evaluated by the compiler, so LoadBe32 must stay usable in constant expressions.
    static_assert(LoadBe32(std::array<uint8_t, 4>{0xff, 0, 0, 1}.data()) == 0xff000001u);
}

}  // namespace
}  // namespace brivane::util
