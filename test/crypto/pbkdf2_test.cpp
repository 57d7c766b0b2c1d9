/*
 * Tests PBKDF2 with HMAC-SHA-512 against fixed answers and at the edges of its parameters. The
 * table covers passwords around the 128-byte hash block, empty input, and outputs that end inside
 * a 64-byte block. The remaining tests cover a mnemonic-style call and the limits: zero output is
 * allowed, while an iteration count below one or an excessive length throws invalid_argument.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/pbkdf2.h"
#include "test_util/hex.h"

namespace brivane::crypto {
namespace {

using test::Bytes;
using test::Hex;

// Byte i is (i * 131 + 17) mod 256, giving 17, 148, 23 and so on. Since 131 is odd, no value
// repeats within 256 bytes. Index 37 is a zero byte, so every use here also checks that text is
// handled by its length and not cut at a terminator.
std::string PatternText(size_t n) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(static_cast<uint8_t>(i * 131 + 17));
    return out;
}

TEST(Pbkdf2HmacSha512, KnownAnswers) {
    // Passwords and salts are std::string because they may contain zero bytes. The expected output
    // is lower-case hex, two characters for each byte of length.
    const struct {
        std::string password;
        std::string salt;
        int iterations;
        size_t length;
        const char* derived;
    } kCases[] = {
        {"password", "salt", 1, 64,
         "867f70cf1ade02cff3752599a3a53dc4af34c7a669815ae5d513554e1c8cf252c02d470a285a0501bad999bfe943c08f050235d7d68b1"
         "da55e63f73b60a57fce"},
        {"password", "salt", 2, 64,
         "e1d9c16aa681708a45f5c7c4e215ceb66e011a2e9f0040713f18aefdb866d53cf76cab2868a39b9f7840edce4fef5a82be67335c77a60"
         "68e04112754f27ccf4e"},
        {"password", "salt", 4096, 64,
         "d197b1b33db0143e018b12f3d1d1479e6cdebdcc97c5c0f87f6902e072f457b5143f30602641b3d55cd335988cb36b84376060ecd532e"
         "039b742a239434af2d5"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 64,
         "8c0511f4c6e597c6ac6315d8f0362e225f3c501495ba23b868c005174dc4ee71115b59f9e60cd9532fa33e0f75aefe30225c583a186cd"
         "82bd4daea9724a3d3b8"},
        // Password longer than the 128-byte block (hashed first); output cut inside block 2.
        {PatternText(200), "salt", 3, 100,
         "db1e711abf0c09ab4e943818bc008f5bd8bc9ac6a22f4e04ef86eac362675817507055742142bd52a0b2e5478e38b7b31c03241e27ba8"
         "24e91ea2ee0e1c813410391db555a400d8b1fdf5f4dd3680f360a13a7e603752b53593e85731e369665c79d853a"},
        // Exactly one block (used as is) and one byte more (hashed).
        {PatternText(128), "salt", 2, 64,
         "480f388d853ad4679f9595016aba7ba31982c4d98bc79a2e25a982c8ff57a11c45f2ad22f40c9e536874705b10b2ada1b58b9f0c3cdca"
         "881fd6f64899ef7be28"},
        {PatternText(129), "salt", 2, 64,
         "5149f16792c0b32cda83db3949f7b8268e40a108ee66b5d7141d75029c481420fa75ea19c3a8fff9d7bacb03b20fd4a644d54886f6fd2"
         "d75d834c5e926571f90"},
        {"", "", 1, 10, "6d2ecbbbfb2e6dcd7056"},
        // Long salt; three blocks, the last one cut to a single byte.
        {"password", PatternText(300), 5, 129,
         "2f844756236b10710ae89e015aa5d16e0723ff0e93828cef2130e927a058e4e5f066605ba56af37036fe72ed69785b52f38e5bd318f65"
         "89f5a0678bd2e777a5997569f911fbe64d70c95993701393be0f599c144ffd48ad67df22774ae51dd2bcaf386e779f4db6a0d7e9f4b11"
         "8fadc3cf8150cff9107200aa7449fc68519bebec"},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(Hex(Pbkdf2HmacSha512(c.password, Bytes(c.salt), c.iterations, c.length)), c.derived)
            << "password length " << c.password.size() << ", iterations " << c.iterations;
    }
}

// The wallet's use: 2048 iterations, salt "mnemonic" followed by the passphrase.
TEST(Pbkdf2HmacSha512, MnemonicSeedShape) {
    // The whole phrase, spaces included, is one password. It is longer than 128 bytes, so HMAC
    // hashes it before use.
    const std::string words =
        "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
        "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon art";
    EXPECT_EQ(Hex(Pbkdf2HmacSha512(words, Bytes("mnemonicTREZOR"), 2048, 64)),
              "bda85446c68413707090a52022edd26a1c9462295029f2e60cd7c4f2bbd3097170af7a4d73245cafa9c3cca8d561a7c3de6f"
              "5d4a10be8ed2a5e608d68f92fcc8");
}

TEST(Pbkdf2HmacSha512, OutputLengthAndIterationLimits) {
    // Zero bytes of output is a valid request and gives an empty vector, not an error.
    EXPECT_TRUE(Pbkdf2HmacSha512("password", Bytes("salt"), 1, 0).empty());
    // A shorter output is a prefix of a longer one.
    const auto long_out = Pbkdf2HmacSha512("password", Bytes("salt"), 2, 200);
    // 65 bytes need one full block and one byte of the second, so the prefix check crosses a block
    // boundary. It holds because a block's content does not depend on the total length.
    const auto short_out = Pbkdf2HmacSha512("password", Bytes("salt"), 2, 65);
    ASSERT_EQ(long_out.size(), 200U);
    EXPECT_EQ(short_out, std::vector<uint8_t>(long_out.begin(), long_out.begin() + 65));

    // Zero and a negative count are both refused with the same message.
    for (int bad : {0, -1}) {
        try {
            (void)Pbkdf2HmacSha512("password", Bytes("salt"), bad, 64);
            ADD_FAILURE() << "no exception for " << bad << " iterations";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "invalid iteration count");
        }
    }
    // Beyond 2^32 - 1 blocks the 32-bit block index would wrap; refused before any work.
    constexpr size_t kFirstTooLong = (size_t{1} << 32) * 64 - 63;
    // The first value equals (2^32 - 1) * 64 + 1, one byte past the largest output allowed.
    // SIZE_MAX guards the arithmetic itself: rounding up by adding 63 would wrap to 62 and give a
    // block count of zero, letting the request through.
    for (size_t too_long : {kFirstTooLong, SIZE_MAX}) {
        EXPECT_THROW((void)Pbkdf2HmacSha512("password", Bytes("salt"), 1, too_long), std::invalid_argument);
    }
}

}  // namespace
}  // namespace brivane::crypto
