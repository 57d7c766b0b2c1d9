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
    std::array<uint8_t, kChaCha20BlockSize> stream{};
    while (!data.empty()) {
        ChaCha20Block(state, stream);
        ++state[12];
        const std::size_t n = std::min(data.size(), stream.size());
        for (std::size_t i = 0; i < n; ++i) data[i] ^= stream[i];
        data = data.subspan(n);
    }
    util::SecureWipe(stream);
}

}  // namespace brivane::crypto
