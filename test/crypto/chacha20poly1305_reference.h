/*
 * Seals and opens messages with ChaCha20-Poly1305 by the plainest route, to supply expected bytes
 * for comparisons. Seal and Open each build a Context, which spends key stream block 0 on the
 * one-time Poly1305 key and leaves the counter at 1; ChaCha20Xor then advances that counter
 * through the data. The tag covers the ciphertext, so Seal encrypts before it authenticates, and
 * Open authenticates before it decrypts. A Poly1305 object absorbs its blocks in order, since each
 * one multiplies everything before it, and Finish turns the accumulator into the tag.
 */
#ifndef BRIVANE_TEST_CRYPTO_CHACHA20POLY1305_REFERENCE_H
#define BRIVANE_TEST_CRYPTO_CHACHA20POLY1305_REFERENCE_H

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include "crypto/chacha20.h"
#include "util/endian.h"

// The straightforward form of the cipher: one ChaCha20 block at a time XORed byte by byte,
// Poly1305 in 26-bit limbs with every block copied out of the input. It is kept only as the
// yardstick for the fast form (differential tests, before/after benchmarks) and must never
// change: its outputs are the ones wallet files and peers were written with. The single-block
// function comes from the library, whose known answers pin it independently.
namespace brivane::test::reference {

class Poly1305 {
public:
    // Splits r into 26-bit limbs: limb 1 starts at bit 26, which is the load from byte 3 (bit 24)
    // shifted right by 2, and so on up to bit 104. The masks also apply the clamp of r; 0x3ffff03,
    // for example, clears bits 28 to 33 of the key.
    explicit Poly1305(std::span<const uint8_t, 32> key) {
        const uint8_t* k = key.data();
        r_[0] = util::LoadLe32(k + 0) & 0x3ffffff;
        r_[1] = (util::LoadLe32(k + 3) >> 2) & 0x3ffff03;
        r_[2] = (util::LoadLe32(k + 6) >> 4) & 0x3ffc0ff;
        r_[3] = (util::LoadLe32(k + 9) >> 6) & 0x3f03fff;
        r_[4] = (util::LoadLe32(k + 12) >> 8) & 0x00fffff;
        for (std::size_t i = 0; i < 4; ++i) s_[i] = util::LoadLe32(k + 16 + 4 * i);
    }

    // Computes h = (h + block) * r modulo 2^130 - 5. high_bit adds 2^128, which is bit 24 of the
    // limb that starts at bit 104.
    void Block(std::span<const uint8_t, 16> block, bool high_bit) {
        constexpr uint32_t kMask = 0x3ffffff;
        const uint8_t* m = block.data();
        // Products that reach 2^130 or above wrap round with a factor of 5, because 2^130 is 5
        // modulo the prime.
        const uint64_t s1 = r_[1] * 5ULL, s2 = r_[2] * 5ULL, s3 = r_[3] * 5ULL, s4 = r_[4] * 5ULL;
        h_[0] += util::LoadLe32(m + 0) & kMask;
        h_[1] += (util::LoadLe32(m + 3) >> 2) & kMask;
        h_[2] += (util::LoadLe32(m + 6) >> 4) & kMask;
        h_[3] += (util::LoadLe32(m + 9) >> 6) & kMask;
        h_[4] += (util::LoadLe32(m + 12) >> 8) | (high_bit ? (1U << 24) : 0U);
        // Widened to 64 bits so that the sums of five products below cannot overflow.
        const uint64_t h0 = h_[0], h1 = h_[1], h2 = h_[2], h3 = h_[3], h4 = h_[4];
        uint64_t d0 = h0 * r_[0] + h1 * s4 + h2 * s3 + h3 * s2 + h4 * s1;
        uint64_t d1 = h0 * r_[1] + h1 * r_[0] + h2 * s4 + h3 * s3 + h4 * s2;
        uint64_t d2 = h0 * r_[2] + h1 * r_[1] + h2 * r_[0] + h3 * s4 + h4 * s3;
        uint64_t d3 = h0 * r_[3] + h1 * r_[2] + h2 * r_[1] + h3 * r_[0] + h4 * s4;
        uint64_t d4 = h0 * r_[4] + h1 * r_[3] + h2 * r_[2] + h3 * r_[1] + h4 * r_[0];
        d1 += d0 >> 26;
        d2 += d1 >> 26;
        d3 += d2 >> 26;
        d4 += d3 >> 26;
        // What leaves the top limb has weight 2^130, so it comes back into limb 0 times 5.
        const uint64_t c = d4 >> 26;
        const uint64_t t0 = (d0 & kMask) + c * 5;
        // This limb may end slightly above 26 bits. The next Block tolerates that, and Finish
        // starts its carry chain here for the same reason.
        h_[1] = (static_cast<uint32_t>(d1) & kMask) + static_cast<uint32_t>(t0 >> 26);
        h_[0] = static_cast<uint32_t>(t0) & kMask;
        h_[2] = static_cast<uint32_t>(d2) & kMask;
        h_[3] = static_cast<uint32_t>(d3) & kMask;
        h_[4] = static_cast<uint32_t>(d4) & kMask;
    }

