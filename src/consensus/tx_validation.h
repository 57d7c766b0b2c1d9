#ifndef BRIVANE_CONSENSUS_TX_VALIDATION_H
#define BRIVANE_CONSENSUS_TX_VALIDATION_H

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "consensus/coins.h"
#include "primitives/hash256.h"
#include "primitives/transaction.h"

namespace brivane::consensus {

inline constexpr uint32_t kCoinbaseMaturity = 100;

// Whether a coinbase output created at `coin_height` may be spent by a transaction in a block at
// `spend_height`: the maturity rule, in one place for the validator and for those (the wallet's
// coin selection) that must not offer a spend the validator would refuse.
constexpr bool CoinbaseSpendableAt(uint32_t coin_height, uint64_t spend_height) {
    return spend_height >= uint64_t{coin_height} + kCoinbaseMaturity;
}
// lock_time values from this one on are Unix times; below it, heights.
inline constexpr uint32_t kLockTimeThreshold = 500'000'000;

// Whether the non-coinbase transaction `tx` may be included in a block at `height`, given the
// unspent coins and the keys already revealed. Checks value ranges, duplicate inputs,
// absolute and relative lock times, coinbase maturity and, for every input, the P2BH spend
// (reveal, commitment, ML-DSA-65 signature), and that no public key is revealed twice.
// Input and output totals are not compared: callers compute the fee themselves.
//
//  - `lock_time_reference`: the time time-based lock times are judged against (callers pass
//    the median time of the 11 blocks before the containing block).
//  - `revealed_out` (nullable): cleared on entry; receives, in input order, the SHA3-256 of
//    every public key the transaction reveals. On failure it may hold the hashes gathered
//    before the failing input.
//  - `reason` (nullable): the text of the first failed rule; untouched on success.
//
// Reads the sets only; the caller keeps them unchanged for the duration of the call.
bool ValidateTransaction(const primitives::CTransaction& tx, const UTXOSet& coins,
                         const RevealedPubkeySet& revealed, uint32_t height,
                         uint64_t lock_time_reference, std::vector<primitives::Hash256>* revealed_out,
                         std::string* reason);

// The last rule of one input, the P2BH witness check (commitment, stack shape and the ML-DSA-65
// signature over the input's signature hash), held as data so that it can run later and on
// another thread. It is the costly part of validation; everything it needs is in the check, so
// running it touches neither set.
struct InputWitnessCheck {
    // The input's witness stack, inside the transaction, which must outlive the check.
    const std::vector<std::vector<uint8_t>>* witness = nullptr;
    // A copy: the coin may be spent from the set before the check runs.
    std::vector<uint8_t> spent_script;
    primitives::Hash256 sighash;

    // The same call ValidateTransaction makes in place; `reason` as there.
    [[nodiscard]] bool Run(std::string* reason) const;
};

// The key hash an input reveals: SHA3-256 of the public key in the reveal payload `reveal`
// (witness item 0), or nothing when the payload does not parse. What the revealed-key set
// holds; a pure function, so it may be computed ahead and on any thread.
std::optional<primitives::Hash256> RevealedKeyHash(std::span<const uint8_t> reveal);

// ValidateTransaction with each input's witness check handed to `defer`, in input order,
// instead of being run where it stands. Every other rule runs as there, in the same order,
// and the inputs after a deferred check are examined as if it had passed. So when the
// deferred checks all pass, result and reason are exactly ValidateTransaction's; otherwise
// ValidateTransaction's reason is that of the first failing deferred check, unless this call
// failed at a rule that comes before that check.
//
// `key_hashes`: one entry per input, RevealedKeyHash of its witness item 0 computed ahead
// (any value for an input without witness items), or empty to compute them here.
bool ValidateTransactionDeferringWitnesses(const primitives::CTransaction& tx, const UTXOSet& coins,
                                           const RevealedPubkeySet& revealed, uint32_t height,
                                           uint64_t lock_time_reference,
                                           std::vector<primitives::Hash256>* revealed_out, std::string* reason,
                                           const std::function<void(InputWitnessCheck&&)>& defer,
                                           std::span<const std::optional<primitives::Hash256>> key_hashes);

}  // namespace brivane::consensus

#endif  // BRIVANE_CONSENSUS_TX_VALIDATION_H
