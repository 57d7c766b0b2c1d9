/*
 * Compares one-shot SHA-256, the double hash and the bare compression function with fixed digests.
 * Messages come from literal text or from a pattern of a given length, and results are compared as
 * lowercase hex or directly as values. The last test builds its padded block by hand, so it checks
 * the compression step apart from the padding code that the length cases exercise.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "crypto/sha256.h"
#include "test_util/byte_pattern.h"
#include "test_util/hex.h"

namespace brivane::crypto {
namespace {

using test::Bytes;
using test::Hex;
using test::PositionPattern;

// The text messages are 0, 3, 56 and 112 bytes long. The 56-byte one already needs a second block,
// because the 0x80 marker and the length no longer fit behind it.
TEST(Sha256, StandardVectors) {
    EXPECT_EQ(Hex(Sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(Hex(Sha256(Bytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(Hex(Sha256(Bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"))),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(Hex(Sha256(Bytes("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopq"
                               "klmnopqrlmnopqrsmnopqrstnopqrstu"))),
              "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1");
    // 1,000,000 bytes are exactly 15,625 blocks of 64, so the padding takes up a block of its own.
    const std::vector<uint8_t> million_a(1'000'000, 'a');
    EXPECT_EQ(Hex(Sha256(million_a)), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Lengths around the point where the 8-byte length field no longer fits in the last block.
TEST(Sha256, PaddingBoundaries) {
    // Padding adds at least 9 bytes: 55 + 9 = 64 still fits one block, while 56 spills into a
    // second. One block later the same step lies between 119 (119 + 9 = 128) and 120.
    const struct {
        size_t length;
        const char* digest;
    } kCases[] = {
        {1, "4a64a107f0cb32536e5bce6c98c393db21cca7f4ea187ba8c4dca8b51d4ea80a"},
        {55, "59aaae80b8e7958f5757b4ac9274f1fd57ec0dc7aa8349319102316781b92006"},
        {56, "dca902d31487ffab357ce36cc5abc6947fbb69127ec04c468ba5687268c4bf7c"},
        {63, "b8e655e9e7ad413b96f0a371eb1d6db71dcca27f4eee35892517cbe4bfaa6f9a"},
        {64, "e5146be62accc56709594cb45c651b361df94f622cbb09b91ea3ca7a2060bd53"},
        {65, "4b6c6774f0cbcd776a90e187b9494e04ca880c0afe3ea1c5cad51c8bbcb41f74"},
        {119, "3244509f8746f6fb511ca8a72a292a4d7d12e456cce283c03f169dbbcb0d512e"},
        {120, "c5236e50172da3b69c903dcd3b3bb8ce855182f79364d1b59ed36367aa25e468"},
        {127, "b4f5398bf618d741f2ab0f6e2fcde06f4949c20d476b5f6e1d4bf8618bc8973a"},
        {128, "ed045c7c319e0c9286e1dea21c80bfd4a08eca43e02e13ee8a7a2c8b4b2baec9"},
        {129, "d6f2fca0407b3f98c9ce29ae92a6cdf489506450fdbb29172f6b18987bc685db"},
        {1000, "9b1f933854c88e4433633db24196b7ba6282b9553cdee714193554db462d3169"},
    };
    for (const auto& c : kCases) EXPECT_EQ(Hex(Sha256(PositionPattern(c.length))), c.digest) << "length " << c.length;
}

TEST(Sha256, DoubleHash) {
    EXPECT_EQ(Hex(DoubleSha256({})), "5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456");
    // An 80-byte input, the size of a block header.
    EXPECT_EQ(Hex(DoubleSha256(PositionPattern(80))), "e01f9ee1cbdcf8ede7629f68e852807769ac8f07d604da287dcaca5ac401cfca");
    // The second pass hashes the 32 raw digest bytes, not their hex text.
    EXPECT_EQ(DoubleSha256(PositionPattern(80)), Sha256(Sha256(PositionPattern(80)).span()));
}

// The compression function on its own: the initial state and the single padded block of
// "abc" give the digest of "abc".
TEST(Sha256, TransformOfPaddedBlock) {
    // Sha256Transform updates this state in place, so it must start from the standard initial
    // words.
    Sha256State state = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                         0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::array<uint8_t, 64> block{};
    block[0] = 'a';
    block[1] = 'b';
    block[2] = 'c';
    block[3] = 0x80;
    // Three bytes are 24 bits. The length is a big-endian 64-bit number in bytes 56 to 63, so a
    // value this small needs just the last byte.
    block[63] = 24;  // bit length
    Sha256Transform(state, block);
    // The digest of "abc" read as eight big-endian words: its first bytes ba 78 16 bf become
    // 0xba7816bf.
    const Sha256State expected = {0xba7816bf, 0x8f01cfea, 0x414140de, 0x5dae2223,
                                  0xb00361a3, 0x96177a9c, 0xb410ff61, 0xf20015ad};
    EXPECT_EQ(state, expected);
}

}  // namespace
}  // namespace brivane::crypto
