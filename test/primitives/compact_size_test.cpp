/*
 * Checks the readers and writers for fixed-width integers and variable-length counts. Writers
 * append to a byte vector; readers take a buffer and an offset, which moves past the value on
 * success and stays put on failure. Counts have a canonical form, read strictly, and a legacy
 * form, read leniently, and one table pairs each writer with its reader.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "primitives/serialize.h"
#include "test_util/hex.h"

namespace brivane::primitives {
namespace {

using test::Hex;
using test::Unhex;

TEST(Integers, LittleEndianRoundTrip) {
    std::vector<uint8_t> out;
    // The twelve bytes run from 01 to 0c without repeats, so a swapped or shifted byte shows.
    WriteU32(out, 0x04030201);
    WriteU64(out, 0x0C0B0A0908070605ULL);
    EXPECT_EQ(Hex(out), "0102030405060708090a0b0c");

    std::size_t offset = 0;
    uint32_t a = 0;
    uint64_t b = 0;
    ASSERT_TRUE(ReadU32(out, offset, &a));
    ASSERT_TRUE(ReadU64(out, offset, &b));
    EXPECT_EQ(a, 0x04030201U);
    EXPECT_EQ(b, 0x0C0B0A0908070605ULL);
    EXPECT_EQ(offset, 12U);
}

TEST(Integers, ShortReadLeavesOffset) {
    const std::vector<uint8_t> buf = Unhex("0102030405060708");
    // Three bytes remain and four are needed; from offset 1 below, seven remain and eight are
    // needed.
    std::size_t offset = 5;
    uint32_t a = 7;
    uint64_t b = 7;
    EXPECT_FALSE(ReadU32(buf, offset, &a));
    EXPECT_EQ(offset, 5U);
    EXPECT_EQ(a, 7U);
    offset = 1;
    EXPECT_FALSE(ReadU64(buf, offset, &b));
    EXPECT_EQ(offset, 1U);
    // Here a check on size minus offset would wrap to a huge unsigned number and let the read
    // through.
    offset = 100;  // beyond the buffer
    EXPECT_FALSE(ReadU32(buf, offset, &a));
    EXPECT_EQ(offset, 100U);
}

struct Encoding {
    uint64_t value;
    const char* canonical;
    const char* legacy;
};

// The rows sit on both sides of each change of form. The columns differ only from 253 to 65535,
// where legacy puts four value bytes after fd instead of two: 300 is 0x012c, so fd2c01 or
// fd2c010000.
const Encoding kEncodings[] = {
    {0, "00", "00"},
    {252, "fc", "fc"},
    {253, "fdfd00", "fdfd000000"},
    {300, "fd2c01", "fd2c010000"},
    {65535, "fdffff", "fdffff0000"},
    {65536, "fe00000100", "fe00000100"},
    {0xFFFFFFFF, "feffffffff", "feffffffff"},
    {0x100000000ULL, "ff0000000001000000", "ff0000000001000000"},
    {std::numeric_limits<uint64_t>::max(), "ffffffffffffffffff", "ffffffffffffffffff"},
};

TEST(CompactSize, WritersAndReadersAgree) {
    for (const Encoding& e : kEncodings) {
        std::vector<uint8_t> canonical;
        WriteCompactSize(canonical, e.value);
        EXPECT_EQ(Hex(canonical), e.canonical) << e.value;
        EXPECT_EQ(CompactSizeLength(e.value), canonical.size()) << e.value;

        std::vector<uint8_t> legacy;
        WriteLegacyCompactSize(legacy, e.value);
        EXPECT_EQ(Hex(legacy), e.legacy) << e.value;

        // Each form reads back through its own reader.
        for (const auto& [bytes, lenient] : {std::pair{canonical, false}, std::pair{legacy, true}}) {
            std::size_t offset = 0;
            uint64_t v = 0;
            const bool ok = lenient ? ReadCompactSizeLenient(bytes, offset, &v)
                                    : ReadCompactSize(bytes, offset, &v);
            ASSERT_TRUE(ok) << Hex(bytes);
            EXPECT_EQ(v, e.value);
            EXPECT_EQ(offset, bytes.size());
        }
    }
}

// value is compared only when ok is true; consumed is checked either way and is 0 for a refusal,
// since the offset must not move.
struct ReadCase {
    const char* bytes;
    bool ok;
    uint64_t value;
    std::size_t consumed;
};

TEST(CompactSize, CanonicalReaderRefusesLongFormsAndTruncation) {
    // The first three rows are complete but not the shortest form of their value, and that alone
    // gets them refused.
    const ReadCase cases[] = {
        {"fdfc00", false, 0, 0},              // 252 in three bytes
        {"feffff0000", false, 0, 0},          // 65535 in five bytes
        {"ffffffffff00000000", false, 0, 0},  // 0xFFFFFFFF in nine bytes
        {"fd2c010000", true, 300, 3},         // legacy form: the canonical part reads, rest left
        {"", false, 0, 0},
        {"fd", false, 0, 0},
        {"fdfd", false, 0, 0},
        {"fe000001", false, 0, 0},
        {"ff00000000010000", false, 0, 0},
        {"fc00", true, 252, 1},
    };
    for (const ReadCase& c : cases) {
        const std::vector<uint8_t> buf = Unhex(c.bytes);
        std::size_t offset = 0;
        uint64_t v = 0;
        EXPECT_EQ(ReadCompactSize(buf, offset, &v), c.ok) << c.bytes;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.bytes;
        }
        EXPECT_EQ(offset, c.consumed) << c.bytes;
    }
}

TEST(CompactSize, LenientReader) {
    // Longer forms than needed pass here, yet fdfd00, the canonical 253, fails because fd calls
    // for four bytes. Neither reader can stand in for the other.
    const ReadCase cases[] = {
        {"feffff0000", true, 65535, 5},
        {"ffffffffff00000000", true, 0xFFFFFFFF, 9},
        {"fdfc00", false, 0, 0},  // after FD four bytes must follow
        {"fdfc000000", true, 252, 5},
        {"fd2c01abcd", true, 300, 5},  // upper two bytes ignored, all four consumed
        {"fdfd00", false, 0, 0},
        {"fe000001", false, 0, 0},
        {"ff00000000000000", false, 0, 0},
        {"00", true, 0, 1},
    };
    for (const ReadCase& c : cases) {
        const std::vector<uint8_t> buf = Unhex(c.bytes);
        std::size_t offset = 0;
        uint64_t v = 0;
        EXPECT_EQ(ReadCompactSizeLenient(buf, offset, &v), c.ok) << c.bytes;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.bytes;
        }
        EXPECT_EQ(offset, c.consumed) << c.bytes;
    }
}

TEST(CompactSize, ReadsAtOffset) {
    const std::vector<uint8_t> buf = Unhex("aabbfd2c01fc");
    // The first read moves the offset from 2 to 5 and the second to 6, the end.
    std::size_t offset = 2;
    uint64_t v = 0;
    ASSERT_TRUE(ReadCompactSize(buf, offset, &v));
    EXPECT_EQ(v, 300U);
    ASSERT_TRUE(ReadCompactSize(buf, offset, &v));
    EXPECT_EQ(v, 252U);
    EXPECT_EQ(offset, buf.size());
    EXPECT_FALSE(ReadCompactSize(buf, offset, &v));
    offset = buf.size() + 1;
    EXPECT_FALSE(ReadCompactSizeLenient(buf, offset, &v));
}

}  // namespace
}  // namespace brivane::primitives
