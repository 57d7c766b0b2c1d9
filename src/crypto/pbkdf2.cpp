/*
 * Derives a key of the requested length from a password and salt with PBKDF2 over HMAC-SHA-512.
 * The output is built from independent 64-byte blocks: a block's first MAC covers the salt and the
 * block number, each later MAC covers the previous one, and the block is the XOR of them all.
 */
#include "crypto/pbkdf2.h"

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>

#include "crypto/sha512.h"
#include "util/secure_wipe.h"

namespace brivane::crypto {
namespace {

// HMAC-SHA-512 with the key already absorbed: the inner and outer states after the
// key XOR ipad and key XOR opad blocks. Each MAC copies them, so the key is hashed once.
class HmacSha512 {
public:
    explicit HmacSha512(std::span<const uint8_t> key) {
        std::array<uint8_t, kSha512BlockSize> block{};
        // A 128-byte key is used as it is, while one of 129 bytes is replaced by its 64-byte
        // digest; unused block bytes stay zero.
        if (key.size() > kSha512BlockSize) {
            Sha512Digest digest = Sha512(key);
            std::copy(digest.begin(), digest.end(), block.begin());
            util::SecureWipe(digest);
        } else {
            std::copy(key.begin(), key.end(), block.begin());
        }
        for (auto& b : block) b ^= 0x36;
        Sha512Update(inner_, block);
        // XOR with 0x36 again cancels the inner pad, leaving key XOR 0x5c without another copy of
        // the key.
        for (auto& b : block) b ^= 0x36 ^ 0x5c;
        Sha512Update(outer_, block);
        util::SecureWipe(block);
    }

    // HMAC(key, first || second).
    Sha512Digest Mac(std::span<const uint8_t> first, std::span<const uint8_t> second) const {
        Sha512State state = inner_;
        Sha512Update(state, first);
        Sha512Update(state, second);
        Sha512Digest digest = Sha512Final(state);
        state = outer_;
        Sha512Update(state, digest);
        digest = Sha512Final(state);
        return digest;
    }

private:
    Sha512State inner_;
    Sha512State outer_;
};

}  // namespace

std::vector<uint8_t> Pbkdf2HmacSha512(const std::string& password, std::span<const uint8_t> salt,
                                      int iterations, std::size_t output_length) {
    if (iterations < 1) throw std::invalid_argument("invalid iteration count");
    // The block index is a 32-bit counter; beyond 2^32 - 1 blocks it would wrap.
    constexpr uint64_t kMaxBlocks = std::numeric_limits<uint32_t>::max();
    // Rounds up without adding to output_length, which could overflow: 100 bytes need 1 + 1 = 2
    // blocks, 128 need 2, and 0 needs none and gives an empty result.
    const uint64_t blocks = output_length / kSha512DigestSize + (output_length % kSha512DigestSize != 0 ? 1U : 0U);
    if (blocks > kMaxBlocks) throw std::invalid_argument("derived key too long");

    const HmacSha512 hmac(std::span(reinterpret_cast<const uint8_t*>(password.data()), password.size()));
    std::vector<uint8_t> output;
    // Reserved in full so that the inserts never reallocate and leave derived bytes behind in
    // freed memory.
    output.reserve(output_length);
    Sha512Digest u{};
    Sha512Digest t{};
    for (uint64_t i = 1; i <= blocks; ++i) {
        // Block numbers start at 1 and are hashed high byte first, so block 1 is 00 00 00 01.
        const std::array<uint8_t, 4> index = {static_cast<uint8_t>(i >> 24), static_cast<uint8_t>(i >> 16),
                                              static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
        u = hmac.Mac(salt, index);
        t = u;
        // Starts at 1 because the MAC above was the first iteration; with iterations = 1 the loop
        // is skipped.
        for (int c = 1; c < iterations; ++c) {
            u = hmac.Mac(u, {});
            for (std::size_t k = 0; k < t.size(); ++k) t[k] ^= u[k];
        }
        // The last block may be cut: for 100 bytes the takes are 64 and 36.
        const std::size_t take = std::min(kSha512DigestSize, output_length - output.size());
        output.insert(output.end(), t.begin(), t.begin() + static_cast<std::ptrdiff_t>(take));
    }
    util::SecureWipe(u);
    util::SecureWipe(t);
    return output;
}

}  // namespace brivane::crypto
