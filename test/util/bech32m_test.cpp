/*
 * Tests the Bech32m text form of witness programs in both directions. Bech32mEncode turns a prefix
 * (HRP), a version and program bytes into text; Bech32mDecode checks text against an expected
 * prefix and hands version and program back through pointers that may be null. Fixed strings and
 * single-fault variants pin down what is accepted, and a loop over versions and lengths checks
 * that the two functions undo each other. Outputs are often preset to marker values, which reveal
 * what a call wrote.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "test_util/hex.h"
#include "util/bech32m.h"

namespace brivane::util {
namespace {

using test::Hex;
using test::Unhex;

// Converts ASCII letters only, independent of the locale; digits and other characters pass through
// unchanged.
std::string LowerCase(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The prefix ends at the last '1', since that character is not in the data alphabet but may occur
// in a prefix: "BC1SW50QGDZ25J" gives "bc".
std::string HrpOf(std::string_view text) { return LowerCase(text.substr(0, text.rfind('1'))); }

TEST(Bech32m, PublishedValidStrings) {
    struct Case {
        const char* text;
        uint8_t version;
        const char* program;
    };
    // Version 1 appears with programs of 1, 32 and 40 bytes: the decoder does not tie the program
    // length to the version.
    const Case cases[] = {
        {"bc1pw508d6qejxtdg4y5r3zarvary0c5xw7kw508d6qejxtdg4y5r3zarvary0c5xw7kt5nd6y", 1,
         "751e76e8199196d454941c45d1b3a323f1433bd6751e76e8199196d454941c45d1b3a323f1433bd6"},
        {"BC1SW50QGDZ25J", 16, "751e"},
        {"bc1zw508d6qejxtdg4y5r3zarvaryvaxxpcs", 2, "751e76e8199196d454941c45d1b3a323"},
        {"tb1pqqqqp399et2xygdj5xreqhjjvcmzhxw4aywxecjdzew6hylgvsesf3hn0c", 1,
         "000000c4a5cad46221b2a187905e5266362b99d5e91c6ce24d165dab93e86433"},
        {"bc1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqzk5jj0", 1,
         "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"},
        {"bc1pw5dgrnzv", 1, "75"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Lies outside the valid range 0 to 16, so a version that was never stored cannot pass for
        // a decoded one.
        uint8_t version = 0xEE;
        std::vector<uint8_t> program;
        ASSERT_TRUE(Bech32mDecode(c.text, HrpOf(c.text), &version, &program));
        EXPECT_EQ(version, c.version);
        EXPECT_EQ(Hex(program), c.program);
        // The encoder reproduces the lower-case form.
        EXPECT_EQ(Bech32mEncode(HrpOf(c.text), c.version, program), LowerCase(c.text));
        // An empty expected HRP accepts any HRP.
        EXPECT_TRUE(Bech32mDecode(c.text, "", nullptr, nullptr));
    }
}

TEST(Bech32m, PublishedInvalidStrings) {
    struct Case {
        const char* text;
        const char* expected_hrp;
        const char* why;
    };
    // Apart from the "tc" row, the expected prefix matches the text, so the refusal must come from
    // something else. On padding: 32 bytes are 256 bits, which take 52 five-bit characters or 260
    // bits, and the 4 spare bits must be zero.
    const Case cases[] = {
        {"BC1QW508D6QEJXTDG4Y5R3ZARVARY0C5XW7KV8F3T4", "bc", "bech32 checksum"},
        {"tb1qrp33g0q5c5txsp9arysrx4k6zdkfs4nce4xj0gdcccefvpysxf3q0sl5k7", "tb", "bech32 checksum"},
        {"bc1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqh2y7hd", "bc", "bech32 checksum"},
        {"tb1z0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqglt7rf", "tb", "bech32 checksum"},
        {"BC1S0XLXVLHEMJA6C4DQV22UAPCTQUPFHLXM9H8Z3K2E72Q4K9HCZ7VQ54WELL", "bc", "bech32 checksum"},
        {"tc1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vq5zuyut", "bc", "prefix mismatch"},
        {"bc1p38j9r5y49hruaue7wxjce0updqjuyyx0kh56v8s25huc6995vvpql3jow4", "bc", "invalid character"},
        {"BC130XLXVLHEMJA6C4DQV22UAPCTQUPFHLXM9H8Z3K2E72Q4K9HCZ7VQ7ZWS8R", "bc", "version above 16"},
        {"tb1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vq47Zagq", "tb", "mixed case"},
        {"bc1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7v07qwwzcrf", "bc", "more than 4 padding bits"},
        {"tb1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vpggkg4j", "tb", "non-zero padding"},
        {"bc1gmk9yu", "bc", "no version value"},
    };
    for (const Case& c : cases) {
        // The reason is shown only in failure messages; the decoder returns just false and does
        // not say which rule was broken.
        SCOPED_TRACE(std::string(c.text) + " (" + c.why + ")");
        std::vector<uint8_t> program{0x42};
        EXPECT_FALSE(Bech32mDecode(c.text, c.expected_hrp, nullptr, &program));
        EXPECT_EQ(program, std::vector<uint8_t>{0x42}) << "program written on failure";
    }
}

TEST(Bech32m, TextShapeRules) {
    // A valid 90-character text (version 1, 50-byte program) and one character more.
    const std::vector<uint8_t> program50(50, 0x33);
    // The length adds up as 2 for the prefix, 1 separator, 1 version, 400 / 5 = 80 for the program
    // and 6 for the checksum: 90.
    const std::string longest = Bech32mEncode("bc", 1, program50);
    ASSERT_EQ(longest.size(), 90U);
    EXPECT_TRUE(Bech32mDecode(longest, "bc", nullptr, nullptr));
    // The encoder does not enforce the 90-character limit; it builds this text, and only the
    // decoder refuses it.
    const std::string too_long = Bech32mEncode("bcd", 1, program50);
    ASSERT_EQ(too_long.size(), 91U);
    EXPECT_FALSE(Bech32mDecode(too_long, "bcd", nullptr, nullptr));

    const std::string valid = "bc1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqzk5jj0";
    struct Case {
        std::string text;
        std::string expected_hrp;
        const char* why;
    };
    // In the third row five characters follow the last '1', fewer than the six a checksum needs.
    // In the last row index 10 changes from 'h' to 'q', both in the alphabet, so the checksum has
    // to catch it.
    const Case cases[] = {
        {"bc1qqqq", "bc", "shorter than 8 characters"},
        {"bcqpzry9x8gf2tvdw0s3jn54", "", "no separator"},
        {"bc1pw5dgrnz1abcde", "", "last separator followed by five characters"},
        {valid, "tb", "other HRP"},
        {valid, "b", "HRP of another length"},
        {"1pw5dgrnzv", "bc", "empty HRP when one is expected"},
        {std::string("b\x7f") + valid.substr(2), "", "HRP character above 126"},
        {"bc 1pw5dgrnzv", "", "HRP character below 33"},
        {valid.substr(0, valid.size() - 1) + "b", "bc", "checksum character changed"},
        {valid.substr(0, 10) + "q" + valid.substr(11), "bc", "data character changed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_FALSE(Bech32mDecode(c.text, c.expected_hrp, nullptr, nullptr));
    }
}

TEST(Bech32m, HrpMatchingIgnoresCaseAndEmptyHrpIsAcceptedWhenNoneIsExpected) {
    const std::string lower = "bc1pw5dgrnzv";
    EXPECT_TRUE(Bech32mDecode(lower, "BC", nullptr, nullptr));
    EXPECT_TRUE(Bech32mDecode("BC1PW5DGRNZV", "bc", nullptr, nullptr));

    // Texts with an empty HRP (checksums from an independent implementation): accepted only
    // when the caller expects no particular HRP.
    EXPECT_EQ(Bech32HrpExpand(""), std::vector<uint8_t>{0});
    uint8_t version = 0;
    std::vector<uint8_t> program;
    // The separator comes first, so the prefix is empty. 'p' is version 1; 'w' and '5' are 14 and
    // 20, in bits 01110 10100, which regroup to 01110101 = 0x75 and two zero padding bits.
    EXPECT_TRUE(Bech32mDecode("1pw5pkaz67", "", &version, &program));
    EXPECT_EQ(version, 1);
    EXPECT_EQ(Hex(program), "75");
    EXPECT_FALSE(Bech32mDecode("1pw5pkaz67", "x", nullptr, nullptr));
    EXPECT_TRUE(Bech32mDecode("x1pw5kcxhtw", "X", nullptr, nullptr));
}

TEST(Bech32m, EncodeRefusesBadHrpAndVersion) {
    struct Case {
        std::string hrp;
        uint8_t version;
        const char* error;
    };
    const Case cases[] = {
        {"", 1, "Invalid HRP"},
        {"b c", 1, "Invalid HRP"},
        {std::string("b\x7f"), 1, "Invalid HRP"},
        {std::string(84, 'a'), 1, "Invalid HRP"},
        {"bc", 17, "Invalid witness version"},
        {"bc", 255, "Invalid witness version"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hrp);
        try {
            (void)Bech32mEncode(c.hrp, c.version, Unhex("751e"));
            // Reached only when nothing was thrown; an exception of another type is not caught
            // here and fails the test too.
            ADD_FAILURE() << "expected std::invalid_argument";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
    // 83 characters is the longest prefix and 16 the highest version; the table above holds the
    // first values beyond both, 84 and 17.
    EXPECT_NO_THROW((void)Bech32mEncode(std::string(83, 'a'), 16, {}));
    // '!' is 33 and '~' is 126, the two ends of the permitted prefix characters.
    EXPECT_NO_THROW((void)Bech32mEncode("!~", 0, {}));
}

TEST(Bech32m, HrpExpansionLowerCases) {
    // The expansion lists the high three bits of each lower-cased character, a zero, then the low
    // five bits: 'b' is 0x62 and gives 03 and 02, 'r' is 0x72 and gives 03 and 12.
    EXPECT_EQ(Hex(Bech32HrpExpand("BrV")), "03030300021216");
    EXPECT_EQ(Bech32HrpExpand("brv"), Bech32HrpExpand("BRV"));
}

TEST(Bech32m, RoundTripsEveryVersionAndProgramLength) {
    for (uint8_t version = 0; version <= 16; ++version) {
        for (std::size_t len = 0; len <= 40; ++len) {
            std::vector<uint8_t> program(len);
            // The lengths 0 to 40 pass through every remainder modulo 5 and so through every
            // padding size from 0 to 4 bits.
            for (std::size_t i = 0; i < len; ++i) program[i] = static_cast<uint8_t>(i * 37 + version);
            const std::string text = Bech32mEncode("tbrv", version, program);
            uint8_t got_version = 0xEE;
            std::vector<uint8_t> got;
            ASSERT_TRUE(Bech32mDecode(text, "tbrv", &got_version, &got)) << text;
            EXPECT_EQ(got_version, version);
            EXPECT_EQ(got, program);
        }
    }
}

TEST(Bech32m, VersionMayBeStoredWhenTheProgramIsRefused) {
    uint8_t version = 0xEE;
    std::vector<uint8_t> program{7};
    // The text has non-zero padding, which is found after the version was stored. Callers must
    // therefore go by the return value and not by a changed version.
    EXPECT_FALSE(Bech32mDecode("tb1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vpggkg4j", "tb",
                               &version, &program));
    EXPECT_EQ(version, 1);
    EXPECT_EQ(program, std::vector<uint8_t>{7});
}

}  // namespace
}  // namespace brivane::util
