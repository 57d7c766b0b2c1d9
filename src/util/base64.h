#ifndef BRIVANE_UTIL_BASE64_H
#define BRIVANE_UTIL_BASE64_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brivane::util {

// Standard base64 (RFC 4648 alphabet A-Z a-z 0-9 + /), padded with "=" to a multiple of
// four characters. An empty input gives an empty string.
std::string Base64Encode(std::span<const uint8_t> bytes);

// Lenient base64 decoding: white space is skipped anywhere, "=" ends the data (any number
// of them), and leftover bits at the end are dropped, so neither the padding nor a length
// multiple of four is required. Fails on a null output, on a null text with a non-zero
// length, on an alphabet character after "=", and on any character outside the alphabet;
// on failure *out keeps the bytes decoded before the offending character.
bool Base64Decode(const char* text, std::size_t len, std::vector<uint8_t>* out);

inline bool Base64Decode(std::string_view text, std::vector<uint8_t>* out) {
    return Base64Decode(text.data(), text.size(), out);
}

}  // namespace brivane::util

#endif  // BRIVANE_UTIL_BASE64_H
