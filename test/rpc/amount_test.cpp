/*
 * Pins how coin amounts turn into whole dovs and back, at 100,000,000 dovs to the coin. One table
 * drives ParseAmount over strings, numbers and other JSON types, and a second fixes the exact text
 * FormatAmount gives. The last test feeds that text back into ParseAmount, so the two must agree
 * on format and upper limit.
 */
#include "rpc/amount.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace brivane::rpc {
namespace {

using nlohmann::json;

// An empty dovs means a refusal, which differs from zero: "" and "." are accepted as 0.
struct ParseCase {
    json value;
    std::optional<uint64_t> dovs;
};

// The same amount can pass as a string and fail as a number: "0.00001" gives 1,000 dovs, but the
// double prints with an exponent. Rounding to 16 digits turns 0.1 + 0.2, stored as
// 0.30000000000000004, into 0.3, hence 30,000,000.
TEST(ParseAmount, TableOfNumbersStringsAndRefusals) {
    const ParseCase cases[] = {
        // Strings of coins, up to eight decimals and the money limit.
        {"0.00001", 1'000},
        {"21000000", 2'100'000'000'000'000},
        {"1.12345678", 112'345'678},
        {"", 0},
        {".", 0},
        {"0", 0},
        {".5", 50'000'000},
        {"5.", 500'000'000},
        {"5", 500'000'000},
        {"00000000021000000.00000000", 2'100'000'000'000'000},
        {"21000000.00000001", std::nullopt},
        {"21000001", std::nullopt},
        {"99999999999", std::nullopt},
        {"1.123456789", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1e3", std::nullopt},
        {"1,5", std::nullopt},
        {"1.2.3", std::nullopt},
        // Numbers go through their 16-significant-digit text.
        {json(5), 500'000'000},
        {json(uint64_t{21'000'000}), 2'100'000'000'000'000},
        {json(1.5), 150'000'000},
        {json(0.1), 10'000'000},
        {json(0.1 + 0.2), 30'000'000},
        {json(0.00001), std::nullopt},  // "1e-05"
        {json(-3), std::nullopt},
        {json(int64_t{-1}), std::nullopt},
        {json(1e20), std::nullopt},
        {json(UINT64_MAX), std::nullopt},
        // Other types.
        {json(true), std::nullopt},
        {json(nullptr), std::nullopt},
        {json::array({1}), std::nullopt},
        {json::object({{"a", 1}}), std::nullopt},
        {json::binary({1, 2}), std::nullopt},
    };
    for (const ParseCase& c : cases) {
        EXPECT_EQ(ParseAmount(c.value), c.dovs) << c.value.dump();
    }
}

// Trailing zeros stay, so 150,000,000 gives "1.50000000", not "1.5".
TEST(FormatAmount, EightDecimalsExactUpToTheMoneyLimit) {
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "0.00000000"},
        {1, "0.00000001"},
        {99'999'999, "0.99999999"},
        {150'000'000, "1.50000000"},
        {5'000'000'000, "50.00000000"},
        {2'099'999'999'999'999, "20999999.99999999"},
        {2'100'000'000'000'000, "21000000.00000000"},
    };
    for (const auto& [dovs, text] : cases) EXPECT_EQ(FormatAmount(dovs), text) << dovs;
}

// The text reaches ParseAmount as a JSON string, so even 1 dov avoids the exponent form that
// numbers are refused for.
TEST(FormatAmount, EveryFormattedAmountParsesBack) {
    for (uint64_t dovs : {uint64_t{0}, uint64_t{1}, uint64_t{12'345'678'901}, primitives::kMaxMoney - 1,
                          primitives::kMaxMoney}) {
        EXPECT_EQ(ParseAmount(FormatAmount(dovs)), dovs);
    }
}

}  // namespace
}  // namespace brivane::rpc
