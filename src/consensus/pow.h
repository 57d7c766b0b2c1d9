#ifndef BRIVANE_CONSENSUS_POW_H
#define BRIVANE_CONSENSUS_POW_H

#include <array>
#include <cstdint>

#include "primitives/hash256.h"

namespace brivane::consensus {

// A proof-of-work target: 32 bytes, big-endian (byte 0 most significant). A block hash is
// compared with it as a big-endian number in digest order, without any byte reversal.
using Target = std::array<uint8_t, 32>;

// Decodes compact "bits": exponent = bits >> 24 significant bytes, mantissa = the low 23 bits
// (0x00800000, a sign bit elsewhere, is ignored). Mantissa bytes that fall before byte 0 are
// dropped; an exponent of 0 or of 35 and more gives the zero target. Never fails.
Target CompactToTarget(uint32_t bits);

// Encodes a target in compact form, keeping its three most significant bytes, or only two when
// the first of them is 0x80 or above (the mantissa never has bit 0x00800000 set); the bytes
// below are dropped. So it inverts CompactToTarget exactly for targets whose significant bytes
// fit the 23-bit mantissa. The zero target encodes as 0.
uint32_t TargetToCompact(const Target& target);

// hash <= target, both read big-endian from byte 0.
bool HashMeetsTarget(const primitives::Hash256& hash, const Target& target);

// The bits required after a retarget window whose first and last blocks carry the header times
// `first_time` and `last_time`: the previous target scaled by the window's actual timespan over
// target_spacing * retarget_interval (timespan clamped to a quarter and four times that; a
// non-increasing time pair counts as exactly on schedule), capped at the proof-of-work limit.
// Exact integer arithmetic. A zero interval or spacing disables retargeting.
uint32_t RetargetBits(uint32_t previous_bits, uint32_t first_time, uint32_t last_time,
                      uint32_t target_spacing, uint32_t retarget_interval,
                      uint32_t pow_limit_bits);

}  // namespace brivane::consensus

#endif  // BRIVANE_CONSENSUS_POW_H
