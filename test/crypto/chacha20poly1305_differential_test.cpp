// The fast cipher against the straightforward one it replaced (chacha20poly1305_reference.h):
// random keys, nonces, associated data and lengths, at unaligned positions in memory, must
// give the same bytes, the same tags and the same refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "crypto/chacha20.h"
#include "crypto/chacha20poly1305.h"
#include "crypto/poly1305.h"
#include "crypto/chacha20poly1305_reference.h"

namespace brivane::crypto {
namespace {

class Random {
public:
    explicit Random(uint64_t seed) : engine_(seed) {}
    std::size_t Below(std::size_t bound) { return std::uniform_int_distribution<std::size_t>(0, bound - 1)(engine_); }
    std::vector<uint8_t> Bytes(std::size_t n) {
        std::vector<uint8_t> out(n);
        for (auto& b : out) b = static_cast<uint8_t>(engine_());
        return out;
    }

private:
    std::mt19937_64 engine_;
};

// Seals with both implementations, opens with both, and checks that a forged copy (one bit of
// the ciphertext or the tag flipped) is refused by both without touching the output.
void ExpectSameAead(Random& random, std::size_t ad_length, std::size_t plaintext_length) {
    const auto key = random.Bytes(32);
    const auto nonce = random.Bytes(12);
    const auto ad = random.Bytes(ad_length);
    // One spare byte in front, so the plaintext can start at an odd address.
    const auto storage = random.Bytes(plaintext_length + 1);
    const auto plaintext = std::span(storage).subspan(1);
    SCOPED_TRACE(testing::Message() << "ad " << ad_length << ", plaintext " << plaintext_length);

    const std::vector<uint8_t> sealed = ChaCha20Poly1305Encrypt(key, nonce, ad, plaintext);
    ASSERT_EQ(sealed, test::reference::Seal(key, nonce, ad, plaintext));

    std::vector<uint8_t> opened;
    ASSERT_TRUE(ChaCha20Poly1305Decrypt(key, nonce, ad, sealed, &opened));
    ASSERT_TRUE(std::equal(opened.begin(), opened.end(), plaintext.begin(), plaintext.end()));

    auto forged = sealed;
    const std::size_t bit = random.Below(forged.size() * 8);
    forged[bit / 8] ^= static_cast<uint8_t>(1U << (bit % 8));
    const std::vector<uint8_t> sentinel = {0x5a};
    std::vector<uint8_t> fast_out = sentinel;
    std::vector<uint8_t> reference_out = sentinel;
    EXPECT_FALSE(ChaCha20Poly1305Decrypt(key, nonce, ad, forged, &fast_out)) << "bit " << bit;
    EXPECT_FALSE(test::reference::Open(key, nonce, ad, forged, &reference_out)) << "bit " << bit;
    EXPECT_EQ(fast_out, sentinel);

    // The in-place pair on a buffer laid out as [data | tag], as a transport frame is.
    std::vector<uint8_t> buffer(plaintext.begin(), plaintext.end());
    buffer.resize(plaintext.size() + kChaCha20Poly1305TagSize);
    const auto data = std::span(buffer).first(plaintext.size());
    const auto tag = std::span(buffer).last<kChaCha20Poly1305TagSize>();
    ChaCha20Poly1305SealInPlace(key, nonce, ad, data, tag);
    ASSERT_EQ(buffer, sealed);
    buffer[bit / 8] ^= static_cast<uint8_t>(1U << (bit % 8));
    EXPECT_FALSE(ChaCha20Poly1305OpenInPlace(key, nonce, ad, data, tag));
    EXPECT_EQ(buffer, forged) << "a refused open must leave the buffer as it was";
    buffer[bit / 8] ^= static_cast<uint8_t>(1U << (bit % 8));
    ASSERT_TRUE(ChaCha20Poly1305OpenInPlace(key, nonce, ad, data, tag));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), plaintext.begin(), plaintext.end()));

    // The two-piece pair, split where a frame splits inner type and payload (2 bytes) or
    // anywhere within the first block, so the key stream must carry across the split.
    const std::size_t head_length =
        plaintext_length % 3 == 0 ? std::min<std::size_t>(2, plaintext_length)
                                  : random.Below(std::min<std::size_t>(plaintext_length, kChaCha20BlockSize) + 1);
    SCOPED_TRACE(testing::Message() << "head " << head_length);
    std::vector<uint8_t> pieces_sealed(sealed.size(), 0xee);
    const auto pieces_out = std::span(pieces_sealed);
    ChaCha20Poly1305SealPieces(key, nonce, ad, plaintext.first(head_length), plaintext.subspan(head_length),
                               pieces_out.first(plaintext.size()), pieces_out.last<kChaCha20Poly1305TagSize>());
    ASSERT_EQ(pieces_sealed, sealed);
    const auto ciphertext = std::span(sealed).first(plaintext.size());
    std::vector<uint8_t> head(head_length, 0x5a);
    std::vector<uint8_t> body(plaintext.size() - head_length, 0x5a);
    const auto untouched_head = head;
    const auto untouched_body = body;
    const auto forged_span = std::span(forged);
    EXPECT_FALSE(ChaCha20Poly1305OpenPieces(key, nonce, ad, forged_span.first(plaintext.size()),
                                            forged_span.last<kChaCha20Poly1305TagSize>(), head, body));
    EXPECT_EQ(head, untouched_head);
    EXPECT_EQ(body, untouched_body);
    ASSERT_TRUE(ChaCha20Poly1305OpenPieces(key, nonce, ad, ciphertext,
                                           std::span(sealed).last<kChaCha20Poly1305TagSize>(), head, body));
    EXPECT_TRUE(std::equal(head.begin(), head.end(), plaintext.begin()));
    EXPECT_TRUE(std::equal(body.begin(), body.end(), plaintext.begin() + static_cast<std::ptrdiff_t>(head_length),
                           plaintext.end()));
}

