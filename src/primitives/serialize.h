#ifndef BRIVANE_PRIMITIVES_SERIALIZE_H
#define BRIVANE_PRIMITIVES_SERIALIZE_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// Little-endian integers and the CompactSize length prefix. Writers append to `out` and
// never fail. Readers take the whole buffer and an offset into it; on success they advance
// the offset past what they consumed, on failure they return false and leave it unchanged.
// Stateless; callable from any thread.
namespace brivane::primitives {

void WriteU32(std::vector<uint8_t>& out, uint32_t value);
void WriteU64(std::vector<uint8_t>& out, uint64_t value);

// The prefixes of the 2-, 4- and 8-byte CompactSize forms.
inline constexpr uint8_t kCompactSizePrefix16 = 0xFD;
inline constexpr uint8_t kCompactSizePrefix32 = 0xFE;
inline constexpr uint8_t kCompactSizePrefix64 = 0xFF;

// Canonical form: below 253 one byte; up to 0xFFFF 0xFD + u16; up to 0xFFFFFFFF 0xFE + u32;
// otherwise 0xFF + u64.
void WriteCompactSize(std::vector<uint8_t>& out, uint64_t value);
// Legacy form of older wallet payloads: as canonical, except that 253..0xFFFF is 0xFD
// followed by the value as a u32 (upper two bytes zero).
void WriteLegacyCompactSize(std::vector<uint8_t>& out, uint64_t value);
// Number of bytes WriteCompactSize emits for `value` (1, 3, 5 or 9).
std::size_t CompactSizeLength(uint64_t value);

// The same encodings written at `out`, which has room for them (4, 8 or CompactSizeLength
// bytes), for callers that lay out a buffer themselves; each returns the position after what
// it wrote. Inline: snapshot writers call them for every entry.
template <typename T>
inline uint8_t* PutLe(uint8_t* out, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
    return out + sizeof(T);
}
inline uint8_t* PutU32(uint8_t* out, uint32_t value) { return PutLe(out, value); }
inline uint8_t* PutU64(uint8_t* out, uint64_t value) { return PutLe(out, value); }
inline uint8_t* PutCompactSize(uint8_t* out, uint64_t value) {
    if (value < kCompactSizePrefix16) {
        *out = static_cast<uint8_t>(value);
        return out + 1;
    }
    if (value <= 0xFFFF) {
        *out = kCompactSizePrefix16;
        return PutLe(out + 1, static_cast<uint16_t>(value));
    }
    if (value <= 0xFFFFFFFF) {
        *out = kCompactSizePrefix32;
        return PutLe(out + 1, static_cast<uint32_t>(value));
    }
    *out = kCompactSizePrefix64;
    return PutLe(out + 1, value);
}

// Reserves room for the `count` elements a reader has just read a count for, but never for more
// than the `remaining` input bytes could pay for in memory. Readers bound every count by what
// the remaining bytes could encode, yet an element in memory is larger than its smallest
// encoding (a transaction record is 64 bytes, its smallest encoding 10): sized from the count
// alone, a forged count would cost several times the input before the first element fails.
// Elements past the reservation grow the vector only as they are actually read.
template <typename T>
void ReserveForCount(std::vector<T>& elements, uint64_t count, std::size_t remaining) {
    elements.reserve(static_cast<std::size_t>(std::min<uint64_t>(count, remaining / sizeof(T))));
}

bool ReadU32(std::span<const uint8_t> buffer, std::size_t& offset, uint32_t* value);
bool ReadU64(std::span<const uint8_t> buffer, std::size_t& offset, uint64_t* value);

// Canonical reader: refuses truncation and any encoding longer than needed.
bool ReadCompactSize(std::span<const uint8_t> buffer, std::size_t& offset, uint64_t* value);
// Legacy reader: no minimality test; after 0xFD it consumes four bytes and takes the first
// two as the value.
bool ReadCompactSizeLenient(std::span<const uint8_t> buffer, std::size_t& offset, uint64_t* value);

}  // namespace brivane::primitives

#endif  // BRIVANE_PRIMITIVES_SERIALIZE_H
