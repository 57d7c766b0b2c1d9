/*
 * Checks the ChaCha20 block function, the Poly1305 block operations and the combined cipher
 * against fixed answers, from the lowest layer up. The combined cipher is run on RFC 8439's
 * example and on generated patterns, and most sealed results are opened again. Its tag follows RFC
 * 8439 only when both inputs are whole 16-byte blocks, so expected tags for other lengths cannot
 * be taken from the RFC. The remaining tests cover refusals: an open that fails returns false and
 * leaves its output alone, while a seal with bad sizes throws.
 */
#include <gtest/gtest.h>

#include <array>
#include <span>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/chacha20.h"
#include "crypto/chacha20poly1305.h"
#include "crypto/poly1305.h"
#include "test_util/hex.h"

namespace brivane::crypto {
namespace {

using test::Bytes;
using test::Hex;
using test::Unhex;

// Byte i is i * 131 + 17 + seed modulo 256, so seed 3 begins 20, 151, 26. The multiplier is odd,
// so 256 bytes in a row are all different, and another seed gives other data. The expected outputs
// below depend on this formula and on the seeds passed in.
std::vector<uint8_t> SeededPattern(size_t n, unsigned seed) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 131 + 17 + seed);
    return out;
}

// Key, nonce, associated data and plaintext of RFC 8439 section 2.8.2.
const std::vector<uint8_t> kRfcKey = Unhex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
const std::vector<uint8_t> kRfcNonce = Unhex("070000004041424344454647");
// 12 bytes, so it does not fill a 16-byte tag block.
const std::vector<uint8_t> kRfcAd = Unhex("50515253c0c1c2c3c4c5c6c7");
// 114 bytes: seven tag blocks and 2 bytes over, or one key stream block and 50 bytes of the next.
const std::vector<uint8_t> kRfcPlaintext =
    Bytes("Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
          "would be it.");
// The ciphertext alone, without a tag, because the RFC's tag does not apply to these lengths.
const std::string kRfcCiphertext =
    "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e0"
    "60b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d2"
    "6586cec64b6116";

TEST(ChaCha20, BlockFunctionMatchesRfc) {
    const auto key = Unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    const auto nonce = Unhex("000000090000004a00000000");
    // The starting counter is 1, as in the RFC's example.
    const ChaCha20State state = ChaCha20InitState(std::span(key).first<32>(), 1, std::span(nonce).first<12>());
    EXPECT_EQ(state[0], 0x61707865U);
    // Words are loaded little-endian: the key bytes 00 01 02 03 become 0x03020100, and the nonce
    // bytes 00 00 00 09 become 0x09000000. The counter sits between key and nonce, at index 12.
    EXPECT_EQ(state[4], 0x03020100U);
    EXPECT_EQ(state[12], 1U);
    EXPECT_EQ(state[13], 0x09000000U);
    std::array<uint8_t, 64> out{};
    ChaCha20Block(state, out);
    EXPECT_EQ(Hex(out),
              "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4ed2826446079faa0914c2d705d98b02a2b5129cd1"
              "de164eb9cbd083e8a2503c4e");
}

// RFC 8439 section 2.5.2's one-shot MAC, built from the block operation: its padding (a 0x01
// byte after a short final block) is done here, since the system's tag does not use it.
TEST(Poly1305, BlockOperationReproducesRfcMac) {
    const auto key = Unhex("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b");
    const auto message = Bytes("Cryptographic Forum Research Group");
    Poly1305State state;
    // Loads r from the first 16 key bytes and s from the last 16.
    Poly1305Init(state, std::span(key).first<32>());
    // The message has 34 bytes: two full blocks, which take the 2^128 term, and 2 bytes left over.
    Poly1305ProcessBlock(state, std::span(message).subspan(0).first<16>(), true);
    Poly1305ProcessBlock(state, std::span(message).subspan(16).first<16>(), true);
    std::array<uint8_t, 16> last{};
    last[0] = message[32];
    last[1] = message[33];
    last[2] = 0x01;
    // No 2^128 term here: the 0x01 byte already marks the end of the message, and adding both
    // would give a different MAC.
    Poly1305ProcessBlock(state, last, false);
    EXPECT_EQ(Hex(Poly1305Finish(state)), "a8061dc1305136c6c22b8baf0c0127a9");
}