TEST(ChaCha20Poly1305Differential, EveryShortLengthWithRandomAssociatedData) {
    Random random(0x5eed0001);
    for (std::size_t length = 0; length <= 600; ++length) {
        ExpectSameAead(random, random.Below(80), length);
        if (HasFatalFailure()) return;
    }
}

TEST(ChaCha20Poly1305Differential, LargeInputs) {
    Random random(0x5eed0002);
    const std::size_t kLengths[] = {4095, 16 * 1024, 16 * 1024 + 30, 65536, 65536 + 13, (1 << 20) + 3};
    for (const std::size_t length : kLengths) {
        ExpectSameAead(random, random.Below(40), length);
        if (HasFatalFailure()) return;
    }
}

// Associated data lengths around the 16-byte tag blocks, with and without ciphertext.
TEST(ChaCha20Poly1305Differential, AssociatedDataAroundBlockEdges) {
    Random random(0x5eed0003);
    for (const std::size_t ad_length : {0U, 1U, 15U, 16U, 17U, 31U, 32U, 33U, 255U, 256U, 257U})
        for (const std::size_t length : {0U, 1U, 16U, 64U, 257U}) {
            ExpectSameAead(random, ad_length, length);
            if (HasFatalFailure()) return;
        }
}

// The key stream on its own, from random counters including ones about to wrap: the same
// bytes, and the counter left exactly where block-by-block use leaves it.
TEST(ChaCha20Differential, KeyStreamAndCounterFromAnyStart) {
    Random random(0x5eed0004);
    const uint32_t kStarts[] = {0, 1, 0xfffffffd, 0xffffffff, 0x12345678};
    for (const uint32_t start : kStarts) {
        for (const std::size_t length : {0U, 1U, 63U, 64U, 65U, 255U, 256U, 257U, 511U, 1000U, 4096U}) {
            const auto key = random.Bytes(32);
            const auto nonce = random.Bytes(12);
            ChaCha20State fast = ChaCha20InitState(std::span(key).first<32>(), start, std::span(nonce).first<12>());
            ChaCha20State slow = fast;
            auto fast_data = random.Bytes(length + 3);
            auto slow_data = fast_data;
            ChaCha20Xor(fast, std::span(fast_data).subspan(3));
            test::reference::ChaCha20Xor(slow, std::span(slow_data).subspan(3));
            EXPECT_EQ(fast_data, slow_data) << "start " << start << ", length " << length;
            EXPECT_EQ(fast[12], slow[12]) << "start " << start << ", length " << length;
        }
    }
}

// Poly1305 at the edges of its arithmetic: the largest clamped r and s, all-ones input (the
// biggest accumulator values and carries), zeros, and random keys; every length up to a few
// blocks so each padding case is met.
TEST(Poly1305Differential, ExtremeAndRandomInputs) {
    Random random(0x5eed0005);
    std::vector<std::vector<uint8_t>> keys = {std::vector<uint8_t>(32, 0xff), std::vector<uint8_t>(32, 0x00)};
    for (int i = 0; i < 6; ++i) keys.push_back(random.Bytes(32));
    for (const auto& key : keys) {
        for (std::size_t length = 0; length <= 100; ++length) {
            for (const uint8_t fill : {uint8_t{0xff}, uint8_t{0x00}, uint8_t{0x01}}) {
                const std::vector<uint8_t> ad(length % 19, fill);
                const std::vector<uint8_t> data(length, fill);
                test::reference::Poly1305 expected{std::span(key).first<32>()};
                expected.AbsorbPadded(ad);
                expected.AbsorbPadded(data);
                std::array<uint8_t, 16> lengths{};
                lengths[0] = static_cast<uint8_t>(ad.size());
                lengths[8] = static_cast<uint8_t>(data.size());
                expected.Block(lengths, true);
                EXPECT_EQ(Poly1305ComputeTag(std::span(key).first<32>(), ad, data), expected.Finish())
                    << "length " << length << ", fill " << int{fill};
            }
        }
    }
}

}  // namespace
}  // namespace brivane::crypto
