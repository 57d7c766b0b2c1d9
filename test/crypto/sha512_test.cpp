/*
 * Compares SHA-512 with fixed digests, both in one call and through a running state. One table of
 * lengths and digests serves the padding test, and its last entry is also the reference for the
 * incremental test. There the same 1000 bytes pass through Sha512Update in pieces of several sizes
 * before Sha512Final gives the digest. The state is then used again for a second message, which
 * checks that nothing of the first remains.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "crypto/sha512.h"
#include "test_util/byte_pattern.h"
#include "test_util/hex.h"

namespace brivane::crypto {
namespace {

using test::Bytes;
using test::Hex;
using test::PositionPattern;

// The messages are 0, 3 and 112 bytes long. The last needs two blocks of 128, since 112 + 1 + 16 =
// 129.
TEST(Sha512, StandardVectors) {
    EXPECT_EQ(Hex(Sha512({})),
              "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b9"
              "31bd47417a81a538327af927da3e");
    EXPECT_EQ(Hex(Sha512(Bytes("abc"))),
              "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d"
              "4423643ce80e2a9ac94fa54ca49f");
    EXPECT_EQ(Hex(Sha512(Bytes("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopq"
                               "klmnopqrlmnopqrsmnopqrstnopqrstu"))),
              "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d3"
              "29eeb6dd26545e96e55b874be909");
    // This is 7812 full blocks and 64 bytes over, so the padding shares the final block with data.
    const std::vector<uint8_t> million_a(1'000'000, 'a');
    EXPECT_EQ(Hex(Sha512(million_a)),
              "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb00"
              "9c5c2c49aa2e4eadb217ad8cc09b");
}

// One row of the table: the pattern length to hash and the expected digest in lowercase hex.
struct LengthCase {
    size_t length;
    const char* digest;
};

// Lengths around the point where the 16-byte length field no longer fits in the last block.
constexpr LengthCase kBoundaryCases[] = {
    {1, "4dab249e3ef1f27d323fea6d443dd6f2ab3655e2b4faf1078c7ad6af83a18f2efbbed88b2a63b1afff3d196f8b9707f28cfa8cc0857"
        "9db5428d2a5dc1c5c9d63"},
    {111, "e914b739fe0b5e807bcd0966007596551f6395d312b8b26b255749b9a3c0550da197325745c05fd3f19b6b9709af9fc4a681856ad"
          "be312bdbe4f18f94ff523a3"},
    {112, "d5b97c9cef538d686c72c80befed51a66281b3ad4cf70a75f3812015e7f60bb0ca529f8d58661a517263a0ffaf59a8e05aee80bc0"
          "588a130f6295a94c7638657"},
    {113, "4eb3b2a9e09ce05a492815ae8c7f436a8b77bf9c03e78e0e2693bc3d036630c86ace359712295ecef93388131be685cc3a5b65bde"
          "933dd3113e2782278dea09f"},
    {127, "a10a2850cc7a101c1877907254550f8beb1a4c7da9d372ebf0ecacc0169fbce842471cd18da009aa68513a05dc72c0d6ceaaf7040"
          "60fb4632be0a0901215564f"},
    {128, "3b6509e01d3962462c2321ed30af8a49fd06ad2ed8c15a6310236fd1309508adcbe0c72404d88570f2b625a70314b5728c5b3476b"
          "2160cc93cc0e448229909aa"},
    {129, "1e760fbfdd903458c19c2017c624e7bed001aeb12bb259f45b74ad307d1a59930100c898e514028f1b1c0a85f19572813d8547ae0"
          "8e02487a7090bad9220d8ce"},
    {239, "9cc53d5c109ac21abfac677a7db37f6690ad80900f5077e2f66c19dddc7c515fc0f886da326ae332f1b4ad6eee175725a9fac363e"
          "bdc8b13f48f30d46a0d3b3f"},
    {240, "a8e4f003e2f887f0795c8cd0e634cd8089363fdb6dfa055a6dcd54fa732572443b6ac8c26fa5798c36ec8ef798c752d55734e0673"
          "3b1e84bf2b14dca12eb1808"},
    {256, "467fc3a6f11b44107ef5326ecad694ff104918281e14979528c4bc6653bd537f74ae057965dd4a6d501e6f02c4b462efcc0aa8692"
          "d2cfae42d624ad89433310a"},
    {1000, "635c1a300f8b8d8ef03327dbe1797b718448c9d7ca3117a41edf25c4aa24d085cce55d128bcb9eed1f140f3b9bc2b8fe0a18e113"
           "b9d343634c8e8d34cc82d183"},
};

// Padding adds at least 17 bytes: 111 + 17 = 128 fits one block and 112 needs a second; likewise
// 239 + 17 = 256 fits two blocks and 240 needs a third.
TEST(Sha512, PaddingBoundaries) {
    for (const auto& c : kBoundaryCases) EXPECT_EQ(Hex(Sha512(PositionPattern(c.length))), c.digest) << "length " << c.length;
}

// Feeding the input in pieces, split across and inside block boundaries, gives the same
// digest; Final leaves the state ready for a new message.
TEST(Sha512, IncrementalUpdatesMatchOneShot) {
    const std::vector<uint8_t> input = PositionPattern(1000);
    // Takes the last table row, so the 1000-byte case must stay last, or the input length above
    // must change with it.
    const std::string expected = kBoundaryCases[std::size(kBoundaryCases) - 1].digest;
    // Size 1 fills the buffer byte by byte, 127 and 129 shift against the block edge on each call,
    // 128 hits it exactly, and 300 spans more than two blocks at once.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{111}, size_t{127}, size_t{128}, size_t{129}, size_t{300}}) {
        Sha512State state;
        // The last piece is cut to what is left: with 300, the calls take 300, 300, 300 and 100
        // bytes.
        for (size_t pos = 0; pos < input.size(); pos += piece)
            Sha512Update(state, std::span(input).subspan(pos, std::min(piece, input.size() - pos)));
        EXPECT_EQ(Hex(Sha512Final(state)), expected) << "piece " << piece;
        // No new state is made here: Final must have reset the words, the buffered bytes and the
        // length count, or this digest would differ.
        Sha512Update(state, Bytes("abc"));
        EXPECT_EQ(Sha512Final(state), Sha512(Bytes("abc"))) << "piece " << piece;
    }
    Sha512State empty_updates;
    // An empty update, before or after data, must leave the digest unchanged.
    Sha512Update(empty_updates, {});
    Sha512Update(empty_updates, Bytes("abc"));
    Sha512Update(empty_updates, {});
    EXPECT_EQ(Sha512Final(empty_updates), Sha512(Bytes("abc")));
}

}  // namespace
}  // namespace brivane::crypto
