#ifndef BRIVANE_CRYPTO_POLY1305_H
#define BRIVANE_CRYPTO_POLY1305_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// Poly1305 arithmetic and the tag construction of the system's ChaCha20-Poly1305.
namespace brivane::crypto {

inline constexpr std::size_t kPoly1305KeySize = 32;
inline constexpr std::size_t kPoly1305BlockSize = 16;
inline constexpr std::size_t kPoly1305TagSize = 16;

using Poly1305Tag = std::array<uint8_t, kPoly1305TagSize>;

// The accumulator h = h[0] + h[1] * 2^64 + h[2] * 2^128 and the one-time key (r clamped, s),
// in 64-bit words. Invariant: h[2] <= 4 between blocks (h is only partly reduced), which with
// the clamping of r keeps every product of ProcessBlock within 128 bits. Wiped on destruction.
struct Poly1305State {
    std::array<uint64_t, 2> r{};
    std::array<uint64_t, 3> h{};
    std::array<uint64_t, 2> s{};

    Poly1305State() = default;
    Poly1305State(const Poly1305State&) = delete;
    Poly1305State& operator=(const Poly1305State&) = delete;
    ~Poly1305State();
};

// Loads r (first 16 bytes, clamped) and s (next 16 bytes) and sets h = 0.
void Poly1305Init(Poly1305State& state, std::span<const uint8_t, kPoly1305KeySize> one_time_key) noexcept;

// h = (h + block + (high_bit ? 2^128 : 0)) * r mod 2^130 - 5, the block read little-endian.
void Poly1305ProcessBlock(Poly1305State& state, std::span<const uint8_t, kPoly1305BlockSize> block,
                          bool high_bit) noexcept;

// (h + s) mod 2^128 as 16 little-endian bytes.
Poly1305Tag Poly1305Finish(const Poly1305State& state) noexcept;

// The tag over the associated data and the ciphertext. Full 16-byte blocks carry the 2^128
// term; a final partial block is zero-padded and absorbed without it, followed by one
// all-zero block, also without it. The two lengths (64-bit little-endian each) form the
// last block, with the 2^128 term. Wallet files and peers depend on this exact arrangement;
// it equals RFC 8439 only when both inputs are multiples of 16 bytes long.
Poly1305Tag Poly1305ComputeTag(std::span<const uint8_t, kPoly1305KeySize> one_time_key,
                               std::span<const uint8_t> associated_data,
                               std::span<const uint8_t> ciphertext) noexcept;

}  // namespace brivane::crypto

#endif  // BRIVANE_CRYPTO_POLY1305_H