// RFC 8439 appendix A.3's cases that drive the accumulator next to 2^130 - 5 and through
// every carry; all of them are whole 16-byte blocks, absorbed with the 2^128 term.
TEST(Poly1305, ReductionEdgeCases) {
    // In the first case r is 2 and s is 0. The block with its 2^128 term is 2^129 - 1, doubled
    // 2^130 - 2, which is 3 modulo 2^130 - 5. The case with fd first gives 2^130 - 6, the largest
    // value that must not be reduced, and its low 128 bits begin with fa. The second case has an
    // all-ones s: the low bits hold 4, and adding 2^128 - 1 leaves 3, so the final addition has to
    // drop its carry.
    const struct {
        const char* key;
        const char* message;
        const char* tag;
    } kCases[] = {
        {"0200000000000000000000000000000000000000000000000000000000000000", "ffffffffffffffffffffffffffffffff",
         "03000000000000000000000000000000"},
        {"02000000000000000000000000000000ffffffffffffffffffffffffffffffff", "02000000000000000000000000000000",
         "03000000000000000000000000000000"},
        {"0100000000000000000000000000000000000000000000000000000000000000",
         "fffffffffffffffffffffffffffffffff0ffffffffffffffffffffffffffffff11000000000000000000000000000000",
         "05000000000000000000000000000000"},
        {"0100000000000000000000000000000000000000000000000000000000000000",
         "fffffffffffffffffffffffffffffffffbfefefefefefefefefefefefefefefe01010101010101010101010101010101",
         "00000000000000000000000000000000"},
        {"0200000000000000000000000000000000000000000000000000000000000000", "fdffffffffffffffffffffffffffffff",
         "faffffffffffffffffffffffffffffff"},
        {"0100000000000000040000000000000000000000000000000000000000000000",
         "e33594d7505e43b900000000000000003394d7505e4379cd0100000000000000000000000000000000000000000000000100000000"
         "0000000000000000000000",
         "14000000000000005500000000000000"},
        {"0100000000000000040000000000000000000000000000000000000000000000",
         "e33594d7505e43b900000000000000003394d7505e4379cd010000000000000000000000000000000000000000000000",
         "13000000000000000000000000000000"},
    };
    for (const auto& c : kCases) {
        const auto key = Unhex(c.key);
        const auto message = Unhex(c.message);
        Poly1305State state;
        Poly1305Init(state, std::span(key).first<32>());
        // Relies on message lengths that are multiples of 16; a shorter rest would make
        // first<16>() read past the end.
        for (size_t pos = 0; pos < message.size(); pos += 16)
            Poly1305ProcessBlock(state, std::span(message).subspan(pos).first<16>(), true);
        EXPECT_EQ(Hex(Poly1305Finish(state)), c.tag) << c.message;
    }
}

TEST(ChaCha20Poly1305, RfcInputsGiveRfcCiphertextAndOwnTag) {
    // The ciphertext must equal the RFC's whatever the tag rule is, since the key stream depends
    // only on key, nonce and counter.
    const auto sealed = ChaCha20Poly1305Encrypt(kRfcKey, kRfcNonce, kRfcAd, kRfcPlaintext);
    ASSERT_EQ(sealed.size(), kRfcPlaintext.size() + 16);
    EXPECT_EQ(Hex(std::span(sealed).first(kRfcPlaintext.size())), kRfcCiphertext);
    // Both lengths leave partial blocks, so the tag is not RFC 8439's 1ae10b594f09e26a7e902ecbd0600691.
    EXPECT_EQ(Hex(std::span(sealed).last(16)), "f03f162a23723b7067bc600ef87c547e");

    std::vector<uint8_t> opened;
    // Opening shows that both directions use the same padding, which the fixed tag alone would
    // not.
    ASSERT_TRUE(ChaCha20Poly1305Decrypt(kRfcKey, kRfcNonce, kRfcAd, sealed, &opened));
    EXPECT_EQ(opened, kRfcPlaintext);
}

// With block-aligned inputs no partial block exists and the tag is RFC 8439's (computed
// independently from the RFC's construction).
TEST(ChaCha20Poly1305, AlignedInputsGiveRfcTag) {
    // One block of associated data and two of plaintext. The expected text is 32 bytes of
    // ciphertext followed by the 16-byte tag.
    const auto sealed = ChaCha20Poly1305Encrypt(kRfcKey, kRfcNonce, SeededPattern(16, 5), SeededPattern(32, 9));
    EXPECT_EQ(Hex(sealed),
              "85e6c9fe27546c152757b74008404e698b0dd8ec5fd83201bf6fb86c3b737752"
              "6b8feb8c9befc3faed0f55c984069343");
}

