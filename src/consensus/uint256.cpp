/*
 * Implements unsigned 256-bit arithmetic on 64-bit limbs, least significant limb first. Addition
 * and subtraction pass a carry or borrow upwards and wrap modulo 2^256. Division is built from
 * shifting, comparison and subtraction, and the / and % operators each keep one of the two results
 * of DivMod.
 */
#include "consensus/uint256.h"

#include <stdexcept>

namespace brivane::consensus {

UInt256 UInt256::FromBigEndian(std::span<const uint8_t, kBytes> bytes) {
    UInt256 out;
    for (std::size_t i = 0; i < kBytes; ++i) {
        // Byte i is bit position 8 * (31 - i) counted from the least significant end.
        const std::size_t pos = kBytes - 1 - i;
        // Byte 0 has pos 31 and lands in the top 8 bits of limb 3; byte 31 has pos 0 and lands in
        // the low 8 bits of limb 0.
        out.limbs_[pos / 8] |= uint64_t{bytes[i]} << (8 * (pos % 8));
    }
    return out;
}

std::array<uint8_t, UInt256::kBytes> UInt256::ToBigEndian() const {
    std::array<uint8_t, kBytes> out{};
    for (std::size_t i = 0; i < kBytes; ++i) {
        const std::size_t pos = kBytes - 1 - i;
        out[i] = static_cast<uint8_t>(limbs_[pos / 8] >> (8 * (pos % 8)));
    }
    return out;
}

bool UInt256::IsZero() const {
    for (uint64_t limb : limbs_) {
        if (limb != 0) return false;
    }
    return true;
}

// The position of the highest set bit plus one: 2^64 has limb 1 equal to 1 and gives 64 + 1 = 65.
// Zero gives 0, so DivMod makes no steps for a zero dividend.
unsigned UInt256::BitLength() const {
    for (std::size_t i = kLimbs; i-- > 0;) {
        if (limbs_[i] == 0) continue;
        unsigned bits = 0;
        for (uint64_t v = limbs_[i]; v != 0; v >>= 1) ++bits;
        return static_cast<unsigned>(64 * i) + bits;
    }
    return 0;
}

bool UInt256::Bit(unsigned index) const {
    if (index >= 256) return false;
    return ((limbs_[index / 64] >> (index % 64)) & 1U) != 0;
}

// A carry out of the top limb is dropped. Each limb of `other` is read before the same limb is
// written, so adding a value to itself works.
UInt256& UInt256::operator+=(const UInt256& other) {
    uint64_t carry = 0;
    for (std::size_t i = 0; i < kLimbs; ++i) {
        const uint64_t sum = limbs_[i] + other.limbs_[i];
        const uint64_t carry_out = (sum < limbs_[i]) ? 1U : 0U;
        limbs_[i] = sum + carry;
        // sum + carry can only wrap when sum was all ones, in which case sum did not wrap.
        carry = carry_out | ((limbs_[i] < carry) ? 1U : 0U);
    }
    return *this;
}

UInt256& UInt256::operator-=(const UInt256& other) {
    uint64_t borrow = 0;
    for (std::size_t i = 0; i < kLimbs; ++i) {
        const uint64_t a = limbs_[i];
        const uint64_t diff = a - other.limbs_[i];
        const uint64_t borrow_out = (a < other.limbs_[i]) ? 1U : 0U;
        limbs_[i] = diff - borrow;
        // Both borrows cannot occur together: when the first subtraction wraps, diff is at least
        // 1. For 2^64 - 1, limb 0 wraps to all ones and limb 1 becomes 1 - 0 - 1 = 0.
        borrow = borrow_out | ((diff < borrow) ? 1U : 0U);
    }
    return *this;
}

UInt256& UInt256::operator<<=(unsigned shift) {
    if (shift >= 256) {
        limbs_.fill(0);
        return *this;
    }
    const std::size_t limb_shift = shift / 64;
    const unsigned bit_shift = shift % 64;
    Limbs out{};
    for (std::size_t i = kLimbs; i-- > limb_shift;) {
        const std::size_t src = i - limb_shift;
        out[i] = limbs_[src] << bit_shift;
        // Shifting by 68 moves one whole limb and 4 bits, so each limb also takes the top 4 bits
        // of its lower neighbour. The zero test is needed because shifting a 64-bit value by 64 is
        // undefined.
        if (bit_shift != 0 && src > 0) out[i] |= limbs_[src - 1] >> (64 - bit_shift);
    }
    limbs_ = out;
    return *this;
}

UInt256& UInt256::operator>>=(unsigned shift) {
    if (shift >= 256) {
        limbs_.fill(0);
        return *this;
    }
    const std::size_t limb_shift = shift / 64;
    const unsigned bit_shift = shift % 64;
    Limbs out{};
    // The mirror of the left shift: the bits come from the higher neighbour, and vacated top limbs
    // keep the zeros of `out`.
    for (std::size_t i = 0; i + limb_shift < kLimbs; ++i) {
        const std::size_t src = i + limb_shift;
        out[i] = limbs_[src] >> bit_shift;
        if (bit_shift != 0 && src + 1 < kLimbs) out[i] |= limbs_[src + 1] << (64 - bit_shift);
    }
    limbs_ = out;
    return *this;
}

// The most significant limb that differs decides, whatever the lower limbs hold.
std::strong_ordering operator<=>(const UInt256& a, const UInt256& b) {
    for (std::size_t i = UInt256::kLimbs; i-- > 0;) {
        if (a.limbs_[i] != b.limbs_[i]) return a.limbs_[i] <=> b.limbs_[i];
    }
    return std::strong_ordering::equal;
}

void DivMod(const UInt256& dividend, const UInt256& divisor, UInt256* quotient,
            UInt256* remainder) {
    if (divisor.IsZero()) throw std::domain_error("UInt256 division by zero");
    // Restoring binary long division, most significant bit first.
    UInt256 q;
    UInt256 r;
    // For 7 / 2, the steps bring r to 1, 3 and 3; the last two each subtract 2 and set a quotient
    // bit, leaving q = 3 and r = 1.
    for (unsigned i = dividend.BitLength(); i-- > 0;) {
        // r is made of the dividend bits above bit i, so r < 2^(255 - i) and the shift below
        // cannot lose a bit.
        r <<= 1;
        if (dividend.Bit(i)) r += UInt256(1);
        if (r >= divisor) {
            r -= divisor;
            q += UInt256(1) << i;
        }
    }
    // Results are written only after the loop has finished reading the operands, so either output
    // may point to the dividend or divisor.
    if (quotient != nullptr) *quotient = q;
    if (remainder != nullptr) *remainder = r;
}

UInt256 operator/(const UInt256& a, const UInt256& b) {
    UInt256 q;
    DivMod(a, b, &q, nullptr);
    return q;
}

UInt256 operator%(const UInt256& a, const UInt256& b) {
    UInt256 r;
    DivMod(a, b, nullptr, &r);
    return r;
}

}  // namespace brivane::consensus
