/*
 * Converts the text of one setting into a bool, port, count or decimal, throwing when the text
 * does not fit. The numeric parsers lean on the standard conversions and add only the range checks
 * those lack. No state is kept between calls; NextArgValue alone changes something of the
 * caller's, its token index.
 */
#include "daemon/option_values.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>
#include <stdexcept>

namespace brivane::daemon {
namespace {

bool IsTrimmed(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Works on its own copy, so ParseBool can still quote the original spelling in its error. Bytes
// outside A-Z pass through unchanged, whatever the locale.
std::string LowerAscii(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return text;
}

}  // namespace

bool ParseBool(const std::string& text) {
    static constexpr std::array<std::string_view, 5> kTrue = {"", "1", "true", "yes", "on"};
    static constexpr std::array<std::string_view, 4> kFalse = {"0", "false", "no", "off"};
    const std::string lower = LowerAscii(text);
    if (std::find(kTrue.begin(), kTrue.end(), lower) != kTrue.end()) {
        return true;
    }
    if (std::find(kFalse.begin(), kFalse.end(), lower) != kFalse.end()) {
        return false;
    }
    throw std::runtime_error("invalid boolean value: " + text);
}

std::string TrimWhitespace(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && IsTrimmed(text[begin])) {
        ++begin;
    }
    // Stopping at begin makes all-blank text come out empty.
    while (end > begin && IsTrimmed(text[end - 1])) {
        --end;
    }
    return std::string(text.substr(begin, end - begin));
}

std::string NextArgValue(const std::vector<std::string>& tokens, std::size_t& position) {
    // Adding to position avoids the wrap that size() - 1 would suffer on an empty list. A throw
    // leaves position unmoved.
    if (position + 1 >= tokens.size()) {
        throw std::runtime_error("missing value for argument");
    }
    ++position;
    return tokens[position];
}

uint16_t ParsePortValue(const std::string& text) {
    // The signed conversion keeps "-1" negative, so the check below refuses it just as it refuses
    // 65536.
    const int value = std::stoi(text);
    if (value < 0 || value > std::numeric_limits<uint16_t>::max()) {
        throw std::runtime_error("port out of range: " + text + " (expected 0-65535)");
    }
    return static_cast<uint16_t>(value);
}

uint32_t ParseCount32(const std::string& text) {
    const unsigned long value = std::stoul(text);
    if (value > std::numeric_limits<uint32_t>::max()) {
        // Refused rather than clamped: a rate the operator asked for must not silently change.
        throw std::out_of_range("stoul");
    }
    return static_cast<uint32_t>(value);
}

uint64_t ParseCountUl(const std::string& text) { return std::stoul(text); }

uint64_t ParsePositiveCountUl(const std::string& text) {
    const unsigned long value = std::stoul(text);
    // Testing for zero is not enough: "-5" wraps to a large nonzero count.
    if (value == 0 || HasMinusSign(text)) {
        throw std::out_of_range("stoul");
    }
    return value;
}

uint64_t ParseCountUll(const std::string& text) { return std::stoull(text); }

double ParseDecimal(const std::string& text) { return std::stod(text); }

bool HasMinusSign(std::string_view text) {
    // The conversions skip the white space isspace names, then take an optional sign.
    const auto first =
        std::find_if(text.begin(), text.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)) == 0; });
    // Empty or all-blank text has no first character to dereference.
    return first != text.end() && *first == '-';
}

}  // namespace brivane::daemon
