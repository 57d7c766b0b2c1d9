#include "crypto/kyber.h"

#include <stdexcept>
#include <utility>

#include "crypto/pq_backend.h"
#include "crypto/pq_context.h"
#include "crypto/pq_sizes.h"
#include "util/secure_wipe.h"

namespace brivane::crypto {

KyberEncapsulation::KyberEncapsulation(std::vector<uint8_t> ct, std::vector<uint8_t> secret) noexcept
    : ciphertext(std::move(ct)), shared_secret(std::move(secret)) {}

KyberEncapsulation::KyberEncapsulation(KyberEncapsulation&& other) noexcept
    : ciphertext(std::move(other.ciphertext)), shared_secret(std::move(other.shared_secret)) {
    other.ciphertext.clear();
    other.shared_secret.clear();
}

KyberEncapsulation& KyberEncapsulation::operator=(KyberEncapsulation&& other) noexcept {
    if (this != &other) {
        util::SecureWipe(shared_secret);
        ciphertext = std::move(other.ciphertext);
        shared_secret = std::move(other.shared_secret);
        other.ciphertext.clear();
        other.shared_secret.clear();
    }
    return *this;
}

KyberEncapsulation::~KyberEncapsulation() { util::SecureWipe(shared_secret); }

KyberKeyPair::KyberKeyPair(std::vector<uint8_t> secret, std::vector<uint8_t> public_bytes) noexcept
    : secret_key(std::move(secret)), public_key(std::move(public_bytes)) {}

KyberKeyPair::KyberKeyPair(KyberKeyPair&& other) noexcept
    : secret_key(std::move(other.secret_key)), public_key(std::move(other.public_key)) {
    other.secret_key.clear();
    other.public_key.clear();
}

KyberKeyPair& KyberKeyPair::operator=(KyberKeyPair&& other) noexcept {
    if (this != &other) {
        util::SecureWipe(secret_key);
        secret_key = std::move(other.secret_key);
        public_key = std::move(other.public_key);
        other.secret_key.clear();
        other.public_key.clear();
    }
    return *this;
}

KyberKeyPair::~KyberKeyPair() { util::SecureWipe(secret_key); }

KyberKeyPair KyberKeyPair::Generate() {
    const pq_backend::KemScheme& kem = GetKyberContext();
    // Built before the backend writes the secret, so that its destructor wipes it on a throw.
    KyberKeyPair pair(std::vector<uint8_t>(kem.secret_key_bytes),
                      std::vector<uint8_t>(kem.public_key_bytes));
    if (!pq_backend::MlKem768Keypair(pair.public_key, pair.secret_key)) {
        throw std::runtime_error("Failed to generate Kyber keypair");
    }
    return pair;
}

std::vector<uint8_t> KyberKeyPair::Decapsulate(std::span<const uint8_t> ciphertext) const {
    const pq_backend::KemScheme& kem = GetKyberContext();
    RequireKeySize(ciphertext.size(), kKyberCiphertextBytes, "Kyber ciphertext");
    RequireKeySize(secret_key.size(), kKyberSecretKeyBytes, "Kyber secret key");
    std::vector<uint8_t> shared_secret(kem.shared_secret_bytes);
    if (!pq_backend::MlKem768Decapsulate(shared_secret, ciphertext, secret_key)) {
        util::SecureWipe(shared_secret);
        throw std::runtime_error("Kyber decapsulation failure");
    }
    return shared_secret;
}

KyberEncapsulation KyberEncapsulate(std::span<const uint8_t> public_key) {
    const pq_backend::KemScheme& kem = GetKyberContext();
    RequireKeySize(public_key.size(), kKyberPublicKeyBytes, "Kyber public key");
    KyberEncapsulation result(std::vector<uint8_t>(kem.ciphertext_bytes),
                              std::vector<uint8_t>(kem.shared_secret_bytes));
    if (!pq_backend::MlKem768Encapsulate(result.ciphertext, result.shared_secret, public_key)) {
        throw std::runtime_error("Kyber encapsulation failure");
    }
    return result;
}

}  // namespace brivane::crypto