    // Full blocks with the 2^128 term; a final partial block zero-padded without it, then an
    // all-zero block without it.
    void AbsorbPadded(std::span<const uint8_t> data) {
        while (data.size() >= 16) {
            Block(data.first<16>(), true);
            data = data.subspan(16);
        }
        // Empty or block-aligned data gets no padding. 17 bytes, by contrast, take three Block
        // calls: one full, one padded and one of zeros.
        if (data.empty()) return;
        std::array<uint8_t, 16> block{};
        std::copy(data.begin(), data.end(), block.begin());
        Block(block, false);
        block.fill(0);
        // Adds nothing, but still multiplies the accumulator by r once more, so it changes the
        // tag.
        Block(block, false);
    }

    // Works on copies of the limbs and leaves h_ unchanged.
    std::array<uint8_t, 16> Finish() const {
        constexpr uint32_t kMask = 0x3ffffff;
        uint32_t h0 = h_[0], h1 = h_[1], h2 = h_[2], h3 = h_[3], h4 = h_[4];
        uint32_t c = h1 >> 26;
        h1 &= kMask;
        h2 += c;
        c = h2 >> 26;
        h2 &= kMask;
        h3 += c;
        c = h3 >> 26;
        h3 &= kMask;
        h4 += c;
        c = h4 >> 26;
        h4 &= kMask;
        h0 += c * 5;
        c = h0 >> 26;
        h0 &= kMask;
        h1 += c;
        // g becomes h + 5 - 2^130, that is h minus the prime. It is the right residue exactly when
        // it is not negative.
        uint32_t g0 = h0 + 5;
        c = g0 >> 26;
        g0 &= kMask;
        uint32_t g1 = h1 + c;
        c = g1 >> 26;
        g1 &= kMask;
        uint32_t g2 = h2 + c;
        c = g2 >> 26;
        g2 &= kMask;
        uint32_t g3 = h3 + c;
        c = g3 >> 26;
        g3 &= kMask;
        const uint32_t g4 = h4 + c - (1U << 26);
        // If g4 went below zero its top bit is set and the mask is 0, keeping h; otherwise the
        // mask is all ones and g is taken. For h = 2^130 - 5 the carry runs through all limbs, g4
        // is 0 and the result is 0.
        const uint32_t take_g = (g4 >> 31) - 1U;
        h0 = (h0 & ~take_g) | (g0 & take_g);
        h1 = (h1 & ~take_g) | (g1 & take_g);
        h2 = (h2 & ~take_g) | (g2 & take_g);
        h3 = (h3 & ~take_g) | (g3 & take_g);
        h4 = (h4 & ~take_g) | (g4 & take_g);
        // Repacks the limbs into 32-bit words; bits from 2^128 up fall away in the shifts.
        const uint32_t w[4] = {h0 | (h1 << 26), (h1 >> 6) | (h2 << 20), (h2 >> 12) | (h3 << 14),
                               (h3 >> 18) | (h4 << 8)};
        std::array<uint8_t, 16> tag{};
        uint64_t f = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            // Adds s modulo 2^128: f >> 32 carries into the next word, and the carry out of the
            // last word is dropped.
            f = static_cast<uint64_t>(w[i]) + s_[i] + (f >> 32);
            util::StoreLe32(tag.data() + 4 * i, static_cast<uint32_t>(f));
        }
        return tag;
    }

private:
    std::array<uint32_t, 5> r_{};
    std::array<uint32_t, 5> h_{};
    std::array<uint32_t, 4> s_{};
};

