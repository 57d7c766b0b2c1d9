#ifndef BRIVANE_TEST_DAEMON_AMOUNT_TEXT_H
#define BRIVANE_TEST_DAEMON_AMOUNT_TEXT_H

// Amounts as the RPC writes them ("12.50000000") and as dovs, for end-to-end checks.

#include <algorithm>
#include <cstdint>
#include <string>

namespace brivane::test {

// "12.50000000" -> 1250000000 dovs.
inline uint64_t Dovs(const std::string& amount) {
    std::string digits = amount;
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    return std::stoull(digits);
}

// 1250000000 dovs -> "12.50000000".
inline std::string AmountText(uint64_t dovs) {
    std::string fraction = std::to_string(dovs % 100'000'000);
    return std::to_string(dovs / 100'000'000) + "." + std::string(8 - fraction.size(), '0') + fraction;
}

}  // namespace brivane::test

#endif  // BRIVANE_TEST_DAEMON_AMOUNT_TEXT_H
