/*
 * Pins how option text becomes booleans, trimmed strings and numbers, and how a value is taken
 * from the token after its option. The tests call free functions on literal input and share no
 * state. Refusals are compared with the whole exception text, because the option parser lets that
 * text through to its own callers.
 */
#include "daemon/option_values.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace brivane::daemon {
namespace {

// Empty text reads as true, so a caller for which empty means unset has to test for that before it
// calls ParseBool.
TEST(ParseBoolTest, AcceptsTheBooleanWordsInAnyCase) {
    const struct {
        const char* text;
        bool expected;
    } cases[] = {
        {"", true},     {"1", true},      {"true", true},   {"TRUE", true}, {"Yes", true},
        {"on", true},   {"0", false},     {"false", false}, {"No", false},  {"OFF", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseBool(c.text), c.expected) << c.text;
    }
}

TEST(ParseBoolTest, RefusesOtherWordsQuotingThemAsGiven) {
    // The near misses fix the matching rule: the whole text must be a known word ("TrUe1" fails),
    // blanks are not trimmed (" true" fails) and a non-zero number is not true by itself ("2"
    // fails).
    for (const char* text : {"maybe", "TrUe1", " true", "2", "y"}) {
        try {
            ParseBool(text);
            ADD_FAILURE() << "accepted " << text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("invalid boolean value: ") + text);
        }
    }
}

TEST(TrimWhitespaceTest, StripsOnlySpaceTabCarriageReturnAndLineFeed) {
    EXPECT_EQ(TrimWhitespace(" \t value \r\n"), "value");
    EXPECT_EQ(TrimWhitespace("a b"), "a b");
    EXPECT_EQ(TrimWhitespace(" \t\r\n"), "");
    EXPECT_EQ(TrimWhitespace(""), "");
    // Vertical tab and form feed are not among the four.
    EXPECT_EQ(TrimWhitespace("\vvalue\f"), "\vvalue\f");
}

TEST(NextArgValueTest, TakesAnyFollowingTokenAndFailsAtTheEnd) {
    // The position stands on the option and moves to its value: from 0 the call returns token 1
    // and leaves 1. At 2, the last token, nothing follows, so it throws and the position stays at
    // 2.
    const std::vector<std::string> tokens = {"--wallet-pass", "--looks-like-an-option", "--network"};
    std::size_t position = 0;
    EXPECT_EQ(NextArgValue(tokens, position), "--looks-like-an-option");
    EXPECT_EQ(position, 1u);
    position = 2;
    try {
        NextArgValue(tokens, position);
        ADD_FAILURE() << "no value available";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "missing value for argument");
    }
    EXPECT_EQ(position, 2u);
}

TEST(NumericValueTest, ConvertsLikeTheStandardConversions) {
    EXPECT_EQ(ParsePortValue("  8333"), 8333);
    EXPECT_EQ(ParsePortValue("65535"), 65535);
    EXPECT_EQ(ParsePortValue("0"), 0);
    EXPECT_EQ(ParsePortValue("+12abc"), 12);  // trailing text is ignored
    EXPECT_EQ(ParseCount32("4294967295"), 4294967295u);
    EXPECT_EQ(ParseCountUl("300"), 300u);
    EXPECT_EQ(ParseCountUll("18446744073709551615"), 18446744073709551615ull);
    EXPECT_EQ(ParsePositiveCountUl(" +7mb"), 7u);
    // This is 2^64 - 1, so the check needs an unsigned long of 64 bits.
    EXPECT_EQ(ParsePositiveCountUl("18446744073709551615"), 18446744073709551615ull);
    EXPECT_DOUBLE_EQ(ParseDecimal("0.5"), 0.5);
}

TEST(NumericValueTest, FailuresCarryTheConversionName) {
    // Text that is no number and a number too big for the type give the same bare name.
    // "99999999999" already overflows int, hence "stoi", while 65536 converts and only then fails
    // the port range, which has its own message. 4294967296 would fit a 64-bit unsigned long, so
    // ParseCount32 has to check the 32-bit limit itself.
    const struct {
        std::function<void()> convert;
        const char* expected;
    } cases[] = {
        {[] { ParsePortValue("abc"); }, "stoi"},
        {[] { ParsePortValue("99999999999"); }, "stoi"},
        {[] { ParseCount32("x"); }, "stoul"},
        {[] { ParseCount32("4294967296"); }, "stoul"},
        {[] { ParseCountUl(""); }, "stoul"},
        {[] { ParseCountUll("seconds"); }, "stoull"},
        // A negative count would wrap to a huge one, and a limit of 0 would take nothing.
        {[] { ParsePositiveCountUl("-5"); }, "stoul"},
        {[] { ParsePositiveCountUl(" -1"); }, "stoul"},
        {[] { ParsePositiveCountUl("0"); }, "stoul"},
        {[] { ParsePositiveCountUl("-0"); }, "stoul"},
        {[] { ParsePositiveCountUl("none"); }, "stoul"},
        {[] { ParseDecimal("fast"); }, "stod"},
        {[] { ParsePortValue("65536"); }, "port out of range: 65536 (expected 0-65535)"},
        {[] { ParsePortValue("-1"); }, "port out of range: -1 (expected 0-65535)"},
    };
    for (const auto& c : cases) {
        try {
            c.convert();
            // This records a failure without leaving the loop, so the remaining rows still run.
            ADD_FAILURE() << "expected failure " << c.expected;
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), c.expected);
        }
    }
}

}  // namespace
}  // namespace brivane::daemon
