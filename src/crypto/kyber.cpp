/*
 * Runs the steps of an ML-KEM-768 exchange over the backend. One side calls Generate and publishes
 * the public key, the other gives that key to KyberEncapsulate and sends back the ciphertext, and
 * Decapsulate recovers the same shared secret from it. Input sizes are checked before the backend
 * sees the bytes.
 */
#include "crypto/kyber.h"

#include <stdexcept>
#include <utility>

#include "crypto/pq_backend.h"
#include "crypto/pq_context.h"
#include "crypto/pq_sizes.h"
#include "util/secure_wipe.h"

namespace brivane::crypto {

KyberKeyPair::KyberKeyPair(SecretBytes secret, std::vector<uint8_t> public_bytes) noexcept
    : secret_key(std::move(secret)), public_key(std::move(public_bytes)) {}

KyberKeyPair::KyberKeyPair(std::vector<uint8_t> secret, std::vector<uint8_t> public_bytes)
    : secret_key(secret), public_key(std::move(public_bytes)) {
    util::SecureWipe(secret);
}

KyberKeyPair KyberKeyPair::Generate() {
    const pq_backend::KemScheme& kem = GetKyberContext();
    // Built before the backend writes the secret, so that its destructor wipes it on a throw.
    KyberKeyPair pair(SecretBytes(kem.secret_key_bytes), std::vector<uint8_t>(kem.public_key_bytes));
    if (!pq_backend::MlKem768Keypair(pair.public_key, pair.secret_key)) {
        throw std::runtime_error("Failed to generate Kyber keypair");
    }
    return pair;
}

std::vector<uint8_t> KyberKeyPair::Decapsulate(std::span<const uint8_t> ciphertext) const {
    const pq_backend::KemScheme& kem = GetKyberContext();
    RequireKeySize(ciphertext.size(), kKyberCiphertextBytes, "Kyber ciphertext");
    // Also stops a default-constructed or moved-from pair, whose secret key is empty.
    RequireKeySize(secret_key.size(), kKyberSecretKeyBytes, "Kyber secret key");
    std::vector<uint8_t> shared_secret(kem.shared_secret_bytes);
    if (!pq_backend::MlKem768Decapsulate(shared_secret, ciphertext, secret_key)) {
        // A plain vector releases its memory unwiped, so anything the backend wrote is cleared
        // before the throw. On success, wiping the returned secret falls to the caller.
        util::SecureWipe(shared_secret);
        throw std::runtime_error("Kyber decapsulation failure");
    }
    return shared_secret;
}

KyberEncapsulation KyberEncapsulate(std::span<const uint8_t> public_key) {
    const pq_backend::KemScheme& kem = GetKyberContext();
    RequireKeySize(public_key.size(), kKyberPublicKeyBytes, "Kyber public key");
    // The secret sits in SecretBytes here, so the throw below needs no explicit wipe.
    KyberEncapsulation result{std::vector<uint8_t>(kem.ciphertext_bytes), SecretBytes(kem.shared_secret_bytes)};
    if (!pq_backend::MlKem768Encapsulate(result.ciphertext, result.shared_secret, public_key)) {
        throw std::runtime_error("Kyber encapsulation failure");
    }
    return result;
}

}  // namespace brivane::crypto