// Sealed outputs for lengths around the 16-byte tag blocks and the 64-byte key-stream
// blocks, from an independent big-integer model of this construction.
TEST(ChaCha20Poly1305, KnownSealedOutputs) {
    // Each expected value is ciphertext and tag joined. Lengths 15, 16 and 17 step over a tag
    // block edge, and 63, 64 and 65 over a key stream block edge. The rows with no plaintext
    // exercise the padding of associated data alone, and the last row combines two whole blocks of
    // it with a plaintext one byte over.
    const struct {
        size_t ad_length;
        size_t plaintext_length;
        const char* sealed;
    } kCases[] = {
        {0, 0, "a0784d7a4716f3feb4f64e7f4b39bf04"},
        {0, 1, "83a1f24223ac3fa977a040c5de9f33d241"},
        {0, 15, "83e4cbf829566e0b2155b54676424cf5c9c373b66705b569530773d6325aaf"},
        {0, 16, "83e4cbf829566e0b2155b54676424c677a50a886a329dcf0016f1618e5802500"},
        {0, 17, "83e4cbf829566e0b2155b54676424c678d673ce29353329683b02b0748329f7c1c"},
        {1, 0, "deef6790631b755af3e75b46dc797cfe"},
        {15, 0, "36a1f54d6180bef412ef946525a8206a"},
        {17, 33,
         "83e4cbf829566e0b2155b54676424c678d0fdaea51da303fb96dba6a2571755c329b25ffd63f74135a2e58a3ea5713be83"},
        {0, 63,
         "83e4cbf829566e0b2155b54676424c678d0fdaea51da303fb96dba6a2571755c3261493d2485d03a2ccd28125af8f4c1d92b005b0652"
         "d30ea4e34f82c1ebcd55a5d726e2a3e6065c6bb9f1f7219cf2"},
        {0, 64,
         "83e4cbf829566e0b2155b54676424c678d0fdaea51da303fb96dba6a2571755c3261493d2485d03a2ccd28125af8f4c1d92b005b0652"
         "d30ea4e34f82c1ebcd00527d07036795f7216998e8cf4c645a82"},
        {0, 65,
         "83e4cbf829566e0b2155b54676424c678d0fdaea51da303fb96dba6a2571755c3261493d2485d03a2ccd28125af8f4c1d92b005b0652"
         "d30ea4e34f82c1ebcd00200cd4f5a4ccb26b0c76657416fb6e2930"},
        {0, 128,
         "83e4cbf829566e0b2155b54676424c678d0fdaea51da303fb96dba6a2571755c3261493d2485d03a2ccd28125af8f4c1d92b005b0652"
         "d30ea4e34f82c1ebcd0020ee263aaa7200dd181d24be4ee56ff18254535184381f40034786060bf78f766039f950a8a04323c4cdec98"
         "844880cb79d77ef6b6ce12d62271e9f64dfc697de98110e8ac21b6affee798b056bd792c"},
        {32, 129,
         "83e4cbf829566e0b2155b54676424c678d0fdaea51da303fb96dba6a2571755c3261493d2485d03a2ccd28125af8f4c1d92b005b0652"
         "d30ea4e34f82c1ebcd0020ee263aaa7200dd181d24be4ee56ff18254535184381f40034786060bf78f766039f950a8a04323c4cdec98"
         "844880cb79d77ef6b6ce12d62271e9f64dfc697de974a4fdde85fe610766e947dbd71b5830"},
    };
    for (const auto& c : kCases) {
        const auto ad = SeededPattern(c.ad_length, 3);
        // The same seed in every row means that a shorter plaintext is the beginning of a longer
        // one. Key and nonce are fixed as well, so the ciphertexts share their beginning: each one
        // with plaintext starts with 83, and rows of different length part where the shorter one's
        // tag begins.
        const auto plaintext = SeededPattern(c.plaintext_length, 11);
        const auto sealed = ChaCha20Poly1305Encrypt(kRfcKey, kRfcNonce, ad, plaintext);
        EXPECT_EQ(Hex(sealed), c.sealed) << "ad " << c.ad_length << ", plaintext " << c.plaintext_length;
        // Starts out non-empty, so a decrypt that appended to the vector instead of replacing its
        // contents would fail the comparison.
        std::vector<uint8_t> opened = {0xee};
        ASSERT_TRUE(ChaCha20Poly1305Decrypt(kRfcKey, kRfcNonce, ad, sealed, &opened));
        EXPECT_EQ(opened, plaintext);
    }
}

