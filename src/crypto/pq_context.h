#ifndef BRIVANE_CRYPTO_PQ_CONTEXT_H
#define BRIVANE_CRYPTO_PQ_CONTEXT_H

#include <cstddef>
#include <string_view>

#include "crypto/pq_backend.h"

// Checked access to the backend's schemes. Every ML-DSA and ML-KEM operation goes through
// these checks first, so a backend built with other sizes than the node's formats makes every
// operation throw instead of producing keys or signatures of the wrong shape.
namespace brivane::crypto {

// The process-wide ML-DSA-65 scheme. Throws std::runtime_error when the backend does not
// offer it ("Failed to initialize OQS signature context"; a later call tries again) and, on
// every call, when its public key, secret key or signature size differs from the node's.
const pq_backend::SignatureScheme& GetDilithiumContext();

// Throws std::runtime_error for a null scheme ("Failed to initialize OQS KEM context") or one
// whose sizes differ from ML-KEM-768's ("ML-KEM-768 size mismatch (liboqs build is
// incompatible)").
void CheckKyberContext(const pq_backend::KemScheme* kem);

// Looks up ML-KEM-768 and checks it as above; each KEM operation calls it.
const pq_backend::KemScheme& GetKyberContext();

// Throws std::runtime_error "<what> size mismatch" when actual differs from expected.
void RequireKeySize(std::size_t actual, std::size_t expected, std::string_view what);

// Sizes after the scheme check (so they throw exactly when the operations would).
std::size_t DilithiumPublicKeySize();
std::size_t DilithiumSecretKeySize();
std::size_t DilithiumSignatureSize();
std::size_t KyberPublicKeySize();
std::size_t KyberCiphertextSize();
std::size_t KyberSharedSecretSize();

}  // namespace brivane::crypto

#endif  // BRIVANE_CRYPTO_PQ_CONTEXT_H
