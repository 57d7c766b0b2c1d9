/*
 * Tests hex encoding in lower case, upper case and a caller's own alphabet, and decoding back to
 * bytes. Round trips over all byte values tie the two directions together, and a table of good and
 * bad texts fixes what the decoder leaves in its output.
 */
#include "util/hex.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_util/hex.h"

namespace brivane::util {
namespace {

TEST(HexEncode, LowerUpperAndCustomAlphabet) {
    const std::vector<uint8_t> bytes = {0x00, 0xAB, 0xFF, 0x10, 0x09};
    EXPECT_EQ(HexEncode(bytes), "00abff1009");
    EXPECT_EQ(HexEncodeUpper(bytes), "00ABFF1009");
    // Each half byte is an index into the 16 characters: 0xAB gives indexes 10 and 11, so "qr".
    EXPECT_EQ(HexEncodeWithAlphabet(bytes, "ghijklmnopqrstuv"), "ggqrvvhggp");
    EXPECT_EQ(HexEncode({}), "");
}

TEST(HexEncode, EveryByteValueRoundTrips) {
    std::vector<uint8_t> all(256);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
    const std::string text = HexEncode(all);
    // Compares with a separate test helper, since a round trip alone would miss an error that
    // encoder and decoder share.
    EXPECT_EQ(text, test::Hex(all));
    std::vector<uint8_t> back;
    ASSERT_TRUE(HexDecode(text, &back));
    EXPECT_EQ(back, all);
    // back still holds 256 bytes here, so the decoder has to replace old content and not append to
    // it.
    ASSERT_TRUE(HexDecode(HexEncodeUpper(all), &back));
    EXPECT_EQ(back, all);
}

TEST(HexEncode, AlphabetOfWrongLengthIsRefused) {
    const std::vector<uint8_t> bytes = {0xFF};
    // One character too few, then one too many: exactly 16 are required.
    EXPECT_THROW(HexEncodeWithAlphabet(bytes, "0123456789abcde"), std::invalid_argument);
    EXPECT_THROW(HexEncodeWithAlphabet(bytes, "0123456789abcdefg"), std::invalid_argument);
}

// Output before the call is {0xEE}; it shows which failures keep and which clear the output.
TEST(HexDecode, Table) {
    struct Case {
        std::string text;
        bool ok;
        std::vector<uint8_t> out;
    };
    const std::vector<uint8_t> kBefore = {0xEE};
    // An odd length is refused before the output is touched, whereas a bad character clears it,
    // even after a good pair as in "00zz".
    const Case cases[] = {
        {"", true, {}},
        {"00ABff", true, {0x00, 0xAB, 0xFF}},
        {"aBcD", true, {0xAB, 0xCD}},
        {"0123456789", true, {0x01, 0x23, 0x45, 0x67, 0x89}},
        {"abc", false, kBefore},  // odd length: output untouched
        {"0", false, kBefore},
        {"zz", false, {}},  // bad character: output cleared
        {"00zz", false, {}},
        {"0g", false, {}},
        {"g0", false, {}},
        {" 0", false, {}},
        {"0x", false, {}},
        {"-1", false, {}},
        {std::string("0\0", 2), false, {}},
        {"\xff\xff", false, {}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> out = kBefore;
        EXPECT_EQ(HexDecode(c.text, &out), c.ok) << "text: " << c.text;
        EXPECT_EQ(out, c.out) << "text: " << c.text;
    }
}

TEST(HexDecode, NullOutputFails) { EXPECT_FALSE(HexDecode("00", nullptr)); }

}  // namespace
}  // namespace brivane::util
