#include "crypto/chacha20.h"

#include <algorithm>
#include <bit>

#include "util/endian.h"
#include "util/secure_wipe.h"

namespace brivane::crypto {
namespace {

using util::LoadLe32;
using util::StoreLe32;

void QuarterRound(ChaCha20State& x, std::size_t a, std::size_t b, std::size_t c, std::size_t d) {
    x[a] += x[b];
    x[d] = std::rotl(x[d] ^ x[a], 16);
    x[c] += x[d];
    x[b] = std::rotl(x[b] ^ x[c], 12);
    x[a] += x[b];
    x[d] = std::rotl(x[d] ^ x[a], 8);
    x[c] += x[d];
    x[b] = std::rotl(x[b] ^ x[c], 7);
}

// Key stream is made kLanes consecutive blocks at a time: word i of block l lands in
// stream[i][l]. The secrets of one ChaCha20Xor call (this buffer) are wiped once, when the
// call ends, rather than after every block.
constexpr std::size_t kLanes = 4;
constexpr std::size_t kWideBytes = kLanes * kChaCha20BlockSize;
using WideStream = std::array<std::array<uint32_t, kLanes>, 16>;

#define BRIVANE_CHACHA_QR(a, b, c, d) \
    a += b;                           \
    d = std::rotl(d ^ a, 16);         \
    c += d;                           \
    b = std::rotl(b ^ c, 12);         \
    a += b;                           \
    d = std::rotl(d ^ a, 8);          \
    c += d;                           \
    b = std::rotl(b ^ c, 7);

// The blocks of one step are independent, so the lane loop is the one the compiler vectorises:
// each of x0..x15 becomes a vector register holding that word of every block, with the
// rounds unrolled inside. Unrolling the lane loop itself would stop that, hence the pragma
// (understood by both supported compilers). The 32-bit counter wraps as block-by-block use
// would.
void WideKeyStream(const ChaCha20State& s, WideStream& stream) {
#pragma GCC unroll 1
    for (std::size_t l = 0; l < kLanes; ++l) {
        const uint32_t counter = s[12] + static_cast<uint32_t>(l);
        uint32_t x0 = s[0], x1 = s[1], x2 = s[2], x3 = s[3], x4 = s[4], x5 = s[5], x6 = s[6], x7 = s[7];
        uint32_t x8 = s[8], x9 = s[9], x10 = s[10], x11 = s[11], x12 = counter, x13 = s[13], x14 = s[14],
                 x15 = s[15];
#pragma GCC unroll 10
        for (int round = 0; round < 10; ++round) {
            BRIVANE_CHACHA_QR(x0, x4, x8, x12)
            BRIVANE_CHACHA_QR(x1, x5, x9, x13)
            BRIVANE_CHACHA_QR(x2, x6, x10, x14)
            BRIVANE_CHACHA_QR(x3, x7, x11, x15)
            BRIVANE_CHACHA_QR(x0, x5, x10, x15)
            BRIVANE_CHACHA_QR(x1, x6, x11, x12)
            BRIVANE_CHACHA_QR(x2, x7, x8, x13)
            BRIVANE_CHACHA_QR(x3, x4, x9, x14)
        }
        stream[0][l] = x0 + s[0];
        stream[1][l] = x1 + s[1];
        stream[2][l] = x2 + s[2];
        stream[3][l] = x3 + s[3];
        stream[4][l] = x4 + s[4];
        stream[5][l] = x5 + s[5];
        stream[6][l] = x6 + s[6];
        stream[7][l] = x7 + s[7];
        stream[8][l] = x8 + s[8];
        stream[9][l] = x9 + s[9];
        stream[10][l] = x10 + s[10];
        stream[11][l] = x11 + s[11];
        stream[12][l] = x12 + counter;
        stream[13][l] = x13 + s[13];
        stream[14][l] = x14 + s[14];
        stream[15][l] = x15 + s[15];
    }
}

#undef BRIVANE_CHACHA_QR

// XORs the first n (at most kWideBytes) bytes of the step's key stream into data, a whole
// little-endian word at a time where four bytes remain.
void XorStream(uint8_t* data, const WideStream& stream, std::size_t n) {
    for (std::size_t j = 0; j < n; j += 4) {
        const uint32_t word = stream[(j % kChaCha20BlockSize) / 4][j / kChaCha20BlockSize];
        if (j + 4 <= n) {
            StoreLe32(data + j, LoadLe32(data + j) ^ word);
        } else {
            for (std::size_t b = 0; j + b < n; ++b) data[j + b] ^= static_cast<uint8_t>(word >> (8 * b));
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
    for (int i = 0; i < 10; ++i) {
        QuarterRound(x, 0, 4, 8, 12);
        QuarterRound(x, 1, 5, 9, 13);
        QuarterRound(x, 2, 6, 10, 14);
        QuarterRound(x, 3, 7, 11, 15);
        QuarterRound(x, 0, 5, 10, 15);
        QuarterRound(x, 1, 6, 11, 12);
        QuarterRound(x, 2, 7, 8, 13);
        QuarterRound(x, 3, 4, 9, 14);
    }
    for (std::size_t i = 0; i < x.size(); ++i) StoreLe32(out.data() + 4 * i, x[i] + input[i]);
    util::SecureWipe(x.data(), sizeof(x));
}

void ChaCha20Xor(ChaCha20State& state, std::span<uint8_t> data) noexcept {
    if (data.empty()) return;
    WideStream stream;
    uint8_t* p = data.data();
    std::size_t left = data.size();
    while (left != 0) {
        WideKeyStream(state, stream);
        const std::size_t n = std::min(left, kWideBytes);
        XorStream(p, stream, n);
        // Only the blocks actually used advance the counter, as block-by-block use would.
        state[12] += static_cast<uint32_t>((n + kChaCha20BlockSize - 1) / kChaCha20BlockSize);
        p += n;
        left -= n;
    }
    util::SecureWipe(stream.data(), sizeof(stream));
}

}  // namespace brivane::crypto
