/*
 * Compares the sizes the backend reports with the fixed ones in pq_sizes.h and throws
 * std::runtime_error when they differ. The signature scheme's lookup is cached in a function-local
 * static while its sizes are compared on each call; the KEM path repeats both lookup and
 * comparison. The size getters run the same check first and then return the node's own constants.
 */
#include "crypto/pq_context.h"

#include <stdexcept>
#include <string>

#include "crypto/pq_sizes.h"

namespace brivane::crypto {
namespace {

const pq_backend::SignatureScheme& FindDilithiumOnce() {
    // A throwing initialiser leaves the static uninitialised, so a failed lookup is retried by
    // the next call; the initialisation itself is thread-safe.
    static const pq_backend::SignatureScheme* const scheme = [] {
        const pq_backend::SignatureScheme* found = pq_backend::FindSignatureScheme("ML-DSA-65");
        if (found == nullptr) throw std::runtime_error("Failed to initialize OQS signature context");
        return found;
    }();
    return *scheme;
}

}  // namespace

const pq_backend::SignatureScheme& GetDilithiumContext() {
    const pq_backend::SignatureScheme& scheme = FindDilithiumOnce();
    // Tested one at a time so the message names the differing size; when several differ, the first
    // in this order is reported.
    if (scheme.public_key_bytes != kDilithiumPublicKeyBytes) {
        throw std::runtime_error("ML-DSA-65 public key size mismatch (liboqs build is incompatible)");
    }
    if (scheme.secret_key_bytes != kDilithiumSecretKeyBytes) {
        throw std::runtime_error("ML-DSA-65 secret key size mismatch (liboqs build is incompatible)");
    }
    if (scheme.signature_bytes != kDilithiumSignatureBytes) {
        throw std::runtime_error("ML-DSA-65 signature size mismatch (liboqs build is incompatible)");
    }
    return scheme;
}

void CheckKyberContext(const pq_backend::KemScheme* kem) {
    // The null test has to come first, because the comparisons below dereference the pointer.
    if (kem == nullptr) throw std::runtime_error("Failed to initialize OQS KEM context");
    if (kem->public_key_bytes != kKyberPublicKeyBytes ||
        kem->secret_key_bytes != kKyberSecretKeyBytes ||
        kem->ciphertext_bytes != kKyberCiphertextBytes ||
        kem->shared_secret_bytes != kKyberSharedSecretBytes) {
        throw std::runtime_error("ML-KEM-768 size mismatch (liboqs build is incompatible)");
    }
}

const pq_backend::KemScheme& GetKyberContext() {
    const pq_backend::KemScheme* kem = pq_backend::FindKemScheme("ML-KEM-768");
    // Throws for a failed lookup, so the dereference below is reached only with a valid pointer.
    CheckKyberContext(kem);
    return *kem;
}

void RequireKeySize(std::size_t actual, std::size_t expected, std::string_view what) {
    // For example, sizes 31 and 32 with what = "Key" throw "Key size mismatch".
    if (actual != expected) throw std::runtime_error(std::string(what) + " size mismatch");
}

std::size_t DilithiumPublicKeySize() {
    // Called only for its exception; once it returns, the constant below equals the backend's
    // size.
    GetDilithiumContext();
    return kDilithiumPublicKeyBytes;
}

std::size_t DilithiumSecretKeySize() {
    GetDilithiumContext();
    return kDilithiumSecretKeyBytes;
}

std::size_t DilithiumSignatureSize() {
    GetDilithiumContext();
    return kDilithiumSignatureBytes;
}

std::size_t KyberPublicKeySize() {
    GetKyberContext();
    return kKyberPublicKeyBytes;
}

std::size_t KyberCiphertextSize() {
    GetKyberContext();
    return kKyberCiphertextBytes;
}

std::size_t KyberSharedSecretSize() {
    GetKyberContext();
    return kKyberSharedSecretBytes;
}

}  // namespace brivane::crypto
