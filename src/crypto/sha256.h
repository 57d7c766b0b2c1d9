#ifndef BRIVANE_CRYPTO_SHA256_H
#define BRIVANE_CRYPTO_SHA256_H

#include <array>
#include <cstdint>
#include <span>

#include "primitives/hash256.h"

// SHA-256 (FIPS 180-4). Serves the block-header / proof-of-work hash and the mnemonic
// checksum. Stateless; callable from any thread.
namespace brivane::crypto {

using Sha256State = std::array<uint32_t, 8>;

// The compression function: folds one 64-byte block into the eight state words.
void Sha256Transform(Sha256State& state, std::span<const uint8_t, 64> block) noexcept;

primitives::Hash256 Sha256(std::span<const uint8_t> data);
// SHA-256 of the SHA-256 digest: the block-header hash.
primitives::Hash256 DoubleSha256(std::span<const uint8_t> data);

}  // namespace brivane::crypto

#endif  // BRIVANE_CRYPTO_SHA256_H
