#include "consensus/pow.h"

#include <algorithm>
#include <cstddef>

namespace brivane::consensus {
namespace {

// Width of the scaled target: 32 target bytes times a factor of up to 8 bytes. The factor is
// the clamped timespan, which fits 32 bits for the built-in networks but can reach 62 bits for
// unusual spacing/interval pairs, so the arithmetic is written for a full 64-bit factor.
constexpr std::size_t kWideBytes = 40;
using WideNumber = std::array<uint8_t, kWideBytes>;  // big-endian

// target * factor, exactly. Schoolbook multiplication byte by byte: each column collects at
// most eight products below 2^16, so the 64-bit column sums and carry cannot overflow.
WideNumber MultiplyTarget(const Target& target, uint64_t factor) {
    std::array<uint64_t, kWideBytes> columns{};  // index 0 = least significant
    for (std::size_t i = 0; i < target.size(); ++i) {
        const uint64_t t = target[target.size() - 1 - i];
        if (t == 0) continue;
        for (std::size_t k = 0; k < 8; ++k) {
            columns[i + k] += t * ((factor >> (8 * k)) & 0xff);
        }
    }
    WideNumber out{};
    uint64_t carry = 0;
    for (std::size_t i = 0; i < kWideBytes; ++i) {
        const uint64_t v = columns[i] + carry;
        out[kWideBytes - 1 - i] = static_cast<uint8_t>(v & 0xff);
        carry = v >> 8;
    }
    // 32 + 8 bytes always hold the product of a 32-byte and an 8-byte number: carry is 0.
    return out;
}

// floor(number / divisor) for a non-zero 64-bit divisor, bit by bit from the most significant
// end. The remainder stays below the divisor; when its top bit is set before the shift, the
// shifted value exceeds 2^64 > divisor, and the wrapped subtraction yields the exact remainder.
WideNumber DivideWide(const WideNumber& number, uint64_t divisor) {
    WideNumber quotient{};
    uint64_t remainder = 0;
    for (std::size_t i = 0; i < kWideBytes; ++i) {
        for (unsigned bit = 8; bit-- > 0;) {
            const bool overflow = (remainder >> 63) != 0;
            remainder = (remainder << 1) | ((uint64_t{number[i]} >> bit) & 1U);
            if (overflow || remainder >= divisor) {
                remainder -= divisor;
                quotient[i] = static_cast<uint8_t>(quotient[i] | (1U << bit));
            }
        }
    }
    return quotient;
}

// Compares a wide number with a 32-byte target at full width.
bool WideGreaterThan(const WideNumber& wide, const Target& target) {
    constexpr std::size_t kExtra = kWideBytes - 32;
    for (std::size_t i = 0; i < kExtra; ++i) {
        if (wide[i] != 0) return true;
    }
    return std::lexicographical_compare(target.begin(), target.end(), wide.begin() + kExtra,
                                        wide.end());
}

}  // namespace

Target CompactToTarget(uint32_t bits) {
    Target target{};
    const uint32_t exponent = bits >> 24;
    const uint32_t mantissa = bits & 0x7fffff;
    const std::array<uint8_t, 3> m = {static_cast<uint8_t>(mantissa >> 16),
                                      static_cast<uint8_t>((mantissa >> 8) & 0xff),
                                      static_cast<uint8_t>(mantissa & 0xff)};
    if (exponent == 0 || exponent >= 35) return target;
    // Mantissa byte j (0 = most significant) lands at byte 32 - exponent + j; positions past
    // byte 31 fall off the low end (small exponents) and positions before byte 0 are dropped
    // (exponents 33 and 34).
    for (int j = 0; j < 3; ++j) {
        const int pos = 32 - static_cast<int>(exponent) + j;
        if (pos >= 0 && pos < 32) target[static_cast<std::size_t>(pos)] = m[static_cast<std::size_t>(j)];
    }
    return target;
}

uint32_t TargetToCompact(const Target& target) {
    const auto first = std::find_if(target.begin(), target.end(), [](uint8_t b) { return b != 0; });
    if (first == target.end()) return 0;
    const auto i = static_cast<std::size_t>(first - target.begin());
    uint32_t size = static_cast<uint32_t>(target.size() - i);
    uint32_t mantissa = 0;
    for (std::size_t j = 0; j < 3; ++j) {
        const uint8_t byte = (i + j < target.size()) ? target[i + j] : uint8_t{0};
        mantissa = (mantissa << 8) | byte;
    }
    if ((mantissa & 0x800000) != 0) {
        mantissa >>= 8;
        ++size;
    }
    return (size << 24) | mantissa;
}

bool HashMeetsTarget(const primitives::Hash256& hash, const Target& target) {
    // Lexicographic byte order is big-endian numeric order; equality meets the target.
    return !std::lexicographical_compare(target.begin(), target.end(), hash.begin(), hash.end());
}

uint32_t RetargetBits(uint32_t previous_bits, uint32_t first_time, uint32_t last_time,
                      uint32_t target_spacing, uint32_t retarget_interval,
                      uint32_t pow_limit_bits) {
    if (retarget_interval == 0 || target_spacing == 0) return previous_bits;

    // Both factors are below 2^32, so the product fits 64 bits.
    const uint64_t expected = uint64_t{target_spacing} * retarget_interval;
    uint64_t actual = expected;
    if (first_time < last_time) {
        const uint64_t lower = expected / 4;
        const uint64_t upper = expected > UINT64_MAX / 4 ? UINT64_MAX : expected * 4;
        actual = std::clamp(uint64_t{last_time} - first_time, lower, upper);
    }
    if (previous_bits == pow_limit_bits && actual >= expected) return pow_limit_bits;

    const Target limit = CompactToTarget(pow_limit_bits);
    const WideNumber scaled =
        DivideWide(MultiplyTarget(CompactToTarget(previous_bits), actual), expected);
    if (WideGreaterThan(scaled, limit)) return TargetToCompact(limit);

    Target next{};
    std::copy(scaled.end() - static_cast<std::ptrdiff_t>(next.size()), scaled.end(), next.begin());
    return TargetToCompact(next);
}

}  // namespace brivane::consensus
