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

// Several consecutive blocks are computed side by side: word i of every block sits in one
// Lane, so each step of a quarter round is the same operation on kLanes independent words,
// which the compiler turns into vector instructions of the baseline instruction set.
constexpr std::size_t kLanes = 4;
constexpr std::size_t kWideBytes = kLanes * kChaCha20BlockSize;
using Lane = std::array<uint32_t, kLanes>;
using WideState = std::array<Lane, 16>;

template <std::size_t A, std::size_t B, std::size_t C, std::size_t D>
inline void WideQuarterRound(WideState& x) {
    for (std::size_t l = 0; l < kLanes; ++l) {
        x[A][l] += x[B][l];
        x[D][l] = std::rotl(x[D][l] ^ x[A][l], 16);
        x[C][l] += x[D][l];
        x[B][l] = std::rotl(x[B][l] ^ x[C][l], 12);
        x[A][l] += x[B][l];
        x[D][l] = std::rotl(x[D][l] ^ x[A][l], 8);
        x[C][l] += x[D][l];
        x[B][l] = std::rotl(x[B][l] ^ x[C][l], 7);
    }
}

// Secrets of one ChaCha20Xor call: the working state and one step of key stream. They are
// wiped once, when the call ends, rather than after every block.
struct WideWork {
    WideState x;
    std::array<uint8_t, kWideBytes> stream;

    WideWork() = default;
    WideWork(const WideWork&) = delete;
    WideWork& operator=(const WideWork&) = delete;
    ~WideWork() { util::SecureWipe(this, sizeof(*this)); }
};

// Writes kLanes blocks of key stream (counters state[12], state[12] + 1, ...; the 32-bit
// counter wraps as it does block by block) into work.stream.
void WideKeyStream(const ChaCha20State& state, WideWork& work) {
    WideState& x = work.x;
    for (std::size_t i = 0; i < 16; ++i) x[i].fill(state[i]);
    for (std::size_t l = 0; l < kLanes; ++l) x[12][l] += static_cast<uint32_t>(l);
    for (int round = 0; round < 10; ++round) {
        WideQuarterRound<0, 4, 8, 12>(x);
        WideQuarterRound<1, 5, 9, 13>(x);
        WideQuarterRound<2, 6, 10, 14>(x);
        WideQuarterRound<3, 7, 11, 15>(x);
        WideQuarterRound<0, 5, 10, 15>(x);
        WideQuarterRound<1, 6, 11, 12>(x);
        WideQuarterRound<2, 7, 8, 13>(x);
        WideQuarterRound<3, 4, 9, 14>(x);
    }
    for (std::size_t l = 0; l < kLanes; ++l) {
        uint8_t* block = work.stream.data() + l * kChaCha20BlockSize;
        for (std::size_t i = 0; i < 16; ++i) {
            const uint32_t input = i == 12 ? state[12] + static_cast<uint32_t>(l) : state[i];
            StoreLe32(block + 4 * i, x[i][l] + input);
        }
    }
}

// data[i] ^= stream[i] for n bytes, eight at a time where possible.
void XorInto(uint8_t* data, const uint8_t* stream, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const auto word = util::LoadLittleEndian<uint64_t>(data + i) ^ util::LoadLittleEndian<uint64_t>(stream + i);
        util::StoreLittleEndian(data + i, word);
    }
    for (; i < n; ++i) data[i] ^= stream[i];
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
    WideWork work;
    uint8_t* p = data.data();
    std::size_t left = data.size();
    while (left != 0) {
        WideKeyStream(state, work);
        const std::size_t n = std::min(left, kWideBytes);
        XorInto(p, work.stream.data(), n);
        // Only the blocks actually used advance the counter, as block-by-block use would.
        state[12] += static_cast<uint32_t>((n + kChaCha20BlockSize - 1) / kChaCha20BlockSize);
        p += n;
        left -= n;
    }
}

}  // namespace brivane::crypto
