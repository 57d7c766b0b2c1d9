/*
 * Computes SHA-512 over input that may arrive in pieces, using the shared compression template
 * with 64-bit words and 128-byte blocks. Update tops up a partial block first, compresses full
 * blocks directly from the input and buffers the tail. Final pads, extracts the digest and puts
 * the state back to its starting values, so the same object can begin another message. The
 * chaining words, buffer and 128-bit length all live in the caller's state object.
 */
#include "crypto/sha512.h"

#include <algorithm>

#include "crypto/sha2_compress.h"
#include "util/endian.h"
#include "util/secure_wipe.h"

namespace brivane::crypto {
namespace {

using util::StoreBe64;

constexpr std::array<uint64_t, 80> kSha512RoundConstants = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL,
    0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL,
    0xd807aa98a3030242ULL, 0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
    0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL, 0xc19bf174cf692694ULL,
    0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
    0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
    0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL,
    0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL, 0x06ca6351e003826fULL, 0x142929670a0e6e70ULL,
    0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
    0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
    0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL,
    0xd192e819d6ef5218ULL, 0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
    0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL,
    0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL,
    0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL,
    0xca273eceea26619cULL, 0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL,
    0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
    0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL, 0x431d67c49c100d4cULL,
    0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL};

struct Sha512Params {
    using Word = uint64_t;
    // The table's size gives Compress its 80 rounds, and the 8-byte Word makes it read 16 words,
    // or 128 bytes, per block.
    static constexpr const std::array<uint64_t, 80>& kRoundConstants = kSha512RoundConstants;
    static constexpr sha2::SigmaParams kBigSigma0{28, 34, 39};
    static constexpr sha2::SigmaParams kBigSigma1{14, 18, 41};
    static constexpr sha2::SigmaParams kSmallSigma0{1, 8, 7};
    static constexpr sha2::SigmaParams kSmallSigma1{19, 61, 6};
};

}  // namespace

// Runs for each copy as well, so a duplicated keyed state is wiped at the end of its own lifetime.
Sha512State::~Sha512State() {
    util::SecureWipe(words.data(), sizeof(words));
    util::SecureWipe(buffer);
}

void Sha512Transform(std::array<uint64_t, 8>& words, std::span<const uint8_t, kSha512BlockSize> block) noexcept {
    sha2::Compress<Sha512Params>(words, block.data());
}

void Sha512Update(Sha512State& state, std::span<const uint8_t> data) noexcept {
    // 128-bit addition of the bit count: data.size() * 8 can itself exceed 64 bits only in
    // its top 3 bits, which go to the high half.
    const uint64_t bytes = static_cast<uint64_t>(data.size());
    const uint64_t add_low = bytes << 3;
    const uint64_t add_high = bytes >> 61;
    state.bit_length_low += add_low;
    // An unsigned sum smaller than its addend has wrapped. With the low half at 2^64 - 1024,
    // adding 256 bytes (2048 bits) leaves 1024, which is below 2048, so 1 carries into the high
    // half.
    state.bit_length_high += add_high + (state.bit_length_low < add_low ? 1U : 0U);

    if (state.fill > 0) {
        // With `fill` 120 and 20 new bytes, `take` is 8; the completed block is compressed and 12
        // bytes remain for the buffer.
        const std::size_t take = std::min(kSha512BlockSize - state.fill, data.size());
        std::copy_n(data.begin(), take, state.buffer.begin() + static_cast<std::ptrdiff_t>(state.fill));
        state.fill += take;
        data = data.subspan(take);
        // The block is still partial and the input is used up. Going on would reset `fill` to 0 at
        // the tail copy and drop the buffered bytes.
        if (state.fill < kSha512BlockSize) return;
        Sha512Transform(state.words, state.buffer);
        state.fill = 0;
    }
    while (data.size() >= kSha512BlockSize) {
        Sha512Transform(state.words, data.first<kSha512BlockSize>());
        data = data.subspan(kSha512BlockSize);
    }
    // The buffer is empty here and fewer than 128 bytes remain, so the copy fits and `fill` stays
    // below the block size.
    std::copy(data.begin(), data.end(), state.buffer.begin());
    state.fill = data.size();
}

Sha512Digest Sha512Final(Sha512State& state) noexcept {
    // `fill` is below 128 on entry, so there is room for the 0x80. A message that ends on a block
    // boundary enters with `fill` 0 and gets a whole block of padding.
    auto& buf = state.buffer;
    // 0x80, zeros, then the 16-byte big-endian bit length ending a block; when fewer than 16
    // bytes remain after the 0x80 the length goes into one extra block.
    buf[state.fill++] = 0x80;
    // A 111-byte tail makes `fill` 112, leaving exactly the 16 length bytes; a 112-byte tail makes
    // it 113 and takes the extra block.
    if (state.fill > kSha512BlockSize - 16) {
        std::fill(buf.begin() + static_cast<std::ptrdiff_t>(state.fill), buf.end(), uint8_t{0});
        Sha512Transform(state.words, buf);
        // Makes the fill below start at byte 0, so the extra block holds only zeros and the
        // length, with nothing left over from the block just compressed.
        state.fill = 0;
    }
    std::fill(buf.begin() + static_cast<std::ptrdiff_t>(state.fill), buf.end() - 16, uint8_t{0});
    // The high half goes to bytes 112 to 119 and the low half to 120 to 127, which together read
    // as one big-endian 128-bit number.
    StoreBe64(buf.data() + kSha512BlockSize - 16, state.bit_length_high);
    StoreBe64(buf.data() + kSha512BlockSize - 8, state.bit_length_low);
    Sha512Transform(state.words, buf);

    Sha512Digest out{};
    for (std::size_t i = 0; i < state.words.size(); ++i) StoreBe64(out.data() + 8 * i, state.words[i]);
    state = Sha512State{};  // the temporary wipes itself; the old words are overwritten
    return out;
}

Sha512Digest Sha512(std::span<const uint8_t> data) noexcept {
    Sha512State state;
    Sha512Update(state, data);
    return Sha512Final(state);
}

}  // namespace brivane::crypto
