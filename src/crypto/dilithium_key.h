#ifndef BRIVANE_CRYPTO_DILITHIUM_KEY_H
#define BRIVANE_CRYPTO_DILITHIUM_KEY_H

#include <cstdint>
#include <span>
#include <vector>

#include "crypto/secret_bytes.h"
#include "crypto/signature_algorithm.h"

namespace brivane::crypto {

// An ML-DSA-65 key pair: secret key (4032 bytes when valid) and public key (1952 bytes when
// valid). Movable, not copyable, so the secret exists in one place; a move leaves the source
// empty. The secret key is wiped before its memory is released (SecretBytes). The implicit
// moves do this: SecretBytes hands its block over, and a moved std::vector is left empty.
class BPqDilithiumKey {
public:
    SecretBytes secret_key;
    std::vector<uint8_t> public_key;

    BPqDilithiumKey() = default;
    BPqDilithiumKey(SecretBytes secret, std::vector<uint8_t> public_bytes) noexcept;
    // Copies the secret into its own buffer and wipes `secret`.
    BPqDilithiumKey(std::vector<uint8_t> secret, std::vector<uint8_t> public_bytes);

    // A new key pair. The seed is drawn from the calling thread's innermost
    // DeterministicRandomScope when one is open, else from the operating system.
    // Throws std::runtime_error "Failed to generate ML-DSA keypair" (or a backend check error).
    static BPqDilithiumKey Generate();

    // Copies of both keys. Throws std::runtime_error "ML-DSA secret key size mismatch" or
    // "ML-DSA public key size mismatch" for a key of the wrong length.
    static BPqDilithiumKey FromBytes(std::span<const uint8_t> secret, std::span<const uint8_t> public_bytes);

    // A 3309-byte hedged ML-DSA-65 signature (not reproducible). Throws std::runtime_error for a
    // secret key of the wrong size ("ML-DSA secret key size mismatch") or a signing failure.
    [[nodiscard]] std::vector<uint8_t> Sign(std::span<const uint8_t> message) const;

    // False for a signature that is not 3309 bytes or does not verify; throws
    // "ML-DSA public key size mismatch" when this key's public key has the wrong size.
    [[nodiscard]] bool Verify(std::span<const uint8_t> message, std::span<const uint8_t> signature) const;
};

// Stand-alone verification for untrusted input: false (never an exception) for an algorithm
// other than ML-DSA-65, a public key that is not 1952 bytes, a signature that is not 3309 bytes
// or one that does not verify. Only a broken backend build throws.
[[nodiscard]] bool VerifySignature(SignatureAlgorithm algorithm, std::span<const uint8_t> message,
                                   std::span<const uint8_t> signature,
                                   std::span<const uint8_t> public_key);

}  // namespace brivane::crypto

#endif  // BRIVANE_CRYPTO_DILITHIUM_KEY_H
