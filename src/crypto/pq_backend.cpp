/*
 * Wraps the backend's C functions for one signature scheme and one KEM in size-checked spans and
 * bool results. Each wrapper compares its buffers with a descriptor filled from the backend's own
 * macros, so a wrong length returns false before any C code runs, and a backend status of 0
 * becomes true. Random bytes flow the other way: the C code calls the hook at the end, which reads
 * a thread-local source that ScopedRandomSource swaps in and restores, and which falls back to the
 * operating system when no fill is set.
 */
#include "crypto/pq_backend.h"

#include "util/random.h"

extern "C" {
#include "common/randombytes.h"
#include "crypto_kem/ml-kem-768/clean/api.h"
#include "crypto_sign/ml-dsa-65/clean/api.h"
}

namespace brivane::crypto::pq_backend {
namespace {

// Filled from the backend's macros, not from pq_sizes.h, so the comparison in pq_context.cpp sets
// two separately defined groups of numbers against each other.
constexpr SignatureScheme kMlDsa65{
    PQCLEAN_MLDSA65_CLEAN_CRYPTO_ALGNAME,
    PQCLEAN_MLDSA65_CLEAN_CRYPTO_PUBLICKEYBYTES,
    PQCLEAN_MLDSA65_CLEAN_CRYPTO_SECRETKEYBYTES,
    PQCLEAN_MLDSA65_CLEAN_CRYPTO_BYTES,
};

constexpr KemScheme kMlKem768{
    PQCLEAN_MLKEM768_CLEAN_CRYPTO_ALGNAME,
    PQCLEAN_MLKEM768_CLEAN_CRYPTO_PUBLICKEYBYTES,
    PQCLEAN_MLKEM768_CLEAN_CRYPTO_SECRETKEYBYTES,
    PQCLEAN_MLKEM768_CLEAN_CRYPTO_CIPHERTEXTBYTES,
    PQCLEAN_MLKEM768_CLEAN_CRYPTO_BYTES,
};

// The calling thread's replacement source; a null fill means the operating system.
struct ThreadRandomSource {
    RandomFill fill = nullptr;
    void* context = nullptr;
};
// One copy per thread, so swapping and reading it need no lock; a new thread starts with a null
// fill.
thread_local ThreadRandomSource t_random_source;

}  // namespace

const SignatureScheme* FindSignatureScheme(std::string_view name) noexcept {
    return name == kMlDsa65.name ? &kMlDsa65 : nullptr;
}

const KemScheme* FindKemScheme(std::string_view name) noexcept {
    return name == kMlKem768.name ? &kMlKem768 : nullptr;
}

bool MlDsa65Keypair(std::span<uint8_t> public_key, std::span<uint8_t> secret_key) noexcept {
    if (public_key.size() != kMlDsa65.public_key_bytes ||
        secret_key.size() != kMlDsa65.secret_key_bytes) {
        return false;
    }
    return PQCLEAN_MLDSA65_CLEAN_crypto_sign_keypair(public_key.data(), secret_key.data()) == 0;
}

bool MlDsa65Sign(std::span<uint8_t> signature, std::size_t* signature_len,
                 std::span<const uint8_t> message, std::span<const uint8_t> secret_key) noexcept {
    // The message length is not restricted; only the signature buffer and the key must match
    // exactly.
    if (signature_len == nullptr || signature.size() != kMlDsa65.signature_bytes ||
        secret_key.size() != kMlDsa65.secret_key_bytes) {
        return false;
    }
    // The length goes to a local first, so a failed signing leaves *signature_len as the caller
    // had it.
    std::size_t written = 0;
    if (PQCLEAN_MLDSA65_CLEAN_crypto_sign_signature(signature.data(), &written, message.data(),
                                                    message.size(), secret_key.data()) != 0) {
        return false;
    }
    *signature_len = written;
    return true;
}

// False covers both a wrong-sized input and a signature the backend rejects; the caller cannot
// tell the two apart.
bool MlDsa65Verify(std::span<const uint8_t> signature, std::span<const uint8_t> message,
                   std::span<const uint8_t> public_key) noexcept {
    if (signature.size() != kMlDsa65.signature_bytes ||
        public_key.size() != kMlDsa65.public_key_bytes) {
        return false;
    }
    return PQCLEAN_MLDSA65_CLEAN_crypto_sign_verify(signature.data(), signature.size(),
                                                    message.data(), message.size(),
                                                    public_key.data()) == 0;
}

bool MlKem768Keypair(std::span<uint8_t> public_key, std::span<uint8_t> secret_key) noexcept {
    if (public_key.size() != kMlKem768.public_key_bytes ||
        secret_key.size() != kMlKem768.secret_key_bytes) {
        return false;
    }
    return PQCLEAN_MLKEM768_CLEAN_crypto_kem_keypair(public_key.data(), secret_key.data()) == 0;
}

bool MlKem768Encapsulate(std::span<uint8_t> ciphertext, std::span<uint8_t> shared_secret,
                         std::span<const uint8_t> public_key) noexcept {
    if (ciphertext.size() != kMlKem768.ciphertext_bytes ||
        shared_secret.size() != kMlKem768.shared_secret_bytes ||
        public_key.size() != kMlKem768.public_key_bytes) {
        return false;
    }
    return PQCLEAN_MLKEM768_CLEAN_crypto_kem_enc(ciphertext.data(), shared_secret.data(),
                                                 public_key.data()) == 0;
}

// True means only that the call completed. A tampered ciphertext of the right size also returns
// true, with a different secret, so the mismatch shows only once the two sides use their secrets.
bool MlKem768Decapsulate(std::span<uint8_t> shared_secret, std::span<const uint8_t> ciphertext,
                         std::span<const uint8_t> secret_key) noexcept {
    if (shared_secret.size() != kMlKem768.shared_secret_bytes ||
        ciphertext.size() != kMlKem768.ciphertext_bytes ||
        secret_key.size() != kMlKem768.secret_key_bytes) {
        return false;
    }
    return PQCLEAN_MLKEM768_CLEAN_crypto_kem_dec(shared_secret.data(), ciphertext.data(),
                                                 secret_key.data()) == 0;
}

// The initialisers save the current source before the body overwrites it, which makes nesting
// work: with A installed and then B, destroying B brings back A, and destroying A brings back
// whatever preceded it.
ScopedRandomSource::ScopedRandomSource(RandomFill fill, void* context) noexcept
    : previous_fill_(t_random_source.fill), previous_context_(t_random_source.context) {
    t_random_source = {fill, context};
}

ScopedRandomSource::~ScopedRandomSource() {
    t_random_source = {previous_fill_, previous_context_};
}

}  // namespace brivane::crypto::pq_backend

// The backend's random-byte hook (its randombytes.h maps every draw to this name). The
// backend's own system-source implementation is deliberately not compiled in. It cannot be
// declared noexcept (the C declaration is not), so installed sources must not throw.
extern "C" int PQCLEAN_randombytes(uint8_t* out, size_t n) {
    using brivane::crypto::pq_backend::t_random_source;
    // An empty request succeeds without consulting the source, so an installed fill never sees n =
    // 0 or a null buffer.
    if (out == nullptr || n == 0) return 0;
    if (t_random_source.fill != nullptr) {
        t_random_source.fill(t_random_source.context, out, n);
    } else {
        brivane::util::GetRandomBytesOrAbort(out, n);
    }
    return 0;
}
