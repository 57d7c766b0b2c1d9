#ifndef BRIVANE_UTIL_HEX_H
#define BRIVANE_UTIL_HEX_H

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brivane::util {

// Two digits per byte, high nibble first, bytes in stored order: byte b gives
// alphabet[b / 16] then alphabet[b % 16]. Throws std::invalid_argument when the alphabet
// does not hold exactly 16 characters (a programming error, never data-dependent).
std::string HexEncodeWithAlphabet(std::span<const uint8_t> bytes, std::string_view alphabet);

// Lower-case hex ("0123456789abcdef"): the form of every hash and byte string in text.
std::string HexEncode(std::span<const uint8_t> bytes);

// Upper-case hex ("0123456789ABCDEF").
std::string HexEncodeUpper(std::span<const uint8_t> bytes);

// Decodes hex text with digits 0-9, a-f, A-F (any mix of cases). An empty text gives an
// empty output. Returns false for a null output; for an odd length, leaving *out as it was;
// and for any other character, leaving *out empty.
bool HexDecode(std::string_view text, std::vector<uint8_t>* out);

}  // namespace brivane::util

#endif  // BRIVANE_UTIL_HEX_H
