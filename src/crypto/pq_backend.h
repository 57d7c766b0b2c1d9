#ifndef BRIVANE_CRYPTO_PQ_BACKEND_H
#define BRIVANE_CRYPTO_PQ_BACKEND_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// The node's one door to the post-quantum C code (PQClean's portable ML-DSA-65 and
// ML-KEM-768). Nothing else in the tree includes the backend's headers; key types and the
// transport build on the functions below.
//
// Every operation checks the sizes of the buffers it is given against the scheme and returns
// false instead of reading or writing out of bounds. None of them throws.
namespace brivane::crypto::pq_backend {

// Sizes a scheme reports about itself, as compiled into the backend.
struct SignatureScheme {
    std::string_view name;
    std::size_t public_key_bytes;
    std::size_t secret_key_bytes;
    std::size_t signature_bytes;
};

struct KemScheme {
    std::string_view name;
    std::size_t public_key_bytes;
    std::size_t secret_key_bytes;
    std::size_t ciphertext_bytes;
    std::size_t shared_secret_bytes;
};

// Looks a scheme up by its standard name ("ML-DSA-65", "ML-KEM-768"); null for any other
// name. The returned descriptors are static and live until the process exits.
const SignatureScheme* FindSignatureScheme(std::string_view name) noexcept;
const KemScheme* FindKemScheme(std::string_view name) noexcept;

// ML-DSA-65 (FIPS 204): key generation draws one 32-byte seed; signing is the hedged pure
// form with an empty context string and draws 32 bytes; verification draws nothing.
bool MlDsa65Keypair(std::span<uint8_t> public_key, std::span<uint8_t> secret_key) noexcept;
// On success *signature_len receives the number of bytes written.
bool MlDsa65Sign(std::span<uint8_t> signature, std::size_t* signature_len,
                 std::span<const uint8_t> message, std::span<const uint8_t> secret_key) noexcept;
bool MlDsa65Verify(std::span<const uint8_t> signature, std::span<const uint8_t> message,
                   std::span<const uint8_t> public_key) noexcept;

// ML-KEM-768 (FIPS 203): key generation draws 64 bytes (d then z), encapsulation 32 (m),
// decapsulation nothing (a bad ciphertext yields the implicit-rejection secret).
bool MlKem768Keypair(std::span<uint8_t> public_key, std::span<uint8_t> secret_key) noexcept;
bool MlKem768Encapsulate(std::span<uint8_t> ciphertext, std::span<uint8_t> shared_secret,
                         std::span<const uint8_t> public_key) noexcept;
bool MlKem768Decapsulate(std::span<uint8_t> shared_secret, std::span<const uint8_t> ciphertext,
                         std::span<const uint8_t> secret_key) noexcept;

// Where the backend's random bytes come from. By default every request is served by the
// operating system (util::GetRandomBytesOrAbort). A ScopedRandomSource replaces that for the
// calling thread only, so a source installed on one thread never changes what another thread
// draws. The fill function must write all n bytes and must not throw.
using RandomFill = void (*)(void* context, uint8_t* out, std::size_t n);

class ScopedRandomSource {
public:
    // Installs fill(context, ...) as the calling thread's source until destruction, which
    // restores the source that was installed before. Must be destroyed on the same thread,
    // in reverse order of creation (it lives in one lexical scope).
    ScopedRandomSource(RandomFill fill, void* context) noexcept;
    ~ScopedRandomSource();
    ScopedRandomSource(const ScopedRandomSource&) = delete;
    ScopedRandomSource& operator=(const ScopedRandomSource&) = delete;

private:
    RandomFill previous_fill_;
    void* previous_context_;
};

}  // namespace brivane::crypto::pq_backend

#endif  // BRIVANE_CRYPTO_PQ_BACKEND_H
