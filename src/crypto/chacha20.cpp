#include "crypto/chacha20.h"

#include <algorithm>
#include <bit>

#include "util/endian.h"
#include "util/secure_wipe.h"

namespace brivane::crypto {
namespace {

using util::LoadLe32;
using util::StoreLe32;

// Key stream is made kLanes consecutive blocks at a time: word i of block l lands in
// stream[i][l]. The secrets of one ChaCha20Xor call (this buffer) are wiped once, when the
// call ends, rather than after every block.
constexpr std::size_t kLanes = 4;
constexpr std::size_t kWideBytes = kLanes * kChaCha20BlockSize;
using WideStream = std::array<std::array<uint32_t, kLanes>, 16>;

// One quarter round on four state words.
inline void QuarterRound(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
    a += b;
    d = std::rotl(d ^ a, 16);
    c += d;
    b = std::rotl(b ^ c, 12);
    a += b;
    d = std::rotl(d ^ a, 8);
    c += d;
    b = std::rotl(b ^ c, 7);
}

// Column rounds, then diagonal rounds.
inline void DoubleRound(ChaCha20State& x) {
    QuarterRound(x[0], x[4], x[8], x[12]);
    QuarterRound(x[1], x[5], x[9], x[13]);
    QuarterRound(x[2], x[6], x[10], x[14]);
    QuarterRound(x[3], x[7], x[11], x[15]);
    QuarterRound(x[0], x[5], x[10], x[15]);
    QuarterRound(x[1], x[6], x[11], x[12]);
    QuarterRound(x[2], x[7], x[8], x[13]);
    QuarterRound(x[3], x[4], x[9], x[14]);
}

// The blocks of one step are independent, so the lane loop is the one the compiler vectorises:
// each word of the working state x becomes a vector register holding that word of every
// block, with the rounds unrolled inside. Unrolling the lane loop itself would stop that, hence
// the pragmas (understood by both supported compilers). The 32-bit counter wraps as
// block-by-block use would.
void WideKeyStream(const ChaCha20State& s, WideStream& stream) {
#pragma GCC unroll 1
    for (std::size_t l = 0; l < kLanes; ++l) {
        ChaCha20State input = s;
        input[12] += static_cast<uint32_t>(l);
        ChaCha20State x = input;
#pragma GCC unroll 10
        for (int round = 0; round < 10; ++round) DoubleRound(x);
#pragma GCC unroll 16
        for (std::size_t i = 0; i < 16; ++i) stream[i][l] = x[i] + input[i];
    }
}

// Writes the first n (at most kWideBytes) bytes of in, XORed with the step's key stream, to
// out, a whole little-endian word at a time where four bytes remain. Each word is read before
// it is written, so in and out may be the same bytes.
void XorStream(const uint8_t* in, uint8_t* out, const WideStream& stream, std::size_t n) {
    for (std::size_t j = 0; j < n; j += 4) {
        const uint32_t word = stream[(j % kChaCha20BlockSize) / 4][j / kChaCha20BlockSize];
        if (j + 4 <= n) {
            StoreLe32(out + j, LoadLe32(in + j) ^ word);
        } else {
            for (std::size_t b = 0; j + b < n; ++b) out[j + b] = in[j + b] ^ static_cast<uint8_t>(word >> (8 * b));
        }
    }
}

}  // namespace

ChaCha20State ChaCha20InitState(std::span<const uint8_t, kChaCha20KeySize> key, uint32_t counter,
                                std::span<const uint8_t, kChaCha20NonceSize> nonce) noexcept {
    ChaCha20State s{0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};  // "expand 32-byte k"
    for (std::size_t i = 0; i < 8; ++i) s[4 + i] = LoadLe32(key.data() + 4 * i);
    s[12] = counter;
    for (std::size_t i = 0; i < 3; ++i) s[13 + i] = LoadLe32(nonce.data() + 4 * i);
    return s;
}

void ChaCha20Block(const ChaCha20State& input, std::span<uint8_t, kChaCha20BlockSize> out) noexcept {
    ChaCha20State x = input;
    for (int i = 0; i < 10; ++i) DoubleRound(x);
    for (std::size_t i = 0; i < x.size(); ++i) StoreLe32(out.data() + 4 * i, x[i] + input[i]);
    util::SecureWipe(x.data(), sizeof(x));
}

void ChaCha20Xor(ChaCha20State& state, std::span<uint8_t> data) noexcept { ChaCha20XorTo(state, data, data); }

void ChaCha20XorTo(ChaCha20State& state, std::span<const uint8_t> in, std::span<uint8_t> out) noexcept {
    const std::size_t size = std::min(in.size(), out.size());
    if (size == 0) return;
    WideStream stream;
    const uint8_t* from = in.data();
    uint8_t* to = out.data();
    std::size_t left = size;
    while (left != 0) {
        WideKeyStream(state, stream);
        const std::size_t n = std::min(left, kWideBytes);
        XorStream(from, to, stream, n);
        // Only the blocks actually used advance the counter, as block-by-block use would.
        state[12] += static_cast<uint32_t>((n + kChaCha20BlockSize - 1) / kChaCha20BlockSize);
        from += n;
        to += n;
        left -= n;
    }
    util::SecureWipe(stream.data(), sizeof(stream));
}

}  // namespace brivane::crypto
