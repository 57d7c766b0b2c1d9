#ifndef BRIVANE_CRYPTO_SHA2_COMPRESS_H
#define BRIVANE_CRYPTO_SHA2_COMPRESS_H

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "util/endian.h"
#include "util/secure_wipe.h"

// The compression function shared by SHA-256 and SHA-512: the same round structure over 32- or
// 64-bit words, differing only in the rotation amounts, the schedule shifts, the round count and
// the constants, which each hash supplies as a parameter record:
//   Word                 uint32_t or uint64_t
//   kRoundConstants      std::array<Word, rounds>
//   kBigSigma0/1         three rotation amounts each (applied to a and e)
//   kSmallSigma0/1       two rotation amounts and one shift each (the message schedule)
namespace brivane::crypto::sha2 {

struct SigmaParams {
    int rot1;
    int rot2;
    int third;  // a rotation for the big sigmas, a right shift for the small ones
};

template <typename Params>
void Compress(std::array<typename Params::Word, 8>& state, const uint8_t* block) noexcept {
    using Word = typename Params::Word;
    constexpr std::size_t kWordBytes = sizeof(Word);
    // Rotation amounts as compile-time constants, so every rotate is a single instruction.
    constexpr SigmaParams kS0 = Params::kSmallSigma0;
    constexpr SigmaParams kS1 = Params::kSmallSigma1;
    constexpr SigmaParams kB0 = Params::kBigSigma0;
    constexpr SigmaParams kB1 = Params::kBigSigma1;

    // The message schedule is kept as a rolling window of its last 16 words: w[i & 15].
    std::array<Word, 16> w{};
    for (std::size_t i = 0; i < 16; ++i) w[i] = util::LoadBigEndian<Word>(block + kWordBytes * i);
    Word a = state[0], b = state[1], c = state[2], d = state[3];
    Word e = state[4], f = state[5], g = state[6], h = state[7];
    for (std::size_t i = 0; i < Params::kRoundConstants.size(); ++i) {
        if (i >= 16) {
            const Word w15 = w[(i - 15) & 15];
            const Word w2 = w[(i - 2) & 15];
            const Word s0 =
                std::rotr(w15, kS0.rot1) ^ std::rotr(w15, kS0.rot2) ^ static_cast<Word>(w15 >> kS0.third);
            const Word s1 =
                std::rotr(w2, kS1.rot1) ^ std::rotr(w2, kS1.rot2) ^ static_cast<Word>(w2 >> kS1.third);
            w[i & 15] += s0 + w[(i - 7) & 15] + s1;
        }
        const Word big1 = std::rotr(e, kB1.rot1) ^ std::rotr(e, kB1.rot2) ^ std::rotr(e, kB1.third);
        const Word big0 = std::rotr(a, kB0.rot1) ^ std::rotr(a, kB0.rot2) ^ std::rotr(a, kB0.third);
        const Word t1 = h + big1 + ((e & f) ^ (~e & g)) + Params::kRoundConstants[i] + w[i & 15];
        const Word t2 = big0 + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
    // The schedule is derived from the block, which may be secret (an HMAC key block, mnemonic
    // entropy).
    util::SecureWipe(w.data(), sizeof(w));
}

}  // namespace brivane::crypto::sha2

#endif  // BRIVANE_CRYPTO_SHA2_COMPRESS_H
