#include "crypto/poly1305.h"

#include <algorithm>

#include "util/endian.h"
#include "util/secure_wipe.h"

namespace brivane::crypto {
namespace {

// Both compilers the project supports provide 128-bit integers on 64-bit targets; they give
// the 64 x 64 -> 128-bit products the arithmetic below is built on.
__extension__ using UInt128 = unsigned __int128;

uint64_t Load64(const uint8_t* p) { return util::LoadLittleEndian<uint64_t>(p); }
void Store64(uint8_t* p, uint64_t v) { util::StoreLittleEndian(p, v); }
uint64_t Low(UInt128 v) { return static_cast<uint64_t>(v); }
uint64_t High(UInt128 v) { return static_cast<uint64_t>(v >> 64); }

// Absorbs `count` consecutive 16-byte blocks read straight from `m`: for each,
// h = (h + block + high_bit * 2^128) * r mod 2^130 - 5, kept partly reduced.
void ProcessBlocks(Poly1305State& state, const uint8_t* m, std::size_t count, bool high_bit) {
    const uint64_t r0 = state.r[0];
    const uint64_t r1 = state.r[1];
    // r1 is a multiple of 4 (clamping), so r1 * 2^128 = (r1 / 4) * 2^130 = 5 * (r1 / 4) mod p:
    // the products that reach 2^128 and beyond fold back multiplied by s1 = r1 + r1 / 4.
    const uint64_t s1 = r1 + (r1 >> 2);
    const uint64_t top = high_bit ? 1 : 0;
    uint64_t h0 = state.h[0];
    uint64_t h1 = state.h[1];
    uint64_t h2 = state.h[2];
    for (; count != 0; --count, m += kPoly1305BlockSize) {
        // h += block; h2 stays at most 6 (4 + a carry + the 2^128 term).
        const UInt128 sum0 = static_cast<UInt128>(h0) + Load64(m);
        const UInt128 sum1 = static_cast<UInt128>(h1) + Load64(m + 8) + High(sum0);
        h0 = Low(sum0);
        h1 = Low(sum1);
        h2 += High(sum1) + top;

        // h * r with r0, r1 below 2^60 and h2 <= 6: d0, d1 < 2^126, d2 < 2^64.
        const UInt128 d0 = static_cast<UInt128>(h0) * r0 + static_cast<UInt128>(h1) * s1;
        const UInt128 d1 = static_cast<UInt128>(h0) * r1 + static_cast<UInt128>(h1) * r0 +
                           static_cast<UInt128>(h2) * s1 + High(d0);
        const uint64_t d2 = h2 * r0 + High(d1);

        // Everything from 2^130 up folds back times 5; afterwards h2 <= 4.
        const uint64_t fold = (d2 & ~uint64_t{3}) + (d2 >> 2);
        const UInt128 t0 = static_cast<UInt128>(Low(d0)) + fold;
        const UInt128 t1 = static_cast<UInt128>(Low(d1)) + High(t0);
        h0 = Low(t0);
        h1 = Low(t1);
        h2 = (d2 & 3) + High(t1);
    }
    state.h = {h0, h1, h2};
}

// Absorbs one input stream: full blocks with the 2^128 term, then a final partial block
// zero-padded without it and an all-zero block without it.
void AbsorbPadded(Poly1305State& state, std::span<const uint8_t> data) {
    const std::size_t full = data.size() / kPoly1305BlockSize;
    ProcessBlocks(state, data.data(), full, true);
    const auto rest = data.subspan(full * kPoly1305BlockSize);
    if (rest.empty()) return;
    std::array<uint8_t, 2 * kPoly1305BlockSize> blocks{};
    std::copy(rest.begin(), rest.end(), blocks.begin());
    ProcessBlocks(state, blocks.data(), 2, false);
}

}  // namespace

Poly1305State::~Poly1305State() {
    util::SecureWipe(r.data(), sizeof(r));
    util::SecureWipe(h.data(), sizeof(h));
    util::SecureWipe(s.data(), sizeof(s));
}

void Poly1305Init(Poly1305State& state, std::span<const uint8_t, kPoly1305KeySize> one_time_key) noexcept {
    const uint8_t* k = one_time_key.data();
    // r &= 0x0ffffffc0ffffffc0ffffffc0fffffff
    state.r[0] = Load64(k) & 0x0ffffffc0fffffffULL;
    state.r[1] = Load64(k + 8) & 0x0ffffffc0ffffffcULL;
    state.h.fill(0);
    state.s[0] = Load64(k + 16);
    state.s[1] = Load64(k + 24);
}

void Poly1305ProcessBlock(Poly1305State& state, std::span<const uint8_t, kPoly1305BlockSize> block,
                          bool high_bit) noexcept {
    ProcessBlocks(state, block.data(), 1, high_bit);
}

Poly1305Tag Poly1305Finish(const Poly1305State& state) noexcept {
    // Fold the bits from 2^130 up once more: afterwards h < 2^130 + 5 < 2p.
    const uint64_t fold = (state.h[2] >> 2) * 5;
    const UInt128 t0 = static_cast<UInt128>(state.h[0]) + fold;
    const UInt128 t1 = static_cast<UInt128>(state.h[1]) + High(t0);
    uint64_t h0 = Low(t0);
    uint64_t h1 = Low(t1);
    const uint64_t h2 = (state.h[2] & 3) + High(t1);

    // g = h + 5 - 2^130; take g when it is not negative (h >= p), without branching.
    const UInt128 g0 = static_cast<UInt128>(h0) + 5;
    const UInt128 g1 = static_cast<UInt128>(h1) + High(g0);
    const uint64_t g2 = h2 + High(g1);
    const uint64_t take_g = uint64_t{0} - (g2 >> 2);  // all ones when g >= 0
    h0 = (h0 & ~take_g) | (Low(g0) & take_g);
    h1 = (h1 & ~take_g) | (Low(g1) & take_g);

    // (h + s) mod 2^128.
    const UInt128 f0 = static_cast<UInt128>(h0) + state.s[0];
    const uint64_t f1 = h1 + state.s[1] + High(f0);
    Poly1305Tag tag{};
    Store64(tag.data(), Low(f0));
    Store64(tag.data() + 8, f1);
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
    Store64(lengths.data(), associated_data.size());
    Store64(lengths.data() + 8, ciphertext.size());
    Poly1305ProcessBlock(state, lengths, true);
    return Poly1305Finish(state);
}

}  // namespace brivane::crypto
