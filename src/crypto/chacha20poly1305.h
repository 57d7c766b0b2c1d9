#ifndef BRIVANE_CRYPTO_CHACHA20POLY1305_H
#define BRIVANE_CRYPTO_CHACHA20POLY1305_H

#include <cstdint>
#include <span>
#include <vector>

// The system's authenticated cipher: ChaCha20 encryption with a Poly1305 tag, laid out as
// RFC 8439's AEAD except for how the tag absorbs a final partial block (see poly1305.h).
// Sealed form: ciphertext (as long as the plaintext) followed by the 16-byte tag.
// Stateless; callable from any thread.
namespace brivane::crypto {

// Throws std::invalid_argument "invalid key/nonce length" unless the key is 32 bytes and
// the nonce 12 bytes, and "plaintext too long" when the 32-bit block counter would wrap.
std::vector<uint8_t> ChaCha20Poly1305Encrypt(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                             std::span<const uint8_t> associated_data,
                                             std::span<const uint8_t> plaintext);

// On success replaces `*plaintext` with the opened bytes and returns true. Returns false and
// leaves `*plaintext` untouched for a bad key or nonce size, a sealed input shorter than the
// tag, a tag mismatch or a null output. Never throws for bad input. `sealed` may view the
// output vector's own storage.
bool ChaCha20Poly1305Decrypt(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                             std::span<const uint8_t> associated_data, std::span<const uint8_t> sealed,
                             std::vector<uint8_t>* plaintext);

}  // namespace brivane::crypto

#endif  // BRIVANE_CRYPTO_CHACHA20POLY1305_H
