/*
 * Pads a message into 64-byte blocks and runs each through the shared compression template to get
 * its SHA-256 digest. A context carries the state words, a partial block and the bit count from
 * one step to the next. Update may be called repeatedly, then Final once: Final pads inside the
 * buffer and does not reset the context. The one-shot functions keep their context on the stack,
 * and its destructor wipes it.
 */
#include "crypto/sha256.h"

#include <algorithm>
#include <cstddef>

#include "crypto/sha2_compress.h"
#include "util/endian.h"
#include "util/secure_wipe.h"

namespace brivane::crypto {
namespace {

using util::StoreBe32;

constexpr Sha256State kInitialState = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

constexpr std::array<uint32_t, 64> kSha256RoundConstants = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr std::size_t kBlockSize = 64;

// Running hash: state words, a partial block and the total message length in bits.
// Invariant: `fill` < 64 between calls; full blocks are compressed as soon as they form.
struct Sha256Context {
    Sha256State h = kInitialState;
    std::array<uint8_t, kBlockSize> buffer{};
    std::size_t fill = 0;
    uint64_t bit_length = 0;

    ~Sha256Context() {
        util::SecureWipe(h.data(), sizeof(h));
        util::SecureWipe(buffer);
    }

    void Update(std::span<const uint8_t> data) {
        // Counted before the steps below shrink `data`, so the whole input enters the length
        // field.
        bit_length += static_cast<uint64_t>(data.size()) * 8U;
        if (fill > 0) {
            // With `fill` 60 and 10 new bytes, `take` is 4: the block completes and is compressed,
            // and the other 6 bytes start the next one.
            const std::size_t take = std::min(kBlockSize - fill, data.size());
            std::copy_n(data.begin(), take, buffer.begin() + static_cast<std::ptrdiff_t>(fill));
            fill += take;
            data = data.subspan(take);
            // Without this return the tail copy below would set `fill` to 0 and lose the bytes
            // just buffered.
            if (fill < kBlockSize) return;
            Sha256Transform(h, buffer);
            fill = 0;
        }
        // Full blocks are compressed straight from the caller's memory, without passing through
        // the buffer.
        while (data.size() >= kBlockSize) {
            Sha256Transform(h, data.first<kBlockSize>());
            data = data.subspan(kBlockSize);
        }
        std::copy(data.begin(), data.end(), buffer.begin());
        fill = data.size();
    }

    primitives::Hash256 Final() {
        // 0x80, zeros, then the 8-byte big-endian bit length ending a block; when fewer than
        // 8 bytes remain after the 0x80 the length goes into one extra block.
        buffer[fill++] = 0x80;
        // `fill` already counts the 0x80. A 55-byte tail gives 56, so the length just fits; a
        // 56-byte tail gives 57 and needs the extra block.
        if (fill > kBlockSize - 8) {
            std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(fill), buffer.end(), uint8_t{0});
            Sha256Transform(h, buffer);
            fill = 0;
        }
        std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(fill), buffer.end() - 8, uint8_t{0});
        // Stores the low byte last: a 3-byte message has 24 bits, so buffer[63] becomes 0x18 and
        // buffer[56] to buffer[62] become zero.
        for (std::size_t i = 0; i < 8; ++i)
            buffer[kBlockSize - 1 - i] = static_cast<uint8_t>(bit_length >> (8 * i));
        Sha256Transform(h, buffer);
        primitives::Hash256 out;
        for (std::size_t i = 0; i < h.size(); ++i) StoreBe32(out.data() + 4 * i, h[i]);
        return out;
    }
};

struct Sha256Params {
    using Word = uint32_t;
    // Compress takes its round count from the size of this table, here 64.
    static constexpr const std::array<uint32_t, 64>& kRoundConstants = kSha256RoundConstants;
    static constexpr sha2::SigmaParams kBigSigma0{2, 13, 22};
    static constexpr sha2::SigmaParams kBigSigma1{6, 11, 25};
    static constexpr sha2::SigmaParams kSmallSigma0{7, 18, 3};
    static constexpr sha2::SigmaParams kSmallSigma1{17, 19, 10};
};

}  // namespace

void Sha256Transform(Sha256State& state, std::span<const uint8_t, 64> block) noexcept {
    sha2::Compress<Sha256Params>(state, block.data());
}

primitives::Hash256 Sha256(std::span<const uint8_t> data) {
    Sha256Context ctx;
    ctx.Update(data);
    return ctx.Final();
}

primitives::Hash256 DoubleSha256(std::span<const uint8_t> data) {
    const primitives::Hash256 first = Sha256(data);
    return Sha256(first.span());
}

}  // namespace brivane::crypto
