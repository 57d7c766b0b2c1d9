#ifndef BRIVANE_CONSENSUS_SUBSIDY_H
#define BRIVANE_CONSENSUS_SUBSIDY_H

#include <cstdint>

#include "primitives/amount.h"

namespace brivane::consensus {

inline constexpr primitives::Amount kInitialSubsidy = 5'000'000'000;
inline constexpr uint32_t kHalvingInterval = 210'000;
// Last height that can pay a subsidy. Beyond it the shift below would reach 64 bits; the
// shift alone already gives 0 from height 6,930,000 on.
inline constexpr uint32_t kLastSubsidyHeight = 13'439'999;

// New coins a coinbase at `height` may create: 50 coins halved every 210,000 blocks.
primitives::Amount BlockSubsidy(uint32_t height);

}  // namespace brivane::consensus

#endif  // BRIVANE_CONSENSUS_SUBSIDY_H
