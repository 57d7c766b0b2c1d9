#include "util/base64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "test_util/hex.h"

namespace brivane::util {
namespace {

using test::Bytes;

TEST(Base64Encode, Rfc4648Vectors) {
    const struct {
        std::string plain;
        std::string encoded;
    } cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"abc", "YWJj"},
        {"ab", "YWI="},   {"a", "YQ=="},
    };
    for (const auto& c : cases) EXPECT_EQ(Base64Encode(Bytes(c.plain)), c.encoded) << c.plain;
}

TEST(Base64Encode, UsesBothHighCharacters) {
    EXPECT_EQ(Base64Encode(std::vector<uint8_t>{0xFB, 0xFF, 0xBF}), "+/+/");
    EXPECT_EQ(Base64Encode(std::vector<uint8_t>{0x00, 0x00, 0x00}), "AAAA");
}

TEST(Base64, RoundTripsEveryLengthAndByteValue) {
    std::vector<uint8_t> data;
    for (std::size_t n = 0; n < 300; ++n) {
        std::vector<uint8_t> back;
        const std::string text = Base64Encode(data);
        EXPECT_EQ(text.size() % 4, 0U);
        ASSERT_TRUE(Base64Decode(text, &back)) << n;
        EXPECT_EQ(back, data) << n;
        data.push_back(static_cast<uint8_t>(n * 7 + 3));
    }
}

// Output before each call is "zz": every call starts from an empty output.
TEST(Base64Decode, Table) {
    struct Case {
        std::string text;
        bool ok;
        std::string out;  // bytes in the output after the call, as characters
    };
    const Case cases[] = {
        {"", true, ""},
        {"YWJj", true, "abc"},
        {"YW Jj\n", true, "abc"},                // white space anywhere
        {" \tY\nW\vJ\fj\r ", true, "abc"},        // every white-space character
        {"YQ==", true, "a"},
        {"YQ=", true, "a"},
        {"YQ", true, "a"},
        {"YQ=====", true, "a"},                    // any number of "="
        {"YQ= =\n", true, "a"},                    // white space after the padding
        {"Y", true, ""},                           // leftover bits dropped
        {"=", true, ""},
        {"====", true, ""},
        {"Zm9vYmFy", true, "foobar"},
        {"YQ==YQ", false, "a"},                    // data after the padding
        {"YQ=Y", false, "a"},
        {"YQ*=", false, "a"},                      // character outside the alphabet
        {"*", false, ""},
        {"YWJj-_", false, "abc"},                  // URL-safe alphabet is not accepted
        {"YWJj.", false, "abc"},
        {std::string("YWJj\0", 5), false, "abc"},  // NUL is not white space
        {"YWJj\xc3\xa9", false, "abc"},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> out = Bytes("zz");
        EXPECT_EQ(Base64Decode(c.text, &out), c.ok) << "text: " << c.text;
        EXPECT_EQ(out, Bytes(c.out)) << "text: " << c.text;
    }
}

TEST(Base64Decode, NullArguments) {
    std::vector<uint8_t> out;
    EXPECT_FALSE(Base64Decode("YQ==", 4, nullptr));
    EXPECT_FALSE(Base64Decode(nullptr, 4, &out));
    EXPECT_TRUE(Base64Decode(nullptr, 0, &out));
    EXPECT_TRUE(out.empty());
}

TEST(Base64Decode, PointerAndLengthStopAtLength) {
    const char text[] = "YWJjZGVm";
    std::vector<uint8_t> out;
    ASSERT_TRUE(Base64Decode(text, 4, &out));
    EXPECT_EQ(out, Bytes("abc"));
}

}  // namespace
}  // namespace brivane::util