// XORs `data` with the key stream from block `state[12]` on, one block at a time.
inline void ChaCha20Xor(crypto::ChaCha20State& state, std::span<uint8_t> data) {
    std::array<uint8_t, 64> stream{};
    while (!data.empty()) {
        crypto::ChaCha20Block(state, stream);
        // A partly used block counts as well, and its remaining bytes are discarded: 65 bytes
        // advance the counter by 2.
        ++state[12];
        const std::size_t n = std::min(data.size(), stream.size());
        for (std::size_t i = 0; i < n; ++i) data[i] ^= stream[i];
        data = data.subspan(n);
    }
}

struct Context {
    crypto::ChaCha20State state;
    std::array<uint8_t, 64> block0{};

    // Needs at least 32 key bytes and 12 nonce bytes, as first<N>() does not check a shorter span;
    // Seal and Open test the sizes beforehand.
    Context(std::span<const uint8_t> key, std::span<const uint8_t> nonce)
        : state(crypto::ChaCha20InitState(key.first<32>(), 0, nonce.first<12>())) {
        crypto::ChaCha20Block(state, block0);
        // Block 0 is the MAC key, so data must start at block 1 or it would be XORed with key
        // material.
        state[12] = 1;
    }

    std::array<uint8_t, 16> Tag(std::span<const uint8_t> associated_data, std::span<const uint8_t> ciphertext) const {
        Poly1305 mac{std::span(block0).first<32>()};
        mac.AbsorbPadded(associated_data);
        mac.AbsorbPadded(ciphertext);
        std::array<uint8_t, 16> lengths{};
        // Both lengths as 64-bit little-endian numbers: 257 bytes give 01 01 followed by six
        // zeros.
        for (std::size_t i = 0; i < 8; ++i) {
            lengths[i] = static_cast<uint8_t>(static_cast<uint64_t>(associated_data.size()) >> (8 * i));
            lengths[8 + i] = static_cast<uint8_t>(static_cast<uint64_t>(ciphertext.size()) >> (8 * i));
        }
        mac.Block(lengths, true);
        return mac.Finish();
    }
};

inline std::vector<uint8_t> Seal(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                 std::span<const uint8_t> associated_data, std::span<const uint8_t> plaintext) {
    if (key.size() != 32 || nonce.size() != 12) throw std::invalid_argument("invalid key/nonce length");
    Context ctx(key, nonce);
    std::vector<uint8_t> sealed(plaintext.begin(), plaintext.end());
    ChaCha20Xor(ctx.state, sealed);
    // Must come after the XOR and before the tag is appended, so that it covers exactly the
    // ciphertext.
    const auto tag = ctx.Tag(associated_data, sealed);
    sealed.insert(sealed.end(), tag.begin(), tag.end());
    return sealed;
}

inline bool Open(std::span<const uint8_t> key, std::span<const uint8_t> nonce, std::span<const uint8_t> associated_data,
                 std::span<const uint8_t> sealed, std::vector<uint8_t>* plaintext) {
    // The minimum of 16 also keeps the subtraction below from wrapping round.
    if (plaintext == nullptr || key.size() != 32 || nonce.size() != 12 || sealed.size() < 16) return false;
    const auto ciphertext = sealed.first(sealed.size() - 16);
    Context ctx(key, nonce);
    const auto expected = ctx.Tag(associated_data, ciphertext);
    // Gathers the differences of all 16 bytes instead of stopping at the first one.
    uint8_t diff = 0;
    for (std::size_t i = 0; i < 16; ++i)
        diff = static_cast<uint8_t>(diff | (expected[i] ^ sealed[ciphertext.size() + i]));
    if (diff != 0) return false;
    // Decrypts into a separate vector only after the tag has matched, so a refused call leaves
    // *plaintext unchanged.
    std::vector<uint8_t> opened(ciphertext.begin(), ciphertext.end());
    ChaCha20Xor(ctx.state, opened);
    *plaintext = std::move(opened);
    return true;
}

}  // namespace brivane::test::reference

#endif  // BRIVANE_TEST_CRYPTO_CHACHA20POLY1305_REFERENCE_H
