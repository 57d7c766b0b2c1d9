#ifndef BRIVANE_CRYPTO_SHA512_H
#define BRIVANE_CRYPTO_SHA512_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// SHA-512 (FIPS 180-4), used under HMAC for the wallet's mnemonic seed. Callable from any
// thread; a state object belongs to one caller at a time.
namespace brivane::crypto {

inline constexpr std::size_t kSha512BlockSize = 128;
inline constexpr std::size_t kSha512DigestSize = 64;

using Sha512Digest = std::array<uint8_t, kSha512DigestSize>;

// A running SHA-512 computation. Invariant: `fill` < 128 between calls; every full block is
// compressed as soon as it forms. The state is wiped on destruction because it is fed key
// material (HMAC pads); copies are allowed so that HMAC can reuse a keyed prefix.
struct Sha512State {
    std::array<uint64_t, 8> words{0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL,
                                  0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
                                  0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL,
                                  0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};
    // Message length in bits as a 128-bit counter.
    uint64_t bit_length_high = 0;
    uint64_t bit_length_low = 0;
    std::array<uint8_t, kSha512BlockSize> buffer{};
    std::size_t fill = 0;

    Sha512State() = default;
    Sha512State(const Sha512State&) = default;
    Sha512State& operator=(const Sha512State&) = default;
    ~Sha512State();
};

// The compression function: folds one 128-byte block into the eight state words.
void Sha512Transform(std::array<uint64_t, 8>& words, std::span<const uint8_t, kSha512BlockSize> block) noexcept;

void Sha512Update(Sha512State& state, std::span<const uint8_t> data) noexcept;
// Pads, writes the digest and resets `state` to a fresh computation.
Sha512Digest Sha512Final(Sha512State& state) noexcept;

// One call over the whole input.
Sha512Digest Sha512(std::span<const uint8_t> data) noexcept;

}  // namespace brivane::crypto

#endif  // BRIVANE_CRYPTO_SHA512_H
