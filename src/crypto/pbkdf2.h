#ifndef BRIVANE_CRYPTO_PBKDF2_H
#define BRIVANE_CRYPTO_PBKDF2_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// PBKDF2 (RFC 8018) with HMAC-SHA-512 (RFC 2104): the wallet's mnemonic-to-seed derivation.
// Stateless; callable from any thread.
namespace brivane::crypto {

// Derives `output_length` bytes from the password (used as the HMAC key) and the salt.
// Throws std::invalid_argument "invalid iteration count" when `iterations` < 1, and
// "derived key too long" when the output would need more than 2^32 - 1 blocks.
std::vector<uint8_t> Pbkdf2HmacSha512(const std::string& password, std::span<const uint8_t> salt,
                                      int iterations, std::size_t output_length);

}  // namespace brivane::crypto

#endif  // BRIVANE_CRYPTO_PBKDF2_H
