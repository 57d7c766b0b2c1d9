#include "crypto/poly1305.h"

#include <algorithm>

#include "util/endian.h"
#include "util/secure_wipe.h"

namespace brivane::crypto {
namespace {

using util::LoadLe32;
using util::StoreLe32;

constexpr uint32_t kLimbMask = 0x3ffffff;

uint32_t Low26(uint64_t v) { return static_cast<uint32_t>(v) & kLimbMask; }

// Absorbs one input stream: full blocks with the 2^128 term, then a final partial block
// zero-padded without it and an all-zero block without it.
void AbsorbPadded(Poly1305State& state, std::span<const uint8_t> data) {
    while (data.size() >= kPoly1305BlockSize) {
        Poly1305ProcessBlock(state, data.first<kPoly1305BlockSize>(), true);
        data = data.subspan(kPoly1305BlockSize);
    }
    if (data.empty()) return;
    std::array<uint8_t, kPoly1305BlockSize> block{};
    std::copy(data.begin(), data.end(), block.begin());
    Poly1305ProcessBlock(state, block, false);
    block.fill(0);
    Poly1305ProcessBlock(state, block, false);
}

}  // namespace

Poly1305State::~Poly1305State() {
    util::SecureWipe(r.data(), sizeof(r));
    util::SecureWipe(h.data(), sizeof(h));
    util::SecureWipe(s.data(), sizeof(s));
}

void Poly1305Init(Poly1305State& state, std::span<const uint8_t, kPoly1305KeySize> one_time_key) noexcept {
    const uint8_t* k = one_time_key.data();
    // Clamping (r &= 0x0ffffffc0ffffffc0ffffffc0fffffff) folded into the limb masks.
    state.r[0] = LoadLe32(k + 0) & 0x3ffffff;
    state.r[1] = (LoadLe32(k + 3) >> 2) & 0x3ffff03;
    state.r[2] = (LoadLe32(k + 6) >> 4) & 0x3ffc0ff;
    state.r[3] = (LoadLe32(k + 9) >> 6) & 0x3f03fff;
    state.r[4] = (LoadLe32(k + 12) >> 8) & 0x00fffff;
    state.h.fill(0);
    for (std::size_t i = 0; i < 4; ++i) state.s[i] = LoadLe32(k + 16 + 4 * i);
}

void Poly1305ProcessBlock(Poly1305State& state, std::span<const uint8_t, kPoly1305BlockSize> block,
                          bool high_bit) noexcept {
    const uint8_t* m = block.data();
    auto& h = state.h;
    const auto& r = state.r;
    // 2^130 = 5 mod p, so the wrapped-around partial products are multiplied by 5.
    const uint64_t s1 = r[1] * 5ULL, s2 = r[2] * 5ULL, s3 = r[3] * 5ULL, s4 = r[4] * 5ULL;

    h[0] += LoadLe32(m + 0) & kLimbMask;
    h[1] += (LoadLe32(m + 3) >> 2) & kLimbMask;
    h[2] += (LoadLe32(m + 6) >> 4) & kLimbMask;
    h[3] += (LoadLe32(m + 9) >> 6) & kLimbMask;
    h[4] += (LoadLe32(m + 12) >> 8) | (high_bit ? (1U << 24) : 0U);

    const uint64_t h0 = h[0], h1 = h[1], h2 = h[2], h3 = h[3], h4 = h[4];
    uint64_t d0 = h0 * r[0] + h1 * s4 + h2 * s3 + h3 * s2 + h4 * s1;
    uint64_t d1 = h0 * r[1] + h1 * r[0] + h2 * s4 + h3 * s3 + h4 * s2;
    uint64_t d2 = h0 * r[2] + h1 * r[1] + h2 * r[0] + h3 * s4 + h4 * s3;
    uint64_t d3 = h0 * r[3] + h1 * r[2] + h2 * r[1] + h3 * r[0] + h4 * s4;
    uint64_t d4 = h0 * r[4] + h1 * r[3] + h2 * r[2] + h3 * r[1] + h4 * r[0];

    // Partial carry propagation: limbs end below 2^26 except h[1], which may exceed it slightly.
    d1 += d0 >> 26;
    d2 += d1 >> 26;
    d3 += d2 >> 26;
    d4 += d3 >> 26;
    const uint64_t c = d4 >> 26;
    uint64_t t0 = (d0 & kLimbMask) + c * 5;
    h[1] = Low26(d1) + static_cast<uint32_t>(t0 >> 26);
    h[0] = Low26(t0);
    h[2] = Low26(d2);
    h[3] = Low26(d3);
    h[4] = Low26(d4);
}

Poly1305Tag Poly1305Finish(const Poly1305State& state) noexcept {
    uint32_t h0 = state.h[0], h1 = state.h[1], h2 = state.h[2], h3 = state.h[3], h4 = state.h[4];
    // Full carry, so that h < 2^130 with every limb below 2^26.
    uint32_t c = h1 >> 26;
    h1 &= kLimbMask;
    h2 += c;
    c = h2 >> 26;
    h2 &= kLimbMask;
    h3 += c;
    c = h3 >> 26;
    h3 &= kLimbMask;
    h4 += c;
    c = h4 >> 26;
    h4 &= kLimbMask;
    h0 += c * 5;
    c = h0 >> 26;
    h0 &= kLimbMask;
    h1 += c;

    // g = h + 5 - 2^130; pick g when it is not negative (h >= p), without branching.
    uint32_t g0 = h0 + 5;
    c = g0 >> 26;
    g0 &= kLimbMask;
    uint32_t g1 = h1 + c;
    c = g1 >> 26;
    g1 &= kLimbMask;
    uint32_t g2 = h2 + c;
    c = g2 >> 26;
    g2 &= kLimbMask;
    uint32_t g3 = h3 + c;
    c = g3 >> 26;
    g3 &= kLimbMask;
    const uint32_t g4 = h4 + c - (1U << 26);
    const uint32_t take_g = (g4 >> 31) - 1U;  // all ones when g4 did not underflow
    h0 = (h0 & ~take_g) | (g0 & take_g);
    h1 = (h1 & ~take_g) | (g1 & take_g);
    h2 = (h2 & ~take_g) | (g2 & take_g);
    h3 = (h3 & ~take_g) | (g3 & take_g);
    h4 = (h4 & ~take_g) | (g4 & take_g);

    // Repack into 32-bit words (mod 2^128) and add s.
    const uint32_t w0 = h0 | (h1 << 26);
    const uint32_t w1 = (h1 >> 6) | (h2 << 20);
    const uint32_t w2 = (h2 >> 12) | (h3 << 14);
    const uint32_t w3 = (h3 >> 18) | (h4 << 8);
    Poly1305Tag tag{};
    uint64_t f = static_cast<uint64_t>(w0) + state.s[0];
    StoreLe32(tag.data() + 0, static_cast<uint32_t>(f));
    f = static_cast<uint64_t>(w1) + state.s[1] + (f >> 32);
    StoreLe32(tag.data() + 4, static_cast<uint32_t>(f));
    f = static_cast<uint64_t>(w2) + state.s[2] + (f >> 32);
    StoreLe32(tag.data() + 8, static_cast<uint32_t>(f));
    f = static_cast<uint64_t>(w3) + state.s[3] + (f >> 32);
    StoreLe32(tag.data() + 12, static_cast<uint32_t>(f));
    return tag;
}

Poly1305Tag Poly1305ComputeTag(std::span<const uint8_t, kPoly1305KeySize> one_time_key,
                               std::span<const uint8_t> associated_data,
                               std::span<const uint8_t> ciphertext) noexcept {
    Poly1305State state;
    Poly1305Init(state, one_time_key);
    AbsorbPadded(state, associated_data);
    AbsorbPadded(state, ciphertext);
    std::array<uint8_t, kPoly1305BlockSize> lengths{};
    const uint64_t ad_len = associated_data.size();
    const uint64_t ct_len = ciphertext.size();
    for (std::size_t i = 0; i < 8; ++i) {
        lengths[i] = static_cast<uint8_t>(ad_len >> (8 * i));
        lengths[8 + i] = static_cast<uint8_t>(ct_len >> (8 * i));
    }
    Poly1305ProcessBlock(state, lengths, true);
    return Poly1305Finish(state);
}

}  // namespace brivane::crypto
