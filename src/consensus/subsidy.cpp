/*
 * Halves the initial subsidy by one right shift per completed interval, rounding down.
 */
#include "consensus/subsidy.h"

namespace brivane::consensus {

primitives::Amount BlockSubsidy(uint32_t height) {
    if (height > kLastSubsidyHeight) return 0;
    return kInitialSubsidy >> (height / kHalvingInterval);
}

}  // namespace brivane::consensus
