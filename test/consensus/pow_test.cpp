#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "consensus/pow.h"
#include "test_util/hex.h"

namespace brivane::consensus {
namespace {

std::string TargetHex(const Target& target) { return test::Hex(target); }

// A target with the given bytes at the given positions, zero elsewhere.
Target TargetWith(std::initializer_list<std::pair<std::size_t, uint8_t>> bytes) {
    Target target{};
    for (const auto& [pos, value] : bytes) target[pos] = value;
    return target;
}

TEST(Pow, CompactToTargetKnownAnswers) {
    struct Case {
        uint32_t bits;
        Target target;
    };
    const std::vector<Case> cases = {
        {0x1f0fffff, TargetWith({{1, 0x0f}, {2, 0xff}, {3, 0xff}})},
        {0x207ffffe, TargetWith({{0, 0x7f}, {1, 0xff}, {2, 0xfe}})},
        {0x1d00ffff, TargetWith({{4, 0xff}, {5, 0xff}})},
        // The sign bit is ignored; the mantissa's top byte is zero.
        {0x01800000, Target{}},
        {0x01123456, TargetWith({{31, 0x12}})},
        {0x02123456, TargetWith({{30, 0x12}, {31, 0x34}})},
        {0x03123456, TargetWith({{29, 0x12}, {30, 0x34}, {31, 0x56}})},
        {0x04923456, TargetWith({{28, 0x12}, {29, 0x34}, {30, 0x56}})},
        // Exponent 0 and 35 or more give zero; 33 and 34 drop the bytes before byte 0.
        {0x00123456, Target{}},
        {0x20123456, TargetWith({{0, 0x12}, {1, 0x34}, {2, 0x56}})},
        {0x21123456, TargetWith({{0, 0x34}, {1, 0x56}})},
        {0x22123456, TargetWith({{0, 0x56}})},
        {0x23123456, Target{}},
        {0xff7fffff, Target{}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TargetHex(CompactToTarget(c.bits)), TargetHex(c.target)) << std::hex << c.bits;
    }
}

TEST(Pow, TargetToCompactKnownAnswers) {
    struct Case {
        Target target;
        uint32_t bits;
        bool round_trips;  // decoding the result gives the same target
    };
    const std::vector<Case> cases = {
        {CompactToTarget(0x1f0fffff), 0x1f0fffff, true},
        {CompactToTarget(0x207ffffe), 0x207ffffe, true},
        {TargetWith({{2, 0x80}, {3, 0x12}, {4, 0x34}}), 0x1f008012, false},
        {TargetWith({{31, 0x12}}), 0x01120000, true},
        {TargetWith({{31, 0x92}}), 0x02009200, true},
        {TargetWith({{30, 0x12}, {31, 0x34}}), 0x02123400, true},
        {TargetWith({{0, 0xff}, {1, 0x01}}), 0x2100ff01, true},
        {TargetWith({{0, 0x80}}), 0x21008000, true},
        {Target{}, 0, true},
        // Everything below the three most significant bytes is dropped.
        {TargetWith({{10, 0x01}, {11, 0x02}, {12, 0x03}, {31, 0xff}}), 0x16010203, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(TargetHex(c.target));
        EXPECT_EQ(TargetToCompact(c.target), c.bits);
        if (c.round_trips) {
            EXPECT_EQ(TargetHex(CompactToTarget(c.bits)), TargetHex(c.target));
        }
    }
}

// A target whose significant bytes fit the 23-bit mantissa survives an encode/decode round trip
// at every position, and the encoded mantissa never has the sign bit set. Three significant
// bytes starting at 0x80 or above do not fit: the lowest byte is lost.
TEST(Pow, CompactRoundTripOverPositions) {
    const std::vector<std::vector<uint8_t>> values = {{0x01}, {0x7f}, {0x80}, {0xff},
                                                      {0x12, 0x34}, {0x92, 0x00}, {0xff, 0xff},
                                                      {0x01, 0x00, 0x01}, {0x7f, 0xff, 0xff},
                                                      {0x80, 0x00, 0x00}, {0xff, 0xff, 0x00}};
    for (const auto& value : values) {
        for (std::size_t start = 0; start + value.size() <= 32; ++start) {
            Target target{};
            std::copy(value.begin(), value.end(), target.begin() + static_cast<std::ptrdiff_t>(start));
            const uint32_t bits = TargetToCompact(target);
            EXPECT_EQ(bits & 0x00800000u, 0u);
            EXPECT_EQ(TargetHex(CompactToTarget(bits)), TargetHex(target)) << start;
        }
    }
    const Target lossy = TargetWith({{20, 0xff}, {21, 0xee}, {22, 0xdd}});
    EXPECT_EQ(TargetToCompact(lossy), 0x0d00ffeeu);
    EXPECT_EQ(TargetHex(CompactToTarget(0x0d00ffee)), TargetHex(TargetWith({{20, 0xff}, {21, 0xee}})));
}

// The hash one above `target`, as a big-endian number.
primitives::Hash256 PlusOne(const Target& target) {
    primitives::Hash256 out(target);
    for (std::size_t i = 32; i-- > 0;) {
        if (++out[i] != 0) break;
    }
    return out;
}

TEST(Pow, HashMeetsTargetIsLessOrEqual) {
    // A hash equal to the target meets it, one above does not; in the second target the
    // increment carries into higher bytes.
    for (const uint32_t bits : {0x1f0fffffu, 0x037fffffu, 0x207ffffeu}) {
        const Target t = CompactToTarget(bits);
        EXPECT_TRUE(HashMeetsTarget(primitives::Hash256(t), t)) << std::hex << bits;
        EXPECT_FALSE(HashMeetsTarget(PlusOne(t), t)) << std::hex << bits;
    }
    EXPECT_EQ(PlusOne(CompactToTarget(0x037fffff))[29], 0x80);

    const Target target = CompactToTarget(0x1f0fffff);
    const primitives::Hash256 equal(target);
    primitives::Hash256 below = equal;
    below[3] = 0xfe;
    EXPECT_TRUE(HashMeetsTarget(below, target));

    // The first byte is the most significant: no byte reversal.
    primitives::Hash256 low_end{};
    low_end[31] = 0xff;
    EXPECT_TRUE(HashMeetsTarget(low_end, target));
    primitives::Hash256 high_end{};
    high_end[0] = 0x01;
    EXPECT_FALSE(HashMeetsTarget(high_end, target));

    // Only the zero hash meets the zero target.
    EXPECT_TRUE(HashMeetsTarget(primitives::Hash256{}, Target{}));
    EXPECT_FALSE(HashMeetsTarget(low_end, Target{}));
}

constexpr uint32_t kSpacing = 600;
constexpr uint32_t kInterval = 2016;
constexpr uint32_t kExpected = kSpacing * kInterval;

TEST(Pow, RetargetKnownAnswers) {
    // Half the expected timespan from the mainnet limit halves the target; the product
    // target * timespan needs more than 256 bits.
    EXPECT_EQ(RetargetBits(0x1f0fffff, 1000, 1000 + kExpected / 2, kSpacing, kInterval, 0x1f0fffff),
              0x1f07ffffu);
    // Twice as slow at the limit stays at the limit; twice as slow below it doubles.
    EXPECT_EQ(RetargetBits(0x1f0fffff, 1000, 1000 + 2 * kExpected, kSpacing, kInterval, 0x1f0fffff),
              0x1f0fffffu);
    EXPECT_EQ(RetargetBits(0x1f07ffff, 1000, 1000 + 2 * kExpected, kSpacing, kInterval, 0x1f0fffff),
              0x1f0ffffeu);
    // Exactly on schedule below the limit: unchanged.
    EXPECT_EQ(RetargetBits(0x1d00ffff, 5, 5 + kExpected, kSpacing, kInterval, 0x1f0fffff),
              0x1d00ffffu);
}

TEST(Pow, RetargetClampsAndDegenerateWindows) {
    const uint32_t limit = 0x1f0fffff;
    // Time going backwards or standing still counts as on schedule.
    EXPECT_EQ(RetargetBits(limit, 2000, 1000, kSpacing, kInterval, limit), limit);
    EXPECT_EQ(RetargetBits(limit, 2000, 2000, kSpacing, kInterval, limit), limit);
    EXPECT_EQ(RetargetBits(0x1d00ffff, 2000, 1000, kSpacing, kInterval, limit), 0x1d00ffffu);
    // Below a quarter behaves like a quarter; above four times like four times.
    const uint32_t quarter = RetargetBits(0x1d00ffff, 0, kExpected / 4, kSpacing, kInterval, limit);
    EXPECT_EQ(quarter, 0x1c3fffc0u);
    EXPECT_EQ(RetargetBits(0x1d00ffff, 0, 1, kSpacing, kInterval, limit), quarter);
    EXPECT_EQ(RetargetBits(0x1d00ffff, 0, kExpected / 4 - 1, kSpacing, kInterval, limit), quarter);
    const uint32_t four = RetargetBits(0x1d00ffff, 0, kExpected * 4, kSpacing, kInterval, limit);
    EXPECT_EQ(four, 0x1d03fffcu);
    EXPECT_EQ(RetargetBits(0x1d00ffff, 0, 0xFFFFFFFFu, kSpacing, kInterval, limit), four);
    // Disabled retargeting keeps whatever the previous bits were.
    EXPECT_EQ(RetargetBits(0x12345678, 0, 99, kSpacing, 0, limit), 0x12345678u);
    EXPECT_EQ(RetargetBits(0x12345678, 0, 99, 0, kInterval, limit), 0x12345678u);
    // Never easier than the limit, even from a previous target beyond it.
    EXPECT_EQ(RetargetBits(0x1f3fffff, 0, kExpected, kSpacing, kInterval, limit), limit);
    EXPECT_EQ(RetargetBits(0x1f0ffffe, 0, 4 * kExpected, kSpacing, kInterval, limit), limit);
}

// Answers computed independently with arbitrary-precision integers, following the same rules:
// random windows for the built-in networks' limits and spacing, and unusual spacing/interval
// pairs whose product and timespans exceed 32 bits.
TEST(Pow, RetargetMatchesReferenceTable) {
    struct Case {
        uint32_t previous_bits, first_time, last_time, spacing, interval, limit_bits, expected;
    };
    const std::vector<Case> cases = {
        {0x207ffffe, 1720246633u, 1725085033u, 600u, 2016u, 0x207ffffe, 0x207ffffe},
        {0x1c0fffff, 1778220482u, 1779430083u, 600u, 2016u, 0x1f0fffff, 0x1c0fffff},
        {0x1e0fffff, 1756126116u, 1756428516u, 600u, 2016u, 0x1f0fffff, 0x1e03ffff},
        {0x1f2fffff, 1775893910u, 1776196310u, 600u, 2016u, 0x1f2fffff, 0x1f0bffff},
        {0x1f0fffff, 1777457446u, 1778667046u, 600u, 2016u, 0x1f0fffff, 0x1f0fffff},
        {0x1f03ffff, 1774714297u, 1775016696u, 600u, 2016u, 0x1f1fffff, 0x1f00ffff},
        {0x1c05a3f4, 1775196458u, 1775296458u, 600u, 2016u, 0x1f0fffff, 0x1c0168fd},
        {0x1f07ffff, 1713076910u, 1717915311u, 600u, 2016u, 0x1f1fffff, 0x1f1ffffc},
        {0x1f0fffff, 1783082061u, 1784291660u, 600u, 2016u, 0x1f0fffff, 0x1f0ffffe},
        {0x1d017fff, 1762492024u, 1763701623u, 600u, 2016u, 0x1f2fffff, 0x1d017ffe},
        {0x1b0404cb, 1793817444u, 1793817445u, 600u, 2016u, 0x1f1fffff, 0x1b010132},
        {0x1f0bffff, 1797904489u, 1798206888u, 600u, 2016u, 0x1f2fffff, 0x1f02ffff},
        {0x1f0fffff, 1715846520u, 1717056120u, 600u, 2016u, 0x1f0fffff, 0x1f0fffff},
        {0x1f1fffff, 1765627516u, 1765627437u, 600u, 2016u, 0x207ffffe, 0x1f1fffff},
        {0x1c05a3f4, 1793320964u, 1795740164u, 600u, 2016u, 0x207ffffe, 0x1c0b47e8},
        {0x1f2fffff, 1712562241u, 1713771840u, 600u, 2016u, 0x1f2fffff, 0x1f2ffffc},
        {0x1f0fffff, 1708142912u, 1708445311u, 600u, 2016u, 0x1f0fffff, 0x1f03ffff},
        {0x1d05ffff, 1796184154u, 1801022554u, 600u, 2016u, 0x1f2fffff, 0x1d17fffc},
        {0x1c05a3f4, 1722555071u, 1722555072u, 600u, 2016u, 0x1f2fffff, 0x1c0168fd},
        {0x1f07ffff, 1717359750u, 1718569350u, 600u, 2016u, 0x1f1fffff, 0x1f07ffff},
        {0x1f2fffff, 1710815439u, 1712025038u, 600u, 2016u, 0x1f2fffff, 0x1f2ffffc},
        {0x1f3fffff, 1757783637u, 1758086036u, 600u, 2016u, 0x207ffffe, 0x1f0fffff},
        {0x1e0fffff, 1730970943u, 1730970944u, 600u, 2016u, 0x207ffffe, 0x1e03ffff},
        {0x1f0fffff, 1701619076u, 1705687239u, 600u, 2016u, 0x1f1fffff, 0x1f1fffff},
        {0x1d00ffff, 1000u, 1001u, 1u, 1u, 0x207fffff, 0x1d00ffff},
        {0x1d00ffff, 1000u, 1000u, 1u, 1u, 0x207fffff, 0x1d00ffff},
        {0x1d00ffff, 1000u, 4294967295u, 1u, 1u, 0x207fffff, 0x1d03fffc},
        {0x207fffff, 1000u, 1001u, 1u, 1u, 0x207fffff, 0x207fffff},
        {0x207fffff, 1000u, 1000u, 1u, 1u, 0x207fffff, 0x207fffff},
        {0x207fffff, 1000u, 4294967295u, 1u, 1u, 0x207fffff, 0x207fffff},
        {0x1c0fffff, 1000u, 1001u, 1u, 1u, 0x1f0fffff, 0x1c0fffff},
        {0x1c0fffff, 1000u, 1000u, 1u, 1u, 0x1f0fffff, 0x1c0fffff},
        {0x1c0fffff, 1000u, 4294967295u, 1u, 1u, 0x1f0fffff, 0x1c3ffffc},
        {0x1d00ffff, 1000u, 1001u, 3u, 1u, 0x207fffff, 0x1c555500},
        {0x1d00ffff, 1000u, 4294967295u, 3u, 1u, 0x207fffff, 0x1d03fffc},
        {0x207fffff, 1000u, 1001u, 3u, 1u, 0x207fffff, 0x202aaaaa},
        {0x207fffff, 1000u, 4294967295u, 3u, 1u, 0x207fffff, 0x207fffff},
        {0x1c0fffff, 1000u, 1001u, 3u, 1u, 0x1f0fffff, 0x1c055555},
        {0x1c0fffff, 1000u, 4294967295u, 3u, 1u, 0x1f0fffff, 0x1c3ffffc},
        {0x1d00ffff, 1000u, 1001u, 4294967295u, 4294967295u, 0x207fffff, 0x1c3fffbf},
        {0x1d00ffff, 1000u, 4294967295u, 4294967295u, 4294967295u, 0x207fffff, 0x1c3fffbf},
        {0x207fffff, 1000u, 1001u, 4294967295u, 4294967295u, 0x207fffff, 0x201fffff},
        {0x207fffff, 1000u, 4294967295u, 4294967295u, 4294967295u, 0x207fffff, 0x201fffff},
        {0x1c0fffff, 1000u, 1001u, 4294967295u, 4294967295u, 0x1f0fffff, 0x1c03ffff},
        {0x1c0fffff, 1000u, 4294967295u, 4294967295u, 4294967295u, 0x1f0fffff, 0x1c03ffff},
        {0x1d00ffff, 1000u, 1001u, 2147483648u, 4096u, 0x207fffff, 0x1c3fffc0},
        {0x1d00ffff, 1000u, 4294967295u, 2147483648u, 4096u, 0x207fffff, 0x1c3fffc0},
        {0x207fffff, 1000u, 1001u, 2147483648u, 4096u, 0x207fffff, 0x201fffff},
        {0x207fffff, 1000u, 4294967295u, 2147483648u, 4096u, 0x207fffff, 0x201fffff},
        {0x1c0fffff, 1000u, 1001u, 2147483648u, 4096u, 0x1f0fffff, 0x1c03ffff},
        {0x1c0fffff, 1000u, 4294967295u, 2147483648u, 4096u, 0x1f0fffff, 0x1c03ffff},
        {0x1d00ffff, 1000u, 1001u, 150u, 10u, 0x207fffff, 0x1c3fffc0},
        {0x1d00ffff, 1000u, 1750u, 150u, 10u, 0x207fffff, 0x1c7fff80},
        {0x1d00ffff, 1000u, 4294967295u, 150u, 10u, 0x207fffff, 0x1d03fffc},
        {0x207fffff, 1000u, 1001u, 150u, 10u, 0x207fffff, 0x201fffff},
        {0x207fffff, 1000u, 1750u, 150u, 10u, 0x207fffff, 0x203fffff},
        {0x207fffff, 1000u, 4294967295u, 150u, 10u, 0x207fffff, 0x207fffff},
        {0x1c0fffff, 1000u, 1001u, 150u, 10u, 0x1f0fffff, 0x1c03ffff},
        {0x1c0fffff, 1000u, 1750u, 150u, 10u, 0x1f0fffff, 0x1c07ffff},
        {0x1c0fffff, 1000u, 4294967295u, 150u, 10u, 0x1f0fffff, 0x1c3ffffc},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RetargetBits(c.previous_bits, c.first_time, c.last_time, c.spacing, c.interval,
                               c.limit_bits),
                  c.expected)
            << std::hex << c.previous_bits << " " << std::dec << c.first_time << ".." << c.last_time
            << " spacing " << c.spacing << " interval " << c.interval;
    }
}

}  // namespace
}  // namespace brivane::consensus
