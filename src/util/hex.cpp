#include "util/hex.h"

#include <stdexcept>

namespace brivane::util {
namespace {

constexpr std::string_view kLowerDigits = "0123456789abcdef";
constexpr std::string_view kUpperDigits = "0123456789ABCDEF";

// Value of one hex digit, or -1 for any other character.
int DigitValue(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string HexEncodeWithAlphabet(std::span<const uint8_t> bytes, std::string_view alphabet) {
    if (alphabet.size() != 16) throw std::invalid_argument("hex alphabet must have 16 characters");
    // Sized once and written in place: block download encodes a hash for every lookup in its
    // tables, and a call per character is what it would cost in the instrumented builds.
    std::string out(bytes.size() * 2, '\0');
    char* next = out.data();
    for (const uint8_t b : bytes) {
        *next++ = alphabet[b / 16U];
        *next++ = alphabet[b % 16U];
    }
    return out;
}

std::string HexEncode(std::span<const uint8_t> bytes) { return HexEncodeWithAlphabet(bytes, kLowerDigits); }

std::string HexEncodeUpper(std::span<const uint8_t> bytes) {
    return HexEncodeWithAlphabet(bytes, kUpperDigits);
}

bool HexDecode(std::string_view text, std::vector<uint8_t>* out) {
    if (out == nullptr) return false;
    if (text.size() % 2 != 0) return false;
    out->clear();
    out->reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = DigitValue(text[i]);
        const int low = DigitValue(text[i + 1]);
        if (high < 0 || low < 0) {
            out->clear();
            return false;
        }
        out->push_back(static_cast<uint8_t>(high * 16 + low));
    }
    return true;
}

}  // namespace brivane::util
