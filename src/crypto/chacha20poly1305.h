#ifndef BRIVANE_CRYPTO_CHACHA20POLY1305_H
#define BRIVANE_CRYPTO_CHACHA20POLY1305_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// The system's authenticated cipher: ChaCha20 encryption with a Poly1305 tag, laid out as
// RFC 8439's AEAD except for how the tag absorbs a final partial block (see poly1305.h).
// Sealed form: ciphertext (as long as the plaintext) followed by the 16-byte tag.
// Stateless; callable from any thread.
namespace brivane::crypto {

inline constexpr std::size_t kChaCha20Poly1305TagSize = 16;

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

// The same two operations on a caller's buffer, for callers that lay out the sealed form
// themselves (a transport frame): SealInPlace turns the plaintext in `data` into ciphertext
// and writes the tag into `tag`, with the checks and exceptions of ChaCha20Poly1305Encrypt.
// OpenInPlace checks `tag` against the ciphertext in `data` and only when it matches turns
// `data` into plaintext; false, with `data` untouched, for a bad key or nonce size or a
// mismatch. Neither allocates.
void ChaCha20Poly1305SealInPlace(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                 std::span<const uint8_t> associated_data, std::span<uint8_t> data,
                                 std::span<uint8_t, kChaCha20Poly1305TagSize> tag);
bool ChaCha20Poly1305OpenInPlace(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                 std::span<const uint8_t> associated_data, std::span<uint8_t> data,
                                 std::span<const uint8_t, kChaCha20Poly1305TagSize> tag);

// The same for a plaintext that lies in two pieces, a short `head` (at most one ChaCha20 block)
// and then `body`, as a frame's inner type and payload do: the cipher reads and writes them where
// they lie, so neither side copies the pieces together. SealPieces writes the ciphertext of both
// into `ciphertext` (exactly as long as the two together) and the tag into `tag`, with
// the checks and exceptions of ChaCha20Poly1305Encrypt plus std::invalid_argument "invalid piece
// lengths". OpenPieces checks `tag` against `ciphertext` and only when it matches writes the
// plaintext into `head` and then `body` (together exactly as long as `ciphertext`); false, with
// both untouched, for bad sizes or a mismatch. The outputs must not overlap the inputs.
void ChaCha20Poly1305SealPieces(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                std::span<const uint8_t> associated_data, std::span<const uint8_t> head,
                                std::span<const uint8_t> body, std::span<uint8_t> ciphertext,
                                std::span<uint8_t, kChaCha20Poly1305TagSize> tag);
bool ChaCha20Poly1305OpenPieces(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                std::span<const uint8_t> associated_data, std::span<const uint8_t> ciphertext,
                                std::span<const uint8_t, kChaCha20Poly1305TagSize> tag, std::span<uint8_t> head,
                                std::span<uint8_t> body);

}  // namespace brivane::crypto

#endif  // BRIVANE_CRYPTO_CHACHA20POLY1305_H
