#ifndef BRIVANE_CRYPTO_SHA3_H
#define BRIVANE_CRYPTO_SHA3_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "primitives/hash256.h"

// SHA3 (FIPS 202) from the post-quantum backend. Stateless; callable from any thread.
namespace brivane::crypto {

primitives::Hash256 Sha3_256(std::span<const uint8_t> data);
// SHA3-256 of the SHA3-256 digest: the merkle node hash.
primitives::Hash256 DoubleSha3_256(std::span<const uint8_t> data);
std::vector<uint8_t> Sha3_256Bytes(std::span<const uint8_t> data);
std::array<uint8_t, 64> Sha3_512(std::span<const uint8_t> data);
// One-shot SHAKE-256 with `out_len` bytes of output.
std::vector<uint8_t> Shake256(std::span<const uint8_t> data, std::size_t out_len);

// Incremental SHAKE-256: absorb, finalize once, then squeeze any number of times.
// The sponge state is wiped on destruction.
class Shake256Stream {
public:
    Shake256Stream();
    ~Shake256Stream();
    Shake256Stream(const Shake256Stream&) = delete;
    Shake256Stream& operator=(const Shake256Stream&) = delete;
    Shake256Stream(Shake256Stream&&) noexcept;
    Shake256Stream& operator=(Shake256Stream&&) noexcept;

    // Absorbing after Finalize throws std::logic_error.
    void Absorb(std::span<const uint8_t> data);
    void Finalize();
    // Squeezing before Finalize finalizes first.
    void Squeeze(std::span<uint8_t> out);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace brivane::crypto

#endif  // BRIVANE_CRYPTO_SHA3_H
