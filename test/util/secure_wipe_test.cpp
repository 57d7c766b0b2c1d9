/*
 * Checks that SecureWipe zeroes the bytes it is given and no others, and that the vector and
 * string overloads also leave the container empty.
 */
#include "util/secure_wipe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace brivane::util {
namespace {

TEST(SecureWipe, ZeroesExactlyTheGivenRange) {
    std::array<uint8_t, 8> buf{};
    buf.fill(0xAA);
    // Covers indices 2 to 5, leaving two 0xAA bytes on either side to reveal an overrun.
    SecureWipe(buf.data() + 2, 4);
    EXPECT_EQ(buf, (std::array<uint8_t, 8>{0xAA, 0xAA, 0, 0, 0, 0, 0xAA, 0xAA}));
    SecureWipe(nullptr, 16);  // no-ops
    SecureWipe(buf.data(), 0);
    EXPECT_EQ(buf[0], 0xAA);
}

TEST(SecureWipe, ContainerOverloadsZeroTheBytesAndEmptyTheContainer) {
    std::vector<uint8_t> bytes(100, 0x5C);
    // Taken before the wipe, because the emptied container no longer gives access to its old bytes
    // through its own range.
    const uint8_t* storage = bytes.data();
    SecureWipe(bytes);
    EXPECT_TRUE(bytes.empty());
    // clear() keeps the allocation, so the old bytes can still be inspected.
    EXPECT_TRUE(std::all_of(storage, storage + 100, [](uint8_t b) { return b == 0; }));

    std::string secret(64, 'p');
    const char* chars = secret.data();
    SecureWipe(secret);
    EXPECT_TRUE(secret.empty());
    EXPECT_TRUE(std::all_of(chars, chars + 64, [](char c) { return c == 0; }));

    std::array<uint8_t, 4> key = {1, 2, 3, 4};
    // A span has a fixed extent, so this overload only zeroes.
    SecureWipe(std::span<uint8_t>(key));
    EXPECT_EQ(key, (std::array<uint8_t, 4>{}));
}

}  // namespace
}  // namespace brivane::util
