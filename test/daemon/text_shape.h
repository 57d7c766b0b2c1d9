#ifndef BRIVANE_TEST_DAEMON_TEXT_SHAPE_H
#define BRIVANE_TEST_DAEMON_TEXT_SHAPE_H

#include <cstddef>
#include <string>
#include <string_view>

namespace brivane::test {

// Whole-text shape check: in `shape`, '#' stands for one decimal digit and '%' for one
// lower-case hex digit; every other character stands for itself.
inline bool MatchesShape(std::string_view text, std::string_view shape) {
    if (text.size() != shape.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool digit = c >= '0' && c <= '9';
        if (shape[i] == '#') {
            if (!digit) return false;
        } else if (shape[i] == '%') {
            if (!digit && !(c >= 'a' && c <= 'f')) return false;
        } else if (c != shape[i]) {
            return false;
        }
    }
    return true;
}

inline constexpr std::string_view kTimestampShape = "####-##-## ##:##:##";

inline std::string CookieShape() { return "brivocookie:" + std::string(48, '%') + "\n"; }

// How many times `part` occurs in `text`, overlapping occurrences included.
inline std::size_t Occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

}  // namespace brivane::test

#endif  // BRIVANE_TEST_DAEMON_TEXT_SHAPE_H
