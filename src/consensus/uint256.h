#ifndef BRIVANE_CONSENSUS_UINT256_H
#define BRIVANE_CONSENSUS_UINT256_H

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>

namespace brivane::consensus {

// Exact unsigned 256-bit integer for targets and chain work. Four 64-bit limbs, least
// significant first; addition, subtraction and shifts wrap modulo 2^256 like built-in unsigned
// types. Comparison is numeric (most significant limb first).
class UInt256 {
public:
    static constexpr std::size_t kLimbs = 4;
    static constexpr std::size_t kBytes = 32;
    using Limbs = std::array<uint64_t, kLimbs>;

    constexpr UInt256() = default;
    constexpr explicit UInt256(uint64_t value) : limbs_{value, 0, 0, 0} {}
    static constexpr UInt256 FromLimbs(const Limbs& limbs) {
        UInt256 out;
        out.limbs_ = limbs;
        return out;
    }
    // 2^256 - 1.
    static constexpr UInt256 Max() {
        return FromLimbs({~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}});
    }

    // Big-endian bytes: byte 0 is the most significant (the layout of targets and of block
    // hashes compared as numbers).
    static UInt256 FromBigEndian(std::span<const uint8_t, kBytes> bytes);
    [[nodiscard]] std::array<uint8_t, kBytes> ToBigEndian() const;

    [[nodiscard]] constexpr const Limbs& limbs() const { return limbs_; }
    [[nodiscard]] bool IsZero() const;
    // Number of significant bits: 0 for zero, 256 when the top bit is set.
    [[nodiscard]] unsigned BitLength() const;
    [[nodiscard]] bool Bit(unsigned index) const;

    UInt256& operator+=(const UInt256& other);
    UInt256& operator-=(const UInt256& other);
    // Shifts by 256 or more give zero.
    UInt256& operator<<=(unsigned shift);
    UInt256& operator>>=(unsigned shift);

    friend UInt256 operator+(UInt256 a, const UInt256& b) { return a += b; }
    friend UInt256 operator-(UInt256 a, const UInt256& b) { return a -= b; }
    friend UInt256 operator<<(UInt256 a, unsigned shift) { return a <<= shift; }
    friend UInt256 operator>>(UInt256 a, unsigned shift) { return a >>= shift; }
    // Floor division and remainder; a zero divisor throws std::domain_error.
    friend UInt256 operator/(const UInt256& a, const UInt256& b);
    friend UInt256 operator%(const UInt256& a, const UInt256& b);

    friend bool operator==(const UInt256&, const UInt256&) = default;
    friend std::strong_ordering operator<=>(const UInt256& a, const UInt256& b);

private:
    Limbs limbs_{};
};

// Quotient and remainder in one pass.
void DivMod(const UInt256& dividend, const UInt256& divisor, UInt256* quotient,
            UInt256* remainder);

}  // namespace brivane::consensus

#endif  // BRIVANE_CONSENSUS_UINT256_H
