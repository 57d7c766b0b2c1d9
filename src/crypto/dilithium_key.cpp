/*
 * Wraps the ML-DSA-65 backend in a key pair that can be generated, imported, used to sign and used
 * to verify. Wrong key sizes are turned away before the bytes reach the backend. Generate alone
 * redirects the backend's randomness: it installs a random source and sets the thread flag that
 * OqsRandomBytesCallback tests, and both are undone on return. Failed generation or signing
 * throws, while a signature that does not verify is an ordinary false.
 */
#include "crypto/dilithium_key.h"

#include <stdexcept>
#include <utility>

#include "crypto/deterministic_random.h"
#include "crypto/pq_backend.h"
#include "crypto/pq_context.h"
#include "crypto/pq_sizes.h"
#include "util/secure_wipe.h"

namespace brivane::crypto {
namespace {

// The context pointer is unused because the callback finds its state through the calling thread.
void KeygenRandomFill(void* /*context*/, uint8_t* out, std::size_t n) { OqsRandomBytesCallback(out, n); }

// Marks this thread as inside key generation for the guard's lifetime, restoring the previous
// mark on every exit, exceptions included.
class KeygenActiveGuard {
public:
    KeygenActiveGuard() : state_(GetDeterministicRandomState()), saved_(state_->keygen_active) {
        // The earlier value is saved rather than taken to be false, so an inner guard does not
        // clear the mark of an outer one.
        state_->keygen_active = true;
    }
    ~KeygenActiveGuard() { state_->keygen_active = saved_; }
    KeygenActiveGuard(const KeygenActiveGuard&) = delete;
    KeygenActiveGuard& operator=(const KeygenActiveGuard&) = delete;

private:
    DeterministicRandomState* state_;
    bool saved_;
};

}  // namespace

BPqDilithiumKey::BPqDilithiumKey(SecretBytes secret, std::vector<uint8_t> public_bytes) noexcept
    : secret_key(std::move(secret)), public_key(std::move(public_bytes)) {}

BPqDilithiumKey::BPqDilithiumKey(std::vector<uint8_t> secret, std::vector<uint8_t> public_bytes)
    : secret_key(secret), public_key(std::move(public_bytes)) {
    util::SecureWipe(secret);
}

BPqDilithiumKey BPqDilithiumKey::Generate() {
    // Key generation is the only backend call that may be fed from a deterministic scope.
    pq_backend::ScopedRandomSource source(&KeygenRandomFill, nullptr);
    const pq_backend::SignatureScheme& scheme = GetDilithiumContext();
    // Set only after the context lookup, so that a random draw made there would not advance the
    // seeded stream and change the resulting key.
    KeygenActiveGuard keygen;
    // Built before the backend writes the secret, so that its destructor wipes it on a throw.
    BPqDilithiumKey key(SecretBytes(scheme.secret_key_bytes), std::vector<uint8_t>(scheme.public_key_bytes));
    if (!pq_backend::MlDsa65Keypair(key.public_key, key.secret_key)) {
        throw std::runtime_error("Failed to generate ML-DSA keypair");
    }
    return key;
}

BPqDilithiumKey BPqDilithiumKey::FromBytes(std::span<const uint8_t> secret,
                                           std::span<const uint8_t> public_bytes) {
    GetDilithiumContext();
    // Only the lengths are checked; that the two keys belong together is up to the caller.
    RequireKeySize(secret.size(), kDilithiumSecretKeyBytes, "ML-DSA secret key");
    RequireKeySize(public_bytes.size(), kDilithiumPublicKeyBytes, "ML-DSA public key");
    return BPqDilithiumKey(SecretBytes(secret), std::vector<uint8_t>(public_bytes.begin(), public_bytes.end()));
}

std::vector<uint8_t> BPqDilithiumKey::Sign(std::span<const uint8_t> message) const {
    const pq_backend::SignatureScheme& scheme = GetDilithiumContext();
    // The key members are public, and a default-constructed or moved-from object holds an empty
    // secret, so the size is checked at each use.
    RequireKeySize(secret_key.size(), kDilithiumSecretKeyBytes, "ML-DSA secret key");
    std::vector<uint8_t> signature(scheme.signature_bytes);
    std::size_t written = 0;
    if (!pq_backend::MlDsa65Sign(signature, &written, message, secret_key)) {
        throw std::runtime_error("ML-DSA signing failure");
    }
    // The buffer was sized before signing, so a shorter result would otherwise be returned with an
    // unfilled tail.
    if (written != kDilithiumSignatureBytes) throw std::runtime_error("ML-DSA signature size mismatch");
    return signature;
}

bool BPqDilithiumKey::Verify(std::span<const uint8_t> message, std::span<const uint8_t> signature) const {
    GetDilithiumContext();
    RequireKeySize(public_key.size(), kDilithiumPublicKeyBytes, "ML-DSA public key");
    if (signature.size() != kDilithiumSignatureBytes) return false;
    return pq_backend::MlDsa65Verify(signature, message, public_key);
}

bool VerifySignature(SignatureAlgorithm algorithm, std::span<const uint8_t> message,
                     std::span<const uint8_t> signature, std::span<const uint8_t> public_key) {
    // Decided before the context lookup, so an unsupported algorithm gives false without involving
    // the backend.
    if (algorithm != SignatureAlgorithm::MlDsa65) return false;
    GetDilithiumContext();
    // Here the public key is the caller's input, so a wrong size is a failed verification; Verify
    // throws for the same mismatch in its own key.
    if (public_key.size() != kDilithiumPublicKeyBytes) return false;
    if (signature.size() != kDilithiumSignatureBytes) return false;
    return pq_backend::MlDsa65Verify(signature, message, public_key);
}

}  // namespace brivane::crypto
