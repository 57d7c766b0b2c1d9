/*
 * Checks the SHA-3 hashes and SHAKE-256 against known answers, then the streaming form against the
 * one-shot form. A stream absorbs its input first and squeezes afterwards; absorbing again after a
 * squeeze must throw.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/sha3.h"
#include "test_util/hex.h"

namespace brivane::crypto {
namespace {

using test::Bytes;
using test::Hex;

TEST(Sha3, KnownAnswers) {
    EXPECT_EQ(Hex(Sha3_256({})), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
    EXPECT_EQ(Hex(Sha3_256(Bytes("abc"))),
              "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
    EXPECT_EQ(Hex(Shake256({}, 32)), "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f");
    // SHA3-256 of the empty-message digest.
    EXPECT_EQ(DoubleSha3_256({}), Sha3_256(Sha3_256({}).span()));
    EXPECT_EQ(Hex(Sha3_512(Bytes("abc"))),
              "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e10e116e9192af3c91a7ec57647e393"
              "4057340b4cf408d5a56592f8274eec53f0");
}

TEST(Sha3, IncrementalShakeMatchesOneShotAcrossSplits) {
    std::vector<uint8_t> input(300);
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint8_t>(i * 7);
    const auto expected = Shake256(input, 500);
    // SHAKE-256 works in blocks of 136 bytes, so the splits fall just before, on and just after
    // that edge; 0 and 300 make one of the two pieces empty.
    for (size_t split : {size_t{0}, size_t{1}, size_t{135}, size_t{136}, size_t{137}, size_t{300}}) {
        Shake256Stream s;
        s.Absorb(std::span(input).first(split));
        s.Absorb(std::span(input).subspan(split));
        std::vector<uint8_t> out(500);
        // Output must continue where it stopped: 17 bytes end inside the first block, and the
        // other 483 cross several more.
        s.Squeeze(std::span(out).first(17));
        s.Squeeze(std::span(out).subspan(17));
        EXPECT_EQ(out, expected) << "split " << split;
        EXPECT_THROW(s.Absorb(input), std::logic_error);
    }
}

}  // namespace
}  // namespace brivane::crypto
