#ifndef BRIVANE_UTIL_BECH32M_H
#define BRIVANE_UTIL_BECH32M_H

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// bech32m (BIP 350) witness-address text: HRP, the separator "1", the witness version as the
// first 5-bit value, the program regrouped into 5-bit values, and a six-character checksum.
namespace brivane::util {

// Throws std::invalid_argument "Invalid HRP" unless the HRP has 1 to 83 characters, each
// between 33 and 126, and "Invalid witness version" for a version above 16. The HRP is written
// as given; the data characters are lower case. No limit on the total length is applied.
std::string Bech32mEncode(std::string_view hrp, uint8_t witness_version, std::span<const uint8_t> program);

// Accepts 8 to 90 characters of one case with a bech32m checksum (plain bech32 is refused).
// A non-empty expected HRP must match the text's HRP ignoring case; an empty one accepts any
// HRP. The version output may be written even when the result is false; the program output
// only on success. Null outputs are allowed. Never throws.
bool Bech32mDecode(std::string_view text, std::string_view expected_hrp, uint8_t* witness_version,
                   std::vector<uint8_t>* program);

// The BIP 173 expansion of the lower-cased HRP (high 3 bits of each character, a 0, the low 5
// bits of each character): the prefix of the checksum input.
std::vector<uint8_t> Bech32HrpExpand(std::string_view hrp);

}  // namespace brivane::util

#endif  // BRIVANE_UTIL_BECH32M_H
