#ifndef BRIVANE_CRYPTO_CHACHA20_H
#define BRIVANE_CRYPTO_CHACHA20_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// The ChaCha20 block function of RFC 8439 (256-bit key, 32-bit block counter, 96-bit nonce).
namespace brivane::crypto {

inline constexpr std::size_t kChaCha20KeySize = 32;
inline constexpr std::size_t kChaCha20NonceSize = 12;
inline constexpr std::size_t kChaCha20BlockSize = 64;

using ChaCha20State = std::array<uint32_t, 16>;

// "expand 32-byte k", the eight key words, the block counter and the three nonce words,
// all read little-endian.
ChaCha20State ChaCha20InitState(std::span<const uint8_t, kChaCha20KeySize> key, uint32_t counter,
                                std::span<const uint8_t, kChaCha20NonceSize> nonce) noexcept;

// 20 rounds plus the input state, serialized as 64 little-endian bytes.
void ChaCha20Block(const ChaCha20State& input, std::span<uint8_t, kChaCha20BlockSize> out) noexcept;

// XORs `data` in place with the key stream starting at block `state[12]`; the counter word
// of `state` is advanced past every block used. The caller keeps the counter from wrapping.
// Key stream is made several blocks at a time; the working copies of the state and the key
// stream are wiped once, before the call returns.
void ChaCha20Xor(ChaCha20State& state, std::span<uint8_t> data) noexcept;
// The same from `in` into `out`, which is as long as `in` (the shorter length is used should they
// differ) and is either the very same bytes or bytes that do not overlap `in`.
void ChaCha20XorTo(ChaCha20State& state, std::span<const uint8_t> in, std::span<uint8_t> out) noexcept;

}  // namespace brivane::crypto

#endif  // BRIVANE_CRYPTO_CHACHA20_H
