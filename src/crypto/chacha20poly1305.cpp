#include "crypto/chacha20poly1305.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <stdexcept>

#include "crypto/chacha20.h"
#include "crypto/poly1305.h"
#include "util/secure_wipe.h"

namespace brivane::crypto {
namespace {

static_assert(kChaCha20Poly1305TagSize == kPoly1305TagSize);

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

// Constant time: every byte difference is folded in before the single test.
bool TagMatches(const Poly1305Tag& expected, std::span<const uint8_t, kPoly1305TagSize> received) {
    uint8_t diff = 0;
    for (std::size_t i = 0; i < kPoly1305TagSize; ++i) diff = static_cast<uint8_t>(diff | (expected[i] ^ received[i]));
    return diff == 0;
}

// Applies the key stream from the context's block to a message in two pieces, `in_head` then
// `in_body`, writing `out_head` then `out_body` (each as long as its input). The head is at
// most one block, so the first block's key stream covers it and the start of the body; the
// rest of the body is then block-aligned in the stream and goes through the wide path.
void XorPieces(ChaCha20State& state, std::span<const uint8_t> in_head, std::span<const uint8_t> in_body,
               std::span<uint8_t> out_head, std::span<uint8_t> out_body) {
    std::array<uint8_t, kChaCha20BlockSize> first{};
    ChaCha20Block(state, first);
    state[12] += 1;
    std::size_t used = 0;
    for (std::size_t i = 0; i < in_head.size(); ++i) out_head[i] = in_head[i] ^ first[used++];
    const std::size_t body_start = std::min(in_body.size(), kChaCha20BlockSize - used);
    for (std::size_t i = 0; i < body_start; ++i) out_body[i] = in_body[i] ^ first[used++];
    ChaCha20XorTo(state, in_body.subspan(body_start), out_body.subspan(body_start));
    util::SecureWipe(first);
}

}  // namespace

void ChaCha20Poly1305SealPieces(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                std::span<const uint8_t> associated_data, std::span<const uint8_t> head,
                                std::span<const uint8_t> body, std::span<uint8_t> ciphertext,
                                std::span<uint8_t, kChaCha20Poly1305TagSize> tag) {
    if (!SizesValid(key, nonce)) throw std::invalid_argument("invalid key/nonce length");
    if (head.size() > kChaCha20BlockSize || ciphertext.size() != head.size() + body.size()) {
        throw std::invalid_argument("invalid piece lengths");
    }
    if (static_cast<uint64_t>(ciphertext.size()) > kMaxDataBytes) throw std::invalid_argument("plaintext too long");
    AeadContext ctx(key, nonce);
    XorPieces(ctx.state, head, body, ciphertext.first(head.size()), ciphertext.subspan(head.size()));
    const Poly1305Tag computed = ctx.Tag(associated_data, ciphertext);
    std::copy(computed.begin(), computed.end(), tag.begin());
}

bool ChaCha20Poly1305OpenPieces(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                std::span<const uint8_t> associated_data, std::span<const uint8_t> ciphertext,
                                std::span<const uint8_t, kChaCha20Poly1305TagSize> tag, std::span<uint8_t> head,
                                std::span<uint8_t> body) {
    if (!SizesValid(key, nonce) || head.size() > kChaCha20BlockSize ||
        ciphertext.size() != head.size() + body.size() || static_cast<uint64_t>(ciphertext.size()) > kMaxDataBytes) {
        return false;
    }
    AeadContext ctx(key, nonce);
    if (!TagMatches(ctx.Tag(associated_data, ciphertext), tag)) return false;
    XorPieces(ctx.state, ciphertext.first(head.size()), ciphertext.subspan(head.size()), head, body);
    return true;
}

void ChaCha20Poly1305SealInPlace(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                 std::span<const uint8_t> associated_data, std::span<uint8_t> data,
                                 std::span<uint8_t, kChaCha20Poly1305TagSize> tag) {
    if (!SizesValid(key, nonce)) throw std::invalid_argument("invalid key/nonce length");
    if (static_cast<uint64_t>(data.size()) > kMaxDataBytes) throw std::invalid_argument("plaintext too long");
    AeadContext ctx(key, nonce);
    ChaCha20Xor(ctx.state, data);
    const Poly1305Tag computed = ctx.Tag(associated_data, data);
    std::copy(computed.begin(), computed.end(), tag.begin());
}

bool ChaCha20Poly1305OpenInPlace(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                 std::span<const uint8_t> associated_data, std::span<uint8_t> data,
                                 std::span<const uint8_t, kChaCha20Poly1305TagSize> tag) {
    // Longer inputs cannot have been sealed (and would reuse key stream).
    if (!SizesValid(key, nonce) || static_cast<uint64_t>(data.size()) > kMaxDataBytes) return false;
    AeadContext ctx(key, nonce);
    if (!TagMatches(ctx.Tag(associated_data, data), tag)) return false;
    ChaCha20Xor(ctx.state, data);
    return true;
}

std::vector<uint8_t> ChaCha20Poly1305Encrypt(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                             std::span<const uint8_t> associated_data,
                                             std::span<const uint8_t> plaintext) {
    // Sizes are checked before anything is allocated.
    if (!SizesValid(key, nonce)) throw std::invalid_argument("invalid key/nonce length");
    if (static_cast<uint64_t>(plaintext.size()) > kMaxDataBytes) throw std::invalid_argument("plaintext too long");
    std::vector<uint8_t> sealed(plaintext.size() + kPoly1305TagSize);
    std::copy(plaintext.begin(), plaintext.end(), sealed.begin());
    const auto out = std::span(sealed);
    ChaCha20Poly1305SealInPlace(key, nonce, associated_data, out.first(plaintext.size()),
                                out.last<kPoly1305TagSize>());
    return sealed;
}

bool ChaCha20Poly1305Decrypt(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                             std::span<const uint8_t> associated_data, std::span<const uint8_t> sealed,
                             std::vector<uint8_t>* plaintext) {
    if (plaintext == nullptr || !SizesValid(key, nonce) || sealed.size() < kPoly1305TagSize) return false;
    const auto ciphertext = sealed.first(sealed.size() - kPoly1305TagSize);
    if (static_cast<uint64_t>(ciphertext.size()) > kMaxDataBytes) return false;

    AeadContext ctx(key, nonce);
    if (!TagMatches(ctx.Tag(associated_data, ciphertext), sealed.last<kPoly1305TagSize>())) return false;

    // `sealed` may view the output vector's own storage: then decrypt into a fresh buffer,
    // otherwise into the output's, reusing its capacity.
    const std::less<const uint8_t*> before;
    const uint8_t* first = plaintext->data();
    const bool aliases = !plaintext->empty() && before(sealed.data(), first + plaintext->size()) &&
                         before(first, sealed.data() + sealed.size());
    if (aliases) {
        std::vector<uint8_t> opened(ciphertext.begin(), ciphertext.end());
        ChaCha20Xor(ctx.state, opened);
        *plaintext = std::move(opened);
    } else {
        plaintext->assign(ciphertext.begin(), ciphertext.end());
        ChaCha20Xor(ctx.state, *plaintext);
    }
    return true;
}

}  // namespace brivane::crypto
