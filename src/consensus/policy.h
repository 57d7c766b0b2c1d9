#ifndef BRIVANE_CONSENSUS_POLICY_H
#define BRIVANE_CONSENSUS_POLICY_H

#include <cstddef>
#include <string>
#include <vector>

#include "primitives/transaction.h"

// Relay policy for loose transactions, applied before they enter the mempool. These are not
// consensus rules: a block may contain transactions that fail them.
namespace brivane::consensus {

// Longest output script relayed.
inline constexpr std::size_t kMaxStandardScriptSize = 10'000;

// Shape checks only (coinbase, empty lists, unlocking descriptors, output script forms);
// sizes, fees, witnesses and values belong to transaction validation and the mempool.
bool IsStandardTransaction(const primitives::CTransaction& tx, std::string* reason);

// Every transaction standard, and no outpoint spent twice across the whole list.
bool CheckPackageStandard(const std::vector<primitives::CTransaction>& package, std::string* reason);

// True when some input's sequence is not 0xFFFFFFFF: the mempool may replace the transaction.
bool SignalsRBF(const primitives::CTransaction& tx);

}  // namespace brivane::consensus

#endif  // BRIVANE_CONSENSUS_POLICY_H
