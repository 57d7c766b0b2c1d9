/*
 * Tests the 256-bit unsigned integer: byte order, wrapping addition and subtraction, ordering,
 * shifts, bit queries and division. Values are built from limbs, least significant first, where
 * carries between 64-bit words matter, and from big-endian hex where whole numbers are compared.
 * FromHex and ToHex carry the division table in and out, so the byte-order test underpins those
 * results.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "consensus/uint256.h"
#include "test_util/hex.h"

namespace brivane::consensus {
namespace {

// Expects 64 digits. Bytes are copied from the front, so a shorter string would land in the most
// significant bytes ("01" would become 2^248), and a longer one would run past the 32-byte array
// because std::copy does not check the destination.
UInt256 FromHex(const std::string& hex) {
    const std::vector<uint8_t> bytes = test::Unhex(hex);
    std::array<uint8_t, 32> fixed{};
    std::copy(bytes.begin(), bytes.end(), fixed.begin());
    return UInt256::FromBigEndian(fixed);
}

std::string ToHex(const UInt256& v) {
    const auto bytes = v.ToBigEndian();
    return test::Hex(bytes);
}

TEST(UInt256, BigEndianBytesMapToLimbsLeastSignificantFirst) {
    // The four literals join into one 64-digit string. Each group of 16 digits is one limb, and
    // the last group becomes limb 0.
    const UInt256 v = FromHex("0102030405060708" "1112131415161718" "2122232425262728" "3132333435363738");
    EXPECT_EQ(v.limbs()[0], 0x3132333435363738u);
    EXPECT_EQ(v.limbs()[1], 0x2122232425262728u);
    EXPECT_EQ(v.limbs()[2], 0x1112131415161718u);
    EXPECT_EQ(v.limbs()[3], 0x0102030405060708u);
    EXPECT_EQ(ToHex(v), "0102030405060708111213141516171821222324252627283132333435363738");
    // A small value sits at the end of the array: byte 31 is the least significant.
    EXPECT_EQ(UInt256(0x1234).ToBigEndian()[31], 0x34);
    EXPECT_EQ(UInt256(0x1234).ToBigEndian()[30], 0x12);
}

TEST(UInt256, AdditionCarriesAcrossLimbsAndWraps) {
    const UInt256 low_full = UInt256::FromLimbs({~0ULL, 0, 0, 0});
    EXPECT_EQ(low_full + UInt256(1), UInt256::FromLimbs({0, 1, 0, 0}));
    // The carry has to ripple through three full limbs, not just into the neighbour.
    const UInt256 three_full = UInt256::FromLimbs({~0ULL, ~0ULL, ~0ULL, 0});
    EXPECT_EQ(three_full + UInt256(1), UInt256::FromLimbs({0, 0, 0, 1}));
    // A carry coming into an all-ones limb that itself received an addend.
    EXPECT_EQ(UInt256::FromLimbs({~0ULL, ~0ULL, 0, 0}) + UInt256::FromLimbs({1, 0, 0, 0}),
              UInt256::FromLimbs({0, 0, 1, 0}));
    // Limb 0 gives 2^65 - 2, so 2^64 - 2 stays and 1 is carried. Limb 1 gives 5 + (2^64 - 1) + 1,
    // so 5 stays and 1 is carried again. Comparing the sum with one addend after adding the carry
    // would miss this, since 5 is not below 5.
    EXPECT_EQ(UInt256::FromLimbs({~0ULL, 5, 0, 0}) + UInt256::FromLimbs({~0ULL, ~0ULL, 0, 0}),
              UInt256::FromLimbs({~0ULL - 1, 5, 1, 0}));
    // Modulo 2^256.
    EXPECT_EQ(UInt256::Max() + UInt256(1), UInt256());
    // 2 * (2^256 - 1) = 2^257 - 2, which modulo 2^256 is 2^256 - 2.
    EXPECT_EQ(UInt256::Max() + UInt256::Max(), UInt256::Max() - UInt256(1));
}

TEST(UInt256, SubtractionBorrowsAndWraps) {
    // The borrow passes through three zero limbs and turns each into all ones before limb 3 can
    // pay for it.
    EXPECT_EQ(UInt256::FromLimbs({0, 0, 0, 1}) - UInt256(1),
              UInt256::FromLimbs({~0ULL, ~0ULL, ~0ULL, 0}));
    EXPECT_EQ(UInt256() - UInt256(1), UInt256::Max());
    EXPECT_EQ(UInt256::FromLimbs({0, 7, 0, 0}) - UInt256::FromLimbs({1, 0, 0, 0}),
              UInt256::FromLimbs({~0ULL, 6, 0, 0}));
}

TEST(UInt256, OrderIsNumericFromTheTopLimb) {
    // Comparing from limb 0 upwards would give the opposite answer here.
    EXPECT_LT(UInt256::FromLimbs({~0ULL, ~0ULL, ~0ULL, 0}), UInt256::FromLimbs({0, 0, 0, 1}));
    EXPECT_LT(UInt256(1), UInt256(2));
    EXPECT_GT(UInt256::FromLimbs({0, 1, 0, 0}), UInt256(~0ULL));
    EXPECT_EQ(UInt256(5) <=> UInt256(5), std::strong_ordering::equal);
}

TEST(UInt256, ShiftsAndBits) {
    EXPECT_EQ(UInt256(1) << 255, UInt256::FromLimbs({0, 0, 0, 1ULL << 63}));
    // Shifting by the full width or more must give zero. A native C++ shift by at least the
    // operand's width is undefined, so such counts need their own handling.
    EXPECT_EQ(UInt256(1) << 256, UInt256());
    // Bit 63 crosses into limb 1 while bit 0 moves to bit 1, giving limbs 1 and 2 respectively.
    EXPECT_EQ(UInt256(0x8000000000000001ULL) << 1, UInt256::FromLimbs({2, 1, 0, 0}));
    // 2^192 >> 129 = 2^63, the top bit of limb 0: a move of two whole limbs plus one bit.
    EXPECT_EQ(UInt256::FromLimbs({0, 0, 0, 1}) >> 129, UInt256::FromLimbs({1ULL << 63, 0, 0, 0}));
    EXPECT_EQ(UInt256::FromLimbs({0, 0, 0, 1}) >> 65, UInt256::FromLimbs({0, 1ULL << 63, 0, 0}));
    EXPECT_EQ(UInt256::Max() >> 300, UInt256());
    // The left shift drops the top limb for good, so shifting back restores only the lower three.
    EXPECT_EQ((UInt256::Max() << 64) >> 64, UInt256::FromLimbs({~0ULL, ~0ULL, ~0ULL, 0}));
    EXPECT_EQ(UInt256().BitLength(), 0u);
    EXPECT_EQ(UInt256(1).BitLength(), 1u);
    // The length is the index of the highest set bit plus one, and zero has length 0.
    EXPECT_EQ((UInt256(1) << 200).BitLength(), 201u);
    EXPECT_EQ(UInt256::Max().BitLength(), 256u);
    EXPECT_TRUE((UInt256(1) << 77).Bit(77));
    EXPECT_FALSE((UInt256(1) << 77).Bit(76));
    // An index past the top bit reads as false, even when all 256 bits are set.
    EXPECT_FALSE(UInt256::Max().Bit(256));
}

// Quotients and remainders computed independently with arbitrary-precision integers.
TEST(UInt256, DivisionKnownAnswers) {
    struct Case {
        const char* a;
        const char* b;
        const char* quotient;
        const char* remainder;
    };
    // Besides ordinary operands, the rows cover a divisor of 1, a dividend smaller than the
    // divisor, equal operands, and divisors with the top bit set, where doubling a remainder can
    // exceed 256 bits. The row dividing by 2^64 + 1 is exact, as 2^256 - 1 = (2^64 + 1)(2^64 -
    // 1)(2^128 + 1), which explains the alternating limbs of its quotient.
    const std::vector<Case> cases = {
        {"50179a53795b929e9a9a80fdea7b5bf55eb561a4216363698b529b4a97b75092", "0000000000000000000000000000000000000000000000004d84491e10c67fd9", "00000000000000010881674011e4b8530970c38d1606df0ff93bb3fe4ae79661", "000000000000000000000000000000000000000000000000060630b1d6c8b959"},
        {"fee29476311624273bfd1d338d0038ec42650644781f9c58d6645fa9e8a8529f", "0000000000000000000000000000000000000000000000000000000000000001", "fee29476311624273bfd1d338d0038ec42650644781f9c58d6645fa9e8a8529f", "0000000000000000000000000000000000000000000000000000000000000000"},
        {"0000000000000000000000000000000000000000000000008cb4a0d7d6225675", "000000000000000000000000000000000000000000000000a399f82a65aa9c83", "0000000000000000000000000000000000000000000000000000000000000000", "0000000000000000000000000000000000000000000000008cb4a0d7d6225675"},
        {"5ee1574c63d2e49085ef3430ed038db4de38378426d0b944a2863a7f3b5f3d86", "0af438d297524d6af51e8722c21b609228ce6f2410645d51c6f8da3eabe19f59", "0000000000000000000000000000000000000000000000000000000000000008", "073f90b7a9407938dcfafb1adc28892397c4be63a3adceb66abf6889dc5242be"},
        {"503602d0c76abf436fa84dcaac0ae4e2f729b4c8420b0ebe378c74dc7eb0adf4", "00000000000000000000000000000000000000000000000181daad106bd0638b", "000000000000000035378ea5ccc368d697c215c6b935fb91456b0a0b9e45be06", "0000000000000000000000000000000000000000000000004011d4e1af762eb2"},
        {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", "0000000000000000000000000000000000000000000000000000000000000001", "0000000000000000000000000000000000000000000000000000000000000000"},
        {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", "8000000000000000000000000000000000000000000000000000000000000000", "0000000000000000000000000000000000000000000000000000000000000001", "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
        {"8000000000000000000000000000000000000000000000000000000000003039", "8000000000000000000000000000000000000000000000000000000000000001", "0000000000000000000000000000000000000000000000000000000000000001", "0000000000000000000000000000000000000000000000000000000000003038"},
        {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", "c000000000000000000000000000000000000000000000000000000000000001", "0000000000000000000000000000000000000000000000000000000000000001", "3ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffe"},
        {"fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffe", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", "0000000000000000000000000000000000000000000000000000000000000000", "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffe"},
        {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", "0000000000000000000000000000000000000000000000010000000000000001", "0000000000000000ffffffffffffffff0000000000000000ffffffffffffffff", "0000000000000000000000000000000000000000000000000000000000000000"},
        {"0000000000000000000000000000000000000000000000000000000000000005", "0000000000000000000000000000000000000000000000000000000000000007", "0000000000000000000000000000000000000000000000000000000000000000", "0000000000000000000000000000000000000000000000000000000000000005"},
    };
    for (const Case& c : cases) {
        // Names the operands in failure output, since the assertions below are shared by all rows.
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        const UInt256 a = FromHex(c.a);
        const UInt256 b = FromHex(c.b);
        EXPECT_EQ(ToHex(a / b), c.quotient);
        EXPECT_EQ(ToHex(a % b), c.remainder);
        // DivMod gives both at once.
        UInt256 q;
        UInt256 r;
        DivMod(a, b, &q, &r);
        EXPECT_EQ(q, a / b);
        EXPECT_EQ(r, a % b);
    }
}

TEST(UInt256, DivisionByZeroThrows) {
    // The cast discards the result, so the expression is evaluated only for its exception. Zero
    // divided by zero throws as well.
    EXPECT_THROW(static_cast<void>(UInt256(5) / UInt256()), std::domain_error);
    EXPECT_THROW(static_cast<void>(UInt256() % UInt256()), std::domain_error);
}

// The block work formula floor((2^256 - 1) / (target + 1)) for a few targets.
TEST(UInt256, WorkOfTargets) {
    // This is 0xfffff * 2^224, so the quotient is about 2^32 / 0xfffff = 4096.004, rounded down to
    // 0x1000.
    const UInt256 limit_mainnet = FromHex("000fffff00000000000000000000000000000000000000000000000000000000");
    EXPECT_EQ(UInt256::Max() / (limit_mainnet + UInt256(1)), UInt256(0x1000));
    // 0x7ffffe * 2^232 lies just under 2^255, so the divisor fits twice with a little left over.
    const UInt256 limit_regtest = FromHex("7ffffe0000000000000000000000000000000000000000000000000000000000");
    EXPECT_EQ(UInt256::Max() / (limit_regtest + UInt256(1)), UInt256(2));
    const UInt256 classic = FromHex("00000000ffff0000000000000000000000000000000000000000000000000000");
    // 2^48 / (2^16 - 1) = 2^32 + 2^16 + 1 plus a small fraction, which is 0x100010001 after
    // rounding down. The result needs more than 32 bits.
    EXPECT_EQ(UInt256::Max() / (classic + UInt256(1)), UInt256(0x100010001ULL));
    // For target 1 the divisor is 2, so division must agree with a one-bit right shift. At the
    // other end, a target of Max would wrap to zero when 1 is added and so end in the
    // division-by-zero exception.
    EXPECT_EQ(UInt256::Max() / (UInt256(1) + UInt256(1)), UInt256::Max() >> 1);
}

}  // namespace
}  // namespace brivane::consensus
