/*
 * Converts between integer dovs and decimal coin text. Parsing first turns the JSON value into
 * text, so numbers and strings go through the same digit loop, which collects whole coins and
 * decimals as two separate integers. Only after the loop are they scaled, added and checked
 * against the money range. Formatting divides once and lets snprintf place the eight decimals.
 */
#include "rpc/amount.h"

#include <array>
#include <cstdint>
#include <cstdio>

namespace brivane::rpc {
namespace {

constexpr uint64_t kMaxWholeCoins = primitives::kMaxMoney / primitives::kCoin;  // 21,000,000
constexpr unsigned kMaxDecimals = 8;

// The text a JSON number stands for: 16 significant digits in the general notation, the way a
// client's floating-point value prints (0.1 + 0.2 gives "0.3").
std::string NumberText(long double value) {
    std::array<char, 64> buffer{};
    // The largest whole part has eight digits, so 16 significant digits still leave room for eight
    // decimals. This notation also drops trailing zeros: 1.5 prints as "1.5".
    const int n = std::snprintf(buffer.data(), buffer.size(), "%.16Lg", value);
    if (n <= 0) return {};
    return std::string(buffer.data(), static_cast<std::size_t>(n) < buffer.size() ? static_cast<std::size_t>(n)
                                                                                   : buffer.size() - 1);
}

std::optional<std::string> AmountText(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::number_integer:
            // A negative number keeps its minus sign here and is refused by the digit loop in
            // ParseAmount.
            return NumberText(static_cast<long double>(value.get<int64_t>()));
        case nlohmann::json::value_t::number_unsigned:
            return NumberText(static_cast<long double>(value.get<uint64_t>()));
        case nlohmann::json::value_t::number_float:
            return NumberText(static_cast<long double>(value.get<double>()));
        case nlohmann::json::value_t::string:
            return value.get<std::string>();
        default:
            return std::nullopt;
    }
}

}  // namespace

std::string FormatAmount(primitives::Amount dovs) {
    const long double coins = static_cast<long double>(dovs) / static_cast<long double>(primitives::kCoin);
    std::array<char, 64> buffer{};
    const int n = std::snprintf(buffer.data(), buffer.size(), "%.8Lf", coins);
    if (n <= 0) return {};
    return std::string(buffer.data(), static_cast<std::size_t>(n) < buffer.size() ? static_cast<std::size_t>(n)
                                                                                   : buffer.size() - 1);
}

std::optional<primitives::Amount> ParseAmount(const nlohmann::json& value) {
    const std::optional<std::string> text = AmountText(value);
    if (!text) return std::nullopt;

    uint64_t whole = 0;
    uint64_t fraction = 0;
    unsigned decimals = 0;
    bool seen_point = false;
    for (const char c : *text) {
        if (c == '.') {
            if (seen_point) return std::nullopt;
            seen_point = true;
        } else if (c >= '0' && c <= '9') {
            const auto digit = static_cast<uint64_t>(c - '0');
            if (!seen_point) {
                whole = whole * 10 + digit;
                // Checked at every digit, so `whole` never grows past 210,000,009.
                if (whole > kMaxWholeCoins) return std::nullopt;
            } else {
                // A ninth decimal is refused, not rounded, even when it is a zero. This also keeps
                // `fraction` at 99,999,999 or less.
                if (decimals == kMaxDecimals) return std::nullopt;
                fraction = fraction * 10 + digit;
                ++decimals;
            }
        } else {
            return std::nullopt;
        }
    }
    uint64_t scale = 1;
    // Pads the fraction to eight decimals: "1.5" gives fraction 5 and decimals 1, so scale is
    // 10,000,000 and the fraction counts as 50,000,000.
    for (unsigned i = decimals; i < kMaxDecimals; ++i) scale *= 10;
    const primitives::Amount amount = whole * primitives::kCoin + fraction * scale;
    // Needed besides the check on `whole`, since the largest whole part plus a fraction can still
    // exceed the limit.
    if (!primitives::MoneyRange(amount)) return std::nullopt;
    return amount;
}

}  // namespace brivane::rpc
