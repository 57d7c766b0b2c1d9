#include "crypto/chacha20poly1305.h"

#include <array>
#include <cstddef>
#include <stdexcept>

#include "crypto/chacha20.h"
#include "crypto/poly1305.h"
#include "util/secure_wipe.h"

namespace brivane::crypto {
namespace {

// Block 0 makes the one-time key and blocks 1, 2, ... the key stream, so at most 2^32 - 1
// blocks of data fit before the 32-bit counter would wrap back onto the one-time key.
constexpr uint64_t kMaxDataBytes = (uint64_t{1} << 32) * kChaCha20BlockSize - kChaCha20BlockSize;

bool SizesValid(std::span<const uint8_t> key, std::span<const uint8_t> nonce) {
    return key.size() == kChaCha20KeySize && nonce.size() == kChaCha20NonceSize;
}

// Holds the cipher state and the one-time Poly1305 key for one seal or open; both are wiped
// on destruction. After construction `state` points at block 1.
struct AeadContext {
    ChaCha20State state;
    std::array<uint8_t, kChaCha20BlockSize> block0{};

    AeadContext(std::span<const uint8_t> key, std::span<const uint8_t> nonce)
        : state(ChaCha20InitState(key.first<kChaCha20KeySize>(), 0, nonce.first<kChaCha20NonceSize>())) {
        ChaCha20Block(state, block0);
        state[12] = 1;
    }
    AeadContext(const AeadContext&) = delete;
    AeadContext& operator=(const AeadContext&) = delete;
    ~AeadContext() {
        util::SecureWipe(state.data(), sizeof(state));
        util::SecureWipe(block0);
    }

    Poly1305Tag Tag(std::span<const uint8_t> associated_data, std::span<const uint8_t> ciphertext) const {
        return Poly1305ComputeTag(std::span(block0).first<kPoly1305KeySize>(), associated_data, ciphertext);
    }
};

}  // namespace

std::vector<uint8_t> ChaCha20Poly1305Encrypt(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                             std::span<const uint8_t> associated_data,
                                             std::span<const uint8_t> plaintext) {
    if (!SizesValid(key, nonce)) throw std::invalid_argument("invalid key/nonce length");
    if (static_cast<uint64_t>(plaintext.size()) > kMaxDataBytes)
        throw std::invalid_argument("plaintext too long");
    AeadContext ctx(key, nonce);
    std::vector<uint8_t> sealed(plaintext.begin(), plaintext.end());
    const auto ciphertext = std::span(sealed);
    ChaCha20Xor(ctx.state, ciphertext);
    const Poly1305Tag tag = ctx.Tag(associated_data, ciphertext);
    sealed.insert(sealed.end(), tag.begin(), tag.end());
    return sealed;
}

bool ChaCha20Poly1305Decrypt(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                             std::span<const uint8_t> associated_data, std::span<const uint8_t> sealed,
                             std::vector<uint8_t>* plaintext) {
    if (plaintext == nullptr || !SizesValid(key, nonce) || sealed.size() < kPoly1305TagSize) return false;
    const auto ciphertext = sealed.first(sealed.size() - kPoly1305TagSize);
    const auto received_tag = sealed.last<kPoly1305TagSize>();
    // Longer inputs cannot have been sealed (and would reuse key stream).
    if (static_cast<uint64_t>(ciphertext.size()) > kMaxDataBytes) return false;

    AeadContext ctx(key, nonce);
    const Poly1305Tag expected = ctx.Tag(associated_data, ciphertext);
    // Constant time: every byte difference is folded in before the single test.
    uint8_t diff = 0;
    for (std::size_t i = 0; i < kPoly1305TagSize; ++i)
        diff = static_cast<uint8_t>(diff | (expected[i] ^ received_tag[i]));
    if (diff != 0) return false;

    // Decrypt into a fresh buffer: `sealed` may alias `*plaintext`.
    std::vector<uint8_t> opened(ciphertext.begin(), ciphertext.end());
    ChaCha20Xor(ctx.state, opened);
    *plaintext = std::move(opened);
    return true;
}

}  // namespace brivane::crypto