// An empty message still seals to a full tag, and opening it is a success that empties the output.
// That differs from a refusal, which keeps the old contents.
TEST(ChaCha20Poly1305, TagOnlyInputs) {
    const auto sealed = ChaCha20Poly1305Encrypt(kRfcKey, kRfcNonce, {}, {});
    ASSERT_EQ(sealed.size(), 16U);
    std::vector<uint8_t> opened = {1, 2, 3};
    ASSERT_TRUE(ChaCha20Poly1305Decrypt(kRfcKey, kRfcNonce, {}, sealed, &opened));
    EXPECT_TRUE(opened.empty());

    opened = {1, 2, 3};
    // One byte too short to hold a tag, then nothing at all. Both must be refused before a
    // ciphertext length is worked out as size minus 16, which would wrap round.
    EXPECT_FALSE(ChaCha20Poly1305Decrypt(kRfcKey, kRfcNonce, {}, std::span(sealed).first(15), &opened));
    EXPECT_FALSE(ChaCha20Poly1305Decrypt(kRfcKey, kRfcNonce, {}, {}, &opened));
    EXPECT_EQ(opened, (std::vector<uint8_t>{1, 2, 3}));
}

// Any single flipped bit in the ciphertext, the tag or the associated data fails the open
// and leaves the output as it was.
TEST(ChaCha20Poly1305, AnyFlippedBitIsRejected) {
    const auto sealed = ChaCha20Poly1305Encrypt(kRfcKey, kRfcNonce, kRfcAd, kRfcPlaintext);
    const std::vector<uint8_t> sentinel = {0xaa, 0xbb};
    // The sealed message is 114 + 16 = 130 bytes, so 1040 bits are tried; from bit 912 on they
    // belong to the tag.
    for (size_t bit = 0; bit < sealed.size() * 8; ++bit) {
        auto forged = sealed;
        // bit / 8 picks the byte and bit % 8 the position in it, lowest first: bit 10 is 0x04 in
        // byte 1.
        forged[bit / 8] ^= static_cast<uint8_t>(1U << (bit % 8));
        std::vector<uint8_t> out = sentinel;
        EXPECT_FALSE(ChaCha20Poly1305Decrypt(kRfcKey, kRfcNonce, kRfcAd, forged, &out)) << "sealed bit " << bit;
        // The output is compared after each refusal, so a decrypt that writes plaintext before it
        // checks the tag is caught.
        EXPECT_EQ(out, sentinel);
    }
    // Associated data is not part of the sealed bytes, so here the message stays intact and the
    // caller's copy is altered.
    for (size_t bit = 0; bit < kRfcAd.size() * 8; ++bit) {
        auto ad = kRfcAd;
        ad[bit / 8] ^= static_cast<uint8_t>(1U << (bit % 8));
        std::vector<uint8_t> out = sentinel;
        EXPECT_FALSE(ChaCha20Poly1305Decrypt(kRfcKey, kRfcNonce, ad, sealed, &out)) << "ad bit " << bit;
        EXPECT_EQ(out, sentinel);
    }
    // Missing or extra associated data, another key or nonce.
    std::vector<uint8_t> out = sentinel;
    EXPECT_FALSE(ChaCha20Poly1305Decrypt(kRfcKey, kRfcNonce, {}, sealed, &out));
    auto longer_ad = kRfcAd;
    // The 12 bytes are zero-padded to a block anyway, so a thirteenth zero byte yields the same
    // padded block. Only the length block at the end of the MAC input tells the two apart.
    longer_ad.push_back(0);
    EXPECT_FALSE(ChaCha20Poly1305Decrypt(kRfcKey, kRfcNonce, longer_ad, sealed, &out));
    auto other_key = kRfcKey;
    // Flips one bit in the last key byte, so a cipher that ignored the end of the key would be
    // noticed.
    other_key[31] ^= 1;
    EXPECT_FALSE(ChaCha20Poly1305Decrypt(other_key, kRfcNonce, kRfcAd, sealed, &out));
    auto other_nonce = kRfcNonce;
    other_nonce[0] ^= 1;
    EXPECT_FALSE(ChaCha20Poly1305Decrypt(kRfcKey, other_nonce, kRfcAd, sealed, &out));
    // One check is enough for the four refusals above, because they all share this output.
    EXPECT_EQ(out, sentinel);
}

