#ifndef BRIVANE_RPC_AMOUNT_H
#define BRIVANE_RPC_AMOUNT_H

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "primitives/amount.h"

namespace brivane::rpc {

// Coins with exactly eight decimals ("1.50000000"); exact for every amount up to the money limit.
std::string FormatAmount(primitives::Amount dovs);

// The dovs that a JSON number or string of coins denotes: digits with at most one point and at
// most eight decimals, at most the money limit. A number is first printed with 16 significant
// digits, so a real whose text needs an exponent (1e-05) is refused. Every other value (another
// type, a sign, a space, an exponent, too many decimals, too large) gives nothing; never throws.
std::optional<primitives::Amount> ParseAmount(const nlohmann::json& value);

}  // namespace brivane::rpc

#endif  // BRIVANE_RPC_AMOUNT_H
