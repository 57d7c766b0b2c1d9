#ifndef BRIVANE_CRYPTO_KYBER_H
#define BRIVANE_CRYPTO_KYBER_H

#include <cstdint>
#include <span>
#include <vector>

#include "crypto/secret_bytes.h"

// ML-KEM-768 key encapsulation for the encrypted transport's handshake. All failures throw
// std::runtime_error; nothing is retried.
namespace brivane::crypto {

// Result of encapsulating to a peer's public key: the 1088-byte ciphertext to send and the
// 32-byte shared secret. Movable, not copyable; the shared secret is wiped before its memory is
// released (SecretBytes).
struct KyberEncapsulation {
    std::vector<uint8_t> ciphertext;
    SecretBytes shared_secret;
};

// An ML-KEM-768 key pair: secret key 2400 bytes, public key 1184 bytes. Same ownership rules as
// BPqDilithiumKey: movable (the source is left empty), not copyable, secret wiped on release.
class KyberKeyPair {
public:
    SecretBytes secret_key;
    std::vector<uint8_t> public_key;

    KyberKeyPair() = default;
    KyberKeyPair(SecretBytes secret, std::vector<uint8_t> public_bytes) noexcept;
    // Copies the secret into its own buffer and wipes `secret`.
    KyberKeyPair(std::vector<uint8_t> secret, std::vector<uint8_t> public_bytes);

    // A fresh key pair from the operating system's randomness (never from a deterministic
    // scope). Throws "Failed to generate Kyber keypair".
    static KyberKeyPair Generate();

    // The 32-byte shared secret for a ciphertext. Throws "Kyber ciphertext size mismatch" for a
    // ciphertext that is not 1088 bytes (checked first), "Kyber secret key size mismatch" for a
    // secret key that is not 2400 bytes, "Kyber decapsulation failure" when the backend fails.
    // A well-sized but forged ciphertext gives an unrelated secret (implicit rejection).
    [[nodiscard]] std::vector<uint8_t> Decapsulate(std::span<const uint8_t> ciphertext) const;
};

// Encapsulates to a 1184-byte public key. Throws "Kyber public key size mismatch" or
// "Kyber encapsulation failure".
KyberEncapsulation KyberEncapsulate(std::span<const uint8_t> public_key);

}  // namespace brivane::crypto

#endif  // BRIVANE_CRYPTO_KYBER_H