// Wrong sizes are reported in two ways: encrypting throws with a fixed message, while decrypting
// returns false, as it does for a forged message. Callers that open data therefore cannot tell the
// two reasons apart.
TEST(ChaCha20Poly1305, WrongKeyOrNonceSize) {
    const auto sealed = ChaCha20Poly1305Encrypt(kRfcKey, kRfcNonce, {}, kRfcPlaintext);
    const struct {
        size_t key_size;
        // One size is wrong in each pair: the key is one short, one over or empty with a good
        // nonce, then the nonce likewise with a good key.
        size_t nonce_size;
    } kCases[] = {{31, 12}, {33, 12}, {0, 12}, {32, 13}, {32, 11}, {32, 0}};
    for (const auto& c : kCases) {
        const auto key = SeededPattern(c.key_size, 1);
        const auto nonce = SeededPattern(c.nonce_size, 2);
        try {
            (void)ChaCha20Poly1305Encrypt(key, nonce, {}, kRfcPlaintext);
            ADD_FAILURE() << "no exception for key " << c.key_size << ", nonce " << c.nonce_size;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "invalid key/nonce length");
        }
        std::vector<uint8_t> out = {7};
        // The sealed message is valid under the RFC key, so its length is not the reason for the
        // refusal.
        EXPECT_FALSE(ChaCha20Poly1305Decrypt(key, nonce, {}, sealed, &out));
        EXPECT_EQ(out, std::vector<uint8_t>{7});
    }
    // Key, nonce and tag are all right here; the missing output alone causes the refusal.
    EXPECT_FALSE(ChaCha20Poly1305Decrypt(kRfcKey, kRfcNonce, {}, sealed, nullptr));
}

// The two-piece pair refuses a head longer than one block and pieces that do not add up to the
// ciphertext, before touching anything.
TEST(ChaCha20Poly1305, PiecesOfWrongLength) {
    const auto plaintext = SeededPattern(100, 3);
    const auto sealed = ChaCha20Poly1305Encrypt(kRfcKey, kRfcNonce, {}, plaintext);
    const auto ciphertext = std::span(sealed).first(plaintext.size());
    const auto tag = std::span(sealed).last<kChaCha20Poly1305TagSize>();
    const struct {
        size_t head;
        // The first pair adds up to the right 100 bytes, but its head is one byte over the 64-byte
        // block, so only the head limit can refuse it. The pair of 2 and 97 has an acceptable head
        // and falls one byte short, so only the sum can.
        size_t body;
    } kCases[] = {{65, 35}, {2, 97}, {2, 99}, {0, 0}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << "head " << c.head << ", body " << c.body);
        // Filled with 9 and compared afterwards, so a ciphertext or tag byte written before the
        // exception would show.
        std::vector<uint8_t> out(sealed.size(), 9);
        const auto out_span = std::span(out);
        try {
            ChaCha20Poly1305SealPieces(kRfcKey, kRfcNonce, {}, std::span(plaintext).first(c.head),
                                       std::span(plaintext).subspan(c.head, c.body), out_span.first(plaintext.size()),
                                       out_span.last<kChaCha20Poly1305TagSize>());
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "invalid piece lengths");
        }
        EXPECT_EQ(out, std::vector<uint8_t>(sealed.size(), 9));
        std::vector<uint8_t> head(c.head, 9);
        std::vector<uint8_t> body(c.body, 9);
        // Ciphertext and tag are genuine here, so the refusal must come from the piece lengths,
        // and neither piece may be written.
        EXPECT_FALSE(ChaCha20Poly1305OpenPieces(kRfcKey, kRfcNonce, {}, ciphertext, tag, head, body));
        EXPECT_EQ(head, std::vector<uint8_t>(c.head, 9));
        EXPECT_EQ(body, std::vector<uint8_t>(c.body, 9));
    }
}

// Opening in place: the sealed bytes are a view of the output vector itself.
TEST(ChaCha20Poly1305, OpensIntoTheBufferItReads) {
    std::vector<uint8_t> buffer = ChaCha20Poly1305Encrypt(kRfcKey, kRfcNonce, kRfcAd, SeededPattern(1000, 4));
    ASSERT_TRUE(ChaCha20Poly1305Decrypt(kRfcKey, kRfcNonce, kRfcAd, buffer, &buffer));
    EXPECT_EQ(buffer, SeededPattern(1000, 4));
}

}  // namespace
}  // namespace brivane::crypto
