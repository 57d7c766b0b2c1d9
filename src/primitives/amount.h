#ifndef BRIVANE_PRIMITIVES_AMOUNT_H
#define BRIVANE_PRIMITIVES_AMOUNT_H

#include <cstdint>

namespace brivane::primitives {

// A count of dovs, the base unit. Unsigned: there are no negative amounts.
using Amount = uint64_t;

inline constexpr Amount kCoin = 100'000'000;
// Upper bound of every single amount and every running sum (21,000,000 coins), inclusive.
inline constexpr Amount kMaxMoney = 2'100'000'000'000'000;

[[nodiscard]] constexpr bool MoneyRange(Amount value) { return value <= kMaxMoney; }

// True when `a + b` stays within the money range. Compared as `kMaxMoney - a >= b` so that
// the sum is never formed before it is known not to overflow.
[[nodiscard]] constexpr bool SumInMoneyRange(Amount a, Amount b) {
    return MoneyRange(a) && b <= kMaxMoney - a;
}

// Adds `b` to `*sum` when the result stays within the money range; otherwise leaves `*sum`
// unchanged and returns false.
[[nodiscard]] constexpr bool AddMoney(Amount* sum, Amount b) {
    if (!SumInMoneyRange(*sum, b)) return false;
    *sum += b;
    return true;
}

}  // namespace brivane::primitives

#endif  // BRIVANE_PRIMITIVES_AMOUNT_H
