#ifndef BRIVANE_WALLET_COIN_SELECTION_H
#define BRIVANE_WALLET_COIN_SELECTION_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "primitives/amount.h"
#include "primitives/transaction.h"
#include "wallet/wallet_records.h"

// Which of the wallet's outputs pay for a transaction, and what fee that transaction needs.
// Pure functions over the wallet's output list: nothing here changes a wallet.
namespace brivane::wallet {

// Change up to this many dovs is not worth an output: it goes to the fee instead.
inline constexpr primitives::Amount kChangeThreshold = 10'000;
// The exhaustive search runs only up to this many candidates (2^12 = 4,096 subsets at most).
inline constexpr std::size_t kMaxExhaustiveCandidates = 12;

// One spendable wallet output, by its position in the wallet's `utxos`.
struct CoinCandidate {
    uint64_t position = 0;
    primitives::Amount value = 0;
    bool is_change = false;
    bool coinbase = false;
};

// The order inputs are tried in: non-coinbase first, then change first, then larger value,
// then earlier position. A strict weak order (positions are unique).
bool CoinCandidateLess(const CoinCandidate& a, const CoinCandidate& b);

// Whether the wallet's coinbase output at an outpoint may be spent in the next block. The wallet
// keeps no heights for its outputs, so the caller that knows the chain answers.
using CoinbaseSpendable = std::function<bool(const primitives::COutPoint&)>;

// The outputs a spend may use, sorted by CoinCandidateLess. Skips spent, watched, zero-valued
// outputs and those of burned keys; of the rest keeps one per key index, the largest (the
// earlier one between equals), since a key signs at most once. A key whose kept output is a
// coinbase that `spendable` refuses gives no candidate at all: spending a smaller output of
// that key would burn it, and the coinbase with it. Without `spendable` every coinbase counts.
std::vector<CoinCandidate> CollectCoinCandidates(const std::vector<WalletUtxo>& utxos,
                                                 const std::vector<uint32_t>& burned_key_indices,
                                                 const CoinbaseSpendable& spendable = {});

struct FeeAndTarget {
    primitives::Amount fee = 0;
    primitives::Amount target = 0;  // fee + output total
};

// The fee of a transaction spending `inputs` outputs to `recipients` payees at `fee_rate` dovs
// per virtual byte, from the fixed ML-DSA-65 witness sizes. Deliberately one input more than
// `inputs` and always one change output: in the greedy pass the target compared after adding an
// input is then the one for exactly that many inputs. Nothing when a value passes the money limit.
std::optional<FeeAndTarget> EstimateFeeAndTarget(std::size_t inputs, std::size_t recipients, uint64_t fee_rate,
                                                 primitives::Amount output_total);

// The subset of `sorted` (at most kMaxExhaustiveCandidates) whose sum reaches `target` with the
// smallest excess; the first visited wins between equal excesses, and an exact match ends the
// search. The result holds the candidates' positions in candidate order; nothing when no subset
// reaches the target.
std::optional<std::vector<uint64_t>> BranchAndBoundSelect(std::span<const CoinCandidate> sorted,
                                                          primitives::Amount target);

// The chosen inputs and the fee they were judged against.
struct CoinSelection {
    std::vector<uint64_t> positions;  // into the wallet's `utxos`, in input order
    primitives::Amount sum = 0;       // of the selected values
    primitives::Amount fee = 0;
    primitives::Amount target = 0;    // fee + output total; sum >= target
};

// Picks the inputs for `recipients` payees worth `output_total` at `fee_rate`, from candidates
// sorted by CoinCandidateLess: the exhaustive search for up to kMaxExhaustiveCandidates, the
// greedy pass otherwise or when the search's pick misses the fee. Nothing on failure, with
// "fee computation overflow", "insufficient funds" or "input amount out of range" in *error
// (may be null).
std::optional<CoinSelection> SelectCoins(std::span<const CoinCandidate> sorted, std::size_t recipients,
                                         uint64_t fee_rate, primitives::Amount output_total, std::string* error);

// What a selection leaves over once the payees and the fee are paid.
struct ChangeDecision {
    primitives::Amount fee = 0;     // the fee the transaction finally pays
    primitives::Amount change = 0;  // the change output's value; 0 means no change output
};

// Change above kChangeThreshold becomes an output; smaller change is added to the fee. Nothing
// on failure, with "change underflow" or "fee out of range" in *error (may be null).
std::optional<ChangeDecision> DecideChange(const CoinSelection& selection, std::string* error);

}  // namespace brivane::wallet

#endif  // BRIVANE_WALLET_COIN_SELECTION_H
