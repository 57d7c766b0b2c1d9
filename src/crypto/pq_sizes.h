#ifndef BRIVANE_CRYPTO_PQ_SIZES_H
#define BRIVANE_CRYPTO_PQ_SIZES_H

#include <cstddef>

// Byte sizes of the post-quantum objects on the wire and on disk. These are fixed by the
// formats the node speaks; the backend is checked against them before any use.
namespace brivane::crypto {

inline constexpr std::size_t kDilithiumPublicKeyBytes = 1952;
inline constexpr std::size_t kDilithiumSecretKeyBytes = 4032;
inline constexpr std::size_t kDilithiumSignatureBytes = 3309;

inline constexpr std::size_t kKyberPublicKeyBytes = 1184;
inline constexpr std::size_t kKyberSecretKeyBytes = 2400;
inline constexpr std::size_t kKyberCiphertextBytes = 1088;
inline constexpr std::size_t kKyberSharedSecretBytes = 32;

}  // namespace brivane::crypto

#endif  // BRIVANE_CRYPTO_PQ_SIZES_H
