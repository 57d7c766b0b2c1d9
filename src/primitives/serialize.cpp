/*
 * Writes and reads little-endian integers and CompactSize values, the variable-length counts of
 * the serialized formats. Readers check the remaining length before touching the buffer, and move
 * the offset only on success, so callers can chain them with &&. The strict and lenient
 * CompactSize readers share one implementation, and the legacy writer produces the wider 0xFD form
 * that the lenient one expects.
 */
#include "primitives/serialize.h"

namespace brivane::primitives {
namespace {

// Emits the lowest byte first: 300 as a uint32_t becomes 2C 01 00 00.
template <typename T>
void WriteLe(std::vector<uint8_t>& out, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

// Reads sizeof(T) little-endian bytes at `offset` without bounds checking; the caller has
// verified that they are present.
template <typename T>
T LoadLe(std::span<const uint8_t> buffer, std::size_t offset) {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        // The byte is widened to T before the shift; left as a promoted int, it could not be
        // shifted by the 32 to 56 bits a uint64_t needs.
        value = static_cast<T>(value | static_cast<T>(static_cast<T>(buffer[offset + i]) << (8 * i)));
    }
    return value;
}

// Testing the offset first keeps the unsigned subtraction from wrapping, and no sum of offset and
// n is formed that could overflow.
bool Available(std::span<const uint8_t> buffer, std::size_t offset, std::size_t n) {
    return offset <= buffer.size() && n <= buffer.size() - offset;
}

template <typename T>
bool ReadLe(std::span<const uint8_t> buffer, std::size_t& offset, T* value) {
    if (!Available(buffer, offset, sizeof(T))) return false;
    *value = LoadLe<T>(buffer, offset);
    offset += sizeof(T);
    return true;
}

// Shared by both CompactSize readers. `legacy` drops the minimality tests and reads the
// 0xFD form as four bytes of which only the first two carry the value.
bool ReadCompactSizeImpl(std::span<const uint8_t> buffer, std::size_t& offset, uint64_t* value,
                         bool legacy) {
    if (!Available(buffer, offset, 1)) return false;
    const uint8_t prefix = buffer[offset];
    std::size_t pos = offset + 1;
    uint64_t v = 0;
    switch (prefix) {
        case kCompactSizePrefix16: {
            const std::size_t width = legacy ? 4 : 2;
            if (!Available(buffer, pos, width)) return false;
            v = LoadLe<uint16_t>(buffer, pos);
            // Steps over the full width, including the two legacy bytes that were not read: FD 2C
            // 01 00 00 gives 300 and moves five bytes in all.
            pos += width;
            // Each value has one strict encoding: FD FC 00 is refused because 252 fits in a single
            // byte.
            if (!legacy && v < kCompactSizePrefix16) return false;
            break;
        }
        case kCompactSizePrefix32:
            if (!Available(buffer, pos, 4)) return false;
            v = LoadLe<uint32_t>(buffer, pos);
            pos += 4;
            if (!legacy && v <= 0xFFFF) return false;
            break;
        case kCompactSizePrefix64:
            if (!Available(buffer, pos, 8)) return false;
            v = LoadLe<uint64_t>(buffer, pos);
            pos += 8;
            if (!legacy && v <= 0xFFFFFFFF) return false;
            break;
        default:
            v = prefix;
            break;
    }
    *value = v;
    // Reached only by a complete, accepted value, so a failed read leaves offset and *value as
    // they were.
    offset = pos;
    return true;
}

}  // namespace

void WriteU32(std::vector<uint8_t>& out, uint32_t value) { WriteLe(out, value); }
void WriteU64(std::vector<uint8_t>& out, uint64_t value) { WriteLe(out, value); }

void WriteCompactSize(std::vector<uint8_t>& out, uint64_t value) {
    const std::size_t at = out.size();
    // PutCompactSize writes into space that must already exist, so the buffer first grows by the
    // exact encoded length.
    out.resize(at + CompactSizeLength(value));
    PutCompactSize(out.data() + at, value);
}

void WriteLegacyCompactSize(std::vector<uint8_t>& out, uint64_t value) {
    // Only the 0xFD form differs from the canonical one: its value takes four bytes.
    if (value >= kCompactSizePrefix16 && value <= 0xFFFF) {
        out.push_back(kCompactSizePrefix16);
        // This form takes five bytes in all, while CompactSizeLength reports three for the same
        // value, so that function does not measure legacy output.
        WriteLe(out, static_cast<uint32_t>(value));
        return;
    }
    WriteCompactSize(out, value);
}

std::size_t CompactSizeLength(uint64_t value) {
    if (value < kCompactSizePrefix16) return 1;
    if (value <= 0xFFFF) return 3;
    if (value <= 0xFFFFFFFF) return 5;
    return 9;
}

bool ReadU32(std::span<const uint8_t> buffer, std::size_t& offset, uint32_t* value) {
    return ReadLe(buffer, offset, value);
}

bool ReadU64(std::span<const uint8_t> buffer, std::size_t& offset, uint64_t* value) {
    return ReadLe(buffer, offset, value);
}

bool ReadCompactSize(std::span<const uint8_t> buffer, std::size_t& offset, uint64_t* value) {
    return ReadCompactSizeImpl(buffer, offset, value, false);
}

bool ReadCompactSizeLenient(std::span<const uint8_t> buffer, std::size_t& offset, uint64_t* value) {
    return ReadCompactSizeImpl(buffer, offset, value, true);
}

}  // namespace brivane::primitives
