// Candidate collection, the fee estimate, the exhaustive search and the greedy pass.
#include "wallet/coin_selection.h"

#include <algorithm>
#include <unordered_map>

#include "crypto/pq_sizes.h"
#include "crypto/reveal_payload.h"
#include "primitives/serialize.h"

namespace brivane::wallet {
namespace {

using primitives::Amount;
using primitives::kMaxMoney;

// Serialized bytes of one input without witness: outpoint 36, empty descriptor length 1,
// sequence 4; of one output: value 8, script length 1, P2BH script 34.
constexpr uint64_t kInputBaseBytes = 41;
constexpr uint64_t kOutputBaseBytes = 43;
// Version 4 and lock time 4.
constexpr uint64_t kTxFixedBytes = 8;

// The witness of one input: item count, then the reveal payload and the signature, each with
// its CompactSize length (1 + 3 + 1959 + 3 + 3309 = 5,275 bytes).
constexpr uint64_t kInputWitnessBytes =
    1 + 3 + crypto::kRevealPayloadBytes + 3 + crypto::kDilithiumSignatureBytes;
static_assert(kInputWitnessBytes == 5'275);

void SetError(std::string* error, const char* text) {
    if (error != nullptr) *error = text;
}

bool IsBurned(const std::vector<uint32_t>& burned, uint32_t key_index) {
    return std::binary_search(burned.begin(), burned.end(), key_index);
}

// Depth-first walk over include/exclude choices. `included` holds one flag per candidate down
// to `depth`; the best result is replaced only by a strictly smaller excess, so the first path
// visited wins between equals, and an exact match (excess 0) ends the whole walk.
class ExhaustiveSearch {
public:
    ExhaustiveSearch(std::span<const CoinCandidate> sorted, Amount target)
        : sorted_(sorted), target_(target), included_(sorted.size(), false) {}

    std::optional<std::vector<uint64_t>> Run() {
        Visit(0, 0);
        if (!found_) return std::nullopt;
        return best_;
    }

private:
    void Visit(std::size_t depth, Amount sum) {
        if (found_ && best_excess_ == 0) return;
        if (depth == sorted_.size()) {
            Leaf(sum);
            return;
        }
        const Amount value = sorted_[depth].value;
        if (primitives::SumInMoneyRange(sum, value)) {
            included_[depth] = true;
            Visit(depth + 1, sum + value);
            included_[depth] = false;
        }
        Visit(depth + 1, sum);
    }

    void Leaf(Amount sum) {
        if (sum < target_) return;
        const Amount excess = sum - target_;
        if (found_ && excess >= best_excess_) return;
        found_ = true;
        best_excess_ = excess;
        best_.clear();
        for (std::size_t i = 0; i < sorted_.size(); ++i)
            if (included_[i]) best_.push_back(sorted_[i].position);
    }

    std::span<const CoinCandidate> sorted_;
    Amount target_;
    std::vector<bool> included_;
    bool found_ = false;
    Amount best_excess_ = 0;
    std::vector<uint64_t> best_;
};

}  // namespace

bool CoinCandidateLess(const CoinCandidate& a, const CoinCandidate& b) {
    if (a.coinbase != b.coinbase) return !a.coinbase;
    if (a.is_change != b.is_change) return a.is_change;
    if (a.value != b.value) return a.value > b.value;
    return a.position < b.position;
}

std::vector<CoinCandidate> CollectCoinCandidates(const std::vector<WalletUtxo>& utxos,
                                                 const std::vector<uint32_t>& burned_key_indices,
                                                 const CoinbaseSpendable& spendable) {
    std::vector<CoinCandidate> candidates;
    // key index -> position in `candidates` of that key's best output so far.
    std::unordered_map<uint32_t, std::size_t> by_key;
    for (std::size_t i = 0; i < utxos.size(); ++i) {
        const WalletUtxo& utxo = utxos[i];
        if (utxo.spent || utxo.watch_only || utxo.value == 0 || IsBurned(burned_key_indices, utxo.key_index))
            continue;
        const CoinCandidate candidate{i, utxo.value, utxo.is_change, utxo.coinbase};
        const auto [it, inserted] = by_key.try_emplace(utxo.key_index, candidates.size());
        if (inserted) {
            candidates.push_back(candidate);
        } else if (utxo.value > candidates[it->second].value) {
            candidates[it->second] = candidate;  // strictly larger: the earlier one keeps a tie
        }
    }
    if (spendable) {
        std::erase_if(candidates, [&](const CoinCandidate& candidate) {
            const WalletUtxo& utxo = utxos[candidate.position];
            return candidate.coinbase && !spendable(primitives::COutPoint{utxo.txid, utxo.vout});
        });
    }
    std::sort(candidates.begin(), candidates.end(), CoinCandidateLess);
    return candidates;
}

std::optional<FeeAndTarget> EstimateFeeAndTarget(std::size_t inputs, std::size_t recipients, uint64_t fee_rate,
                                                 Amount output_total) {
    const uint64_t n_in = static_cast<uint64_t>(inputs) + 1;
    const uint64_t n_out = static_cast<uint64_t>(recipients) + 1;
    const uint64_t base = kTxFixedBytes + primitives::CompactSizeLength(n_in) + primitives::CompactSizeLength(n_out) +
                          kInputBaseBytes * n_in + kOutputBaseBytes * n_out;
    const uint64_t weight = 4 * base + kInputWitnessBytes * n_in;
    const uint64_t vsize = (weight + 5) / 4;

    if (fee_rate > kMaxMoney || output_total > kMaxMoney) return std::nullopt;
    if (fee_rate != 0 && vsize > kMaxMoney / fee_rate) return std::nullopt;
    const Amount fee = fee_rate * vsize;
    if (!primitives::SumInMoneyRange(fee, output_total)) return std::nullopt;
    return FeeAndTarget{fee, fee + output_total};
}

std::optional<std::vector<uint64_t>> BranchAndBoundSelect(std::span<const CoinCandidate> sorted, Amount target) {
    if (sorted.size() > kMaxExhaustiveCandidates) return std::nullopt;
    return ExhaustiveSearch(sorted, target).Run();
}

std::optional<CoinSelection> SelectCoins(std::span<const CoinCandidate> sorted, std::size_t recipients,
                                         uint64_t fee_rate, Amount output_total, std::string* error) {
    CoinSelection selection;
    // Re-estimates for the selection as it stands.
    const auto estimate = [&]() {
        const std::optional<FeeAndTarget> estimated =
            EstimateFeeAndTarget(selection.positions.size(), recipients, fee_rate, output_total);
        if (!estimated) {
            SetError(error, "fee computation overflow");
            return false;
        }
        selection.fee = estimated->fee;
        selection.target = estimated->target;
        return true;
    };
    if (!estimate()) return std::nullopt;

    if (sorted.empty()) {
        if (selection.target == 0) return selection;  // nothing to pay, nothing to spend
        SetError(error, "insufficient funds");
        return std::nullopt;
    }

    if (sorted.size() <= kMaxExhaustiveCandidates) {
        // The search aims at the payees alone; its pick must then also meet the fee for its size.
        if (std::optional<std::vector<uint64_t>> picked = BranchAndBoundSelect(sorted, output_total)) {
            selection.positions = std::move(*picked);
            if (!estimate()) return std::nullopt;
            Amount sum = 0;
            for (const uint64_t position : selection.positions) {
                const auto it = std::find_if(sorted.begin(), sorted.end(),
                                             [position](const CoinCandidate& c) { return c.position == position; });
                sum += it->value;  // the search kept every partial sum within the money limit
            }
            if (!selection.positions.empty() && sum >= selection.target) {
                selection.sum = sum;
                return selection;
            }
            selection.positions.clear();
            if (!estimate()) return std::nullopt;
        }
    }

    // Greedy pass: take candidates in order until the fee for exactly that many inputs is met.
    Amount sum = 0;
    for (const CoinCandidate& candidate : sorted) {
        selection.positions.push_back(candidate.position);
        if (!primitives::SumInMoneyRange(sum, candidate.value)) {
            SetError(error, "input amount out of range");
            return std::nullopt;
        }
        sum += candidate.value;
        if (sum >= selection.target) {
            selection.sum = sum;
            return selection;
        }
        if (!estimate()) return std::nullopt;
    }
    SetError(error, "insufficient funds");
    return std::nullopt;
}

std::optional<ChangeDecision> DecideChange(const CoinSelection& selection, std::string* error) {
    if (selection.sum > kMaxMoney || selection.target > kMaxMoney || selection.sum < selection.target) {
        SetError(error, "change underflow");
        return std::nullopt;
    }
    const Amount change = selection.sum - selection.target;
    ChangeDecision decision{selection.fee, 0};
    if (change > kChangeThreshold) {
        decision.change = change;
    } else if (!primitives::AddMoney(&decision.fee, change)) {
        SetError(error, "fee out of range");
        return std::nullopt;
    }
    return decision;
}

}  // namespace brivane::wallet
