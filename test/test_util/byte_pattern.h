#ifndef BRIVANE_TEST_UTIL_BYTE_PATTERN_H
#define BRIVANE_TEST_UTIL_BYTE_PATTERN_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace brivane::test {

// Bytes that differ from position to position, so that a misplaced word or byte shows. The hash
// tests' known digests of long inputs are digests of exactly these bytes.
inline std::vector<uint8_t> PositionPattern(std::size_t n) {
    std::vector<uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 131 + 17);
    return out;
}

}  // namespace brivane::test

#endif  // BRIVANE_TEST_UTIL_BYTE_PATTERN_H
