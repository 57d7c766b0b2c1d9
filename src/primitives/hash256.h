#ifndef BRIVANE_PRIMITIVES_HASH256_H
#define BRIVANE_PRIMITIVES_HASH256_H

#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>

namespace brivane::primitives {

// A 32-byte digest: block hash, txid, wtxid, merkle root, commitment. A distinct type (not a
// bare array) so that a hash cannot be passed where some other 32 bytes are expected.
// The all-zero value means "none". Ordering is lexicographic in array order.
struct Hash256 {
    static constexpr std::size_t kSize = 32;
    std::array<uint8_t, kSize> bytes{};

    constexpr Hash256() = default;
    constexpr explicit Hash256(const std::array<uint8_t, kSize>& b) : bytes(b) {}

    // Copies exactly 32 bytes; the caller guarantees the span's size.
    static Hash256 FromSpan(std::span<const uint8_t, kSize> s) {
        Hash256 h;
        std::copy(s.begin(), s.end(), h.bytes.begin());
        return h;
    }

    [[nodiscard]] bool IsNull() const {
        return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
    }
    void SetNull() { bytes.fill(0); }

    uint8_t* data() { return bytes.data(); }
    [[nodiscard]] const uint8_t* data() const { return bytes.data(); }
    static constexpr std::size_t size() { return kSize; }
    auto begin() { return bytes.begin(); }
    auto end() { return bytes.end(); }
    [[nodiscard]] auto begin() const { return bytes.begin(); }
    [[nodiscard]] auto end() const { return bytes.end(); }
    uint8_t& operator[](std::size_t i) { return bytes[i]; }
    const uint8_t& operator[](std::size_t i) const { return bytes[i]; }

    [[nodiscard]] std::span<const uint8_t, kSize> span() const { return bytes; }

    friend bool operator==(const Hash256&, const Hash256&) = default;
    friend auto operator<=>(const Hash256&, const Hash256&) = default;
};

// Hash of a 32-byte key for hashed containers: h = 0; for each byte, h = h * 131 XOR byte.
struct Hash256Hasher {
    std::size_t operator()(const Hash256& h) const noexcept {
        uint64_t v = 0;
        for (uint8_t b : h.bytes) v = (v * 131U) ^ b;
        return static_cast<std::size_t>(v);
    }
};

}  // namespace brivane::primitives

#endif  // BRIVANE_PRIMITIVES_HASH256_H
