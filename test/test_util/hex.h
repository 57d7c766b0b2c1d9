/*
 * Turns bytes into lowercase hex text and back, and takes plain text as raw bytes, throwing on
 * malformed hex.
 */
#ifndef BRIVANE_TEST_UTIL_HEX_H
#define BRIVANE_TEST_UTIL_HEX_H

// Minimal hex helpers for tests, independent of the code under test.
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace brivane::test {

inline std::string Hex(std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        // High half first: 0x3c gives '3' (0x3c >> 4), then 'c' (0x3c & 15 is 12).
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

inline std::vector<uint8_t> Unhex(std::string_view hex) {
    // Takes either case; a space or an "0x" prefix throws.
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("bad hex in test");
    };
    // Without this check the halved size would drop the last digit: "abc" would decode to 0xab
    // alone.
    if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex in test");
    std::vector<uint8_t> out(hex.size() / 2);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<uint8_t>(nibble(hex[2 * i]) * 16 + nibble(hex[2 * i + 1]));
    return out;
}

// Copies the characters undecoded: "ab" gives 0x61 0x62, where Unhex gives 0xab.
inline std::vector<uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace brivane::test

#endif  // BRIVANE_TEST_UTIL_HEX_H
