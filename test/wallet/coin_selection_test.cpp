#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "primitives/amount.h"
#include "wallet/coin_selection.h"
#include "wallet/wallet_records.h"

namespace brivane::wallet {
namespace {

using primitives::Amount;
using primitives::kMaxMoney;

WalletUtxo KeyedOutput(uint32_t key_index, Amount value) {
    WalletUtxo utxo;
    utxo.key_index = key_index;
    utxo.value = value;
    return utxo;
}

// Candidates at positions 0, 1, 2, ... in the given order, plain (no change, no coinbase).
std::vector<CoinCandidate> Plain(const std::vector<Amount>& values) {
    std::vector<CoinCandidate> out;
    for (std::size_t i = 0; i < values.size(); ++i) out.push_back(CoinCandidate{i, values[i], false, false});
    return out;
}

std::vector<uint64_t> Positions(const std::vector<CoinCandidate>& candidates) {
    std::vector<uint64_t> out;
    for (const CoinCandidate& c : candidates) out.push_back(c.position);
    return out;
}

TEST(CoinCandidateTest, OrderIsNonCoinbaseThenChangeThenValueThenPosition) {
    std::vector<WalletUtxo> utxos{KeyedOutput(1, 50), KeyedOutput(2, 30), KeyedOutput(3, 100), KeyedOutput(4, 70), KeyedOutput(5, 70)};
    utxos[1].is_change = true;
    utxos[2].coinbase = true;
    // change 30, then the plain ones by value (70 at position 3 before the equal one at 4), then coinbase.
    EXPECT_EQ(Positions(CollectCoinCandidates(utxos, {})), (std::vector<uint64_t>{1, 3, 4, 0, 2}));

    // A coinbase change output still comes after every non-coinbase one.
    const CoinCandidate coinbase_change{0, 500, true, true};
    const CoinCandidate plain{1, 1, false, false};
    EXPECT_TRUE(CoinCandidateLess(plain, coinbase_change));
    EXPECT_FALSE(CoinCandidateLess(coinbase_change, plain));
    EXPECT_FALSE(CoinCandidateLess(plain, plain));
}

TEST(CoinCandidateTest, OneCandidatePerKeyAndUnspendableOutputsSkipped) {
    std::vector<WalletUtxo> utxos{
        KeyedOutput(7, 5),   // 0: same key as 1, smaller
        KeyedOutput(7, 9),   // 1: the key's candidate
        KeyedOutput(8, 4),   // 2: burned key
        KeyedOutput(9, 6),   // 3: spent
        KeyedOutput(10, 6),  // 4: watched
        KeyedOutput(11, 0),  // 5: zero value
        KeyedOutput(12, 3),  // 6: ties with 7 on the same key: the earlier stays
        KeyedOutput(12, 3),  // 7
        KeyedOutput(13, 2),  // 8: a spent output does not hide the key's other one
        KeyedOutput(13, 1),  // 9
    };
    utxos[3].spent = true;
    utxos[4].watch_only = true;
    utxos[8].spent = true;
    EXPECT_EQ(Positions(CollectCoinCandidates(utxos, {2, 8, 40})), (std::vector<uint64_t>{1, 6, 9}));
}

// Only coinbases the chain lets the next block spend are offered; a key whose best output is a
// coinbase that may not be spent yet offers nothing, since spending its smaller output would
// burn the key and the coinbase with it.
TEST(CoinCandidateTest, CoinbasesTheNextBlockCannotSpendAreNotOffered) {
    std::vector<WalletUtxo> utxos{
        KeyedOutput(1, 50),  // 0: mature coinbase
        KeyedOutput(2, 50),  // 1: immature coinbase
        KeyedOutput(3, 10),  // 2: plain, whatever the predicate says
        KeyedOutput(4, 9),   // 3: plain, on the same key as an immature coinbase
        KeyedOutput(4, 50),  // 4: immature coinbase, the key's best output
        KeyedOutput(5, 60),  // 5: immature coinbase beside a plain output of its key
        KeyedOutput(5, 80),  // 6: plain and larger: the key's candidate
    };
    for (const std::size_t i : std::vector<std::size_t>{0, 1, 4, 5}) utxos[i].coinbase = true;
    for (std::size_t i = 0; i < utxos.size(); ++i) utxos[i].vout = static_cast<uint32_t>(i);
    std::vector<uint32_t> asked;
    const CoinbaseSpendable spendable = [&asked](const primitives::COutPoint& outpoint) {
        asked.push_back(outpoint.index);
        return outpoint.index == 0;
    };
    EXPECT_EQ(Positions(CollectCoinCandidates(utxos, {}, spendable)), (std::vector<uint64_t>{6, 2, 0}));
    EXPECT_EQ((std::set<uint32_t>(asked.begin(), asked.end())), (std::set<uint32_t>{0, 1, 4}))
        << "only the coinbases that would be spent are asked about";
    // Without a chain to ask, every coinbase counts.
    EXPECT_EQ(Positions(CollectCoinCandidates(utxos, {})), (std::vector<uint64_t>{6, 2, 0, 1, 4}));

    // Nothing but immature coinbases: insufficient funds, not a spend the pool refuses.
    const std::vector<CoinCandidate> none = CollectCoinCandidates({utxos[1], utxos[4]}, {}, spendable);
    EXPECT_TRUE(none.empty());
    std::string error;
    EXPECT_FALSE(SelectCoins(none, 1, 1, 10, &error));
    EXPECT_EQ(error, "insufficient funds");
}

TEST(FeeEstimateTest, SizesFollowTheFixedWitnessLayout) {
    struct Row {
        std::size_t inputs, recipients;
        uint64_t rate;
        Amount output_total, fee;
    };
    const Row rows[] = {
        {0, 1, 1, 0, 1'457},        // base 137, weight 5,823
        {2, 1, 1, 100'000, 4'176},  // base 219, weight 16,701
        {2, 1, 3, 5, 12'528},
        {0, 0, 0, 0, 0},
        {251, 1, 1, 0, 342'754},  // 252 inputs estimated: one-byte count
        {252, 1, 1, 0, 344'116},  // 253 inputs estimated: three-byte count
    };
    for (const Row& row : rows) {
        const std::optional<FeeAndTarget> got =
            EstimateFeeAndTarget(row.inputs, row.recipients, row.rate, row.output_total);
        ASSERT_TRUE(got.has_value()) << row.inputs;
        EXPECT_EQ(got->fee, row.fee) << row.inputs;
        EXPECT_EQ(got->target, row.fee + row.output_total) << row.inputs;
    }
}

TEST(FeeEstimateTest, OverflowIsRefused) {
    EXPECT_FALSE(EstimateFeeAndTarget(0, 1, kMaxMoney + 1, 0));
    EXPECT_FALSE(EstimateFeeAndTarget(0, 1, kMaxMoney / 1'000, 0));  // rate x vsize
    EXPECT_FALSE(EstimateFeeAndTarget(0, 1, 0, kMaxMoney + 1));
    EXPECT_FALSE(EstimateFeeAndTarget(0, 1, 1, kMaxMoney - 1'456));  // fee + total
    EXPECT_TRUE(EstimateFeeAndTarget(0, 1, 1, kMaxMoney - 1'457));
}

TEST(ExhaustiveSearchTest, SmallestExcessFirstVisitedExactMatchStops) {
    struct Row {
        std::vector<Amount> values;
        Amount target;
        std::optional<std::vector<uint64_t>> expected;
    };
    const Row rows[] = {
        {{70'000, 60'000}, 100'000, std::vector<uint64_t>{0, 1}},
        {{50, 40, 30, 20}, 60, std::vector<uint64_t>{1, 3}},  // 40+20 exact, found after 50+20 (excess 10)
        {{9, 5, 4}, 9, std::vector<uint64_t>{0}},             // exact at the first candidate ends the search
        {{8, 6, 3}, 9, std::vector<uint64_t>{1, 2}},          // 6+3 exact beats 8+3 (excess 2)
        {{10, 7, 3}, 12, std::vector<uint64_t>{0, 2}},        // 10+3: excess 1, the smallest
        {{5, 5}, 5, std::vector<uint64_t>{0}},                // equal excess: the earlier candidate
        {{3, 2}, 6, std::nullopt},
        {{}, 0, std::vector<uint64_t>{}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(BranchAndBoundSelect(Plain(row.values), row.target), row.expected) << row.target;
    }
    // Thirteen candidates are beyond the search.
    EXPECT_FALSE(BranchAndBoundSelect(Plain(std::vector<Amount>(13, 1)), 1));
    EXPECT_TRUE(BranchAndBoundSelect(Plain(std::vector<Amount>(12, 1)), 1));
}

TEST(SelectCoinsTest, SearchPickMustAlsoMeetTheFee) {
    std::string error;
    // The worked case: both inputs, judged against the fee for three estimated inputs.
    std::optional<CoinSelection> got = SelectCoins(Plain({70'000, 60'000}), 1, 1, 100'000, &error);
    ASSERT_TRUE(got.has_value()) << error;
    EXPECT_EQ(got->positions, (std::vector<uint64_t>{0, 1}));
    EXPECT_EQ(got->sum, 130'000U);
    EXPECT_EQ(got->fee, 4'176U);
    EXPECT_EQ(got->target, 104'176U);

    // An exact match for the payee alone misses the fee: the greedy pass takes the larger one.
    got = SelectCoins(Plain({200'000, 100'000}), 1, 1, 100'000, &error);
    ASSERT_TRUE(got.has_value()) << error;
    EXPECT_EQ(got->positions, (std::vector<uint64_t>{0}));
    EXPECT_EQ(got->fee, 1'457U);  // greedy: the estimate for exactly one input

    // With no fee the exact match stands.
    got = SelectCoins(Plain({200'000, 100'000}), 1, 0, 100'000, &error);
    ASSERT_TRUE(got.has_value()) << error;
    EXPECT_EQ(got->positions, (std::vector<uint64_t>{1}));
}

TEST(SelectCoinsTest, TwelveCandidatesAreSearchedThirteenGoGreedy) {
    std::vector<Amount> values{100};
    values.resize(12, 10);
    std::string error;
    std::optional<CoinSelection> got = SelectCoins(Plain(values), 1, 0, 10, &error);
    ASSERT_TRUE(got.has_value()) << error;
    EXPECT_EQ(got->positions, (std::vector<uint64_t>{1}));  // the exact 10

    values.push_back(10);
    got = SelectCoins(Plain(values), 1, 0, 10, &error);
    ASSERT_TRUE(got.has_value()) << error;
    EXPECT_EQ(got->positions, (std::vector<uint64_t>{0}));  // greedy takes the 100
}

TEST(SelectCoinsTest, GreedyAddsInputsUntilTheirOwnFeeIsMet) {
    // 13 candidates of 2,000 at rate 1: one input needs 1,457 + 1,000; two need 2,816 + 1,000.
    std::string error;
    const std::optional<CoinSelection> got =
        SelectCoins(Plain(std::vector<Amount>(13, 2'000)), 1, 1, 1'000, &error);
    ASSERT_TRUE(got.has_value()) << error;
    EXPECT_EQ(got->positions, (std::vector<uint64_t>{0, 1}));
    EXPECT_EQ(got->sum, 4'000U);
    EXPECT_EQ(got->target, 3'816U);
}

TEST(SelectCoinsTest, Failures) {
    struct Row {
        std::vector<Amount> values;
        uint64_t rate;
        Amount output_total;
        std::string error;
    };
    const Row rows[] = {
        {{}, 1, 0, "insufficient funds"},
        {{1'000, 500}, 1, 100, "insufficient funds"},
        {std::vector<Amount>(13, 100), 1, 100, "insufficient funds"},
        {{1'000}, kMaxMoney / 100, 0, "fee computation overflow"},
        // Greedy: the eleventh 2e14 would carry the input sum past the money limit.
        {std::vector<Amount>(13, 200'000'000'000'000), 1, kMaxMoney - 1'000'000, "input amount out of range"},
    };
    for (const Row& row : rows) {
        std::string error;
        EXPECT_FALSE(SelectCoins(Plain(row.values), 1, row.rate, row.output_total, &error));
        EXPECT_EQ(error, row.error);
    }
    EXPECT_FALSE(SelectCoins(Plain({}), 1, 1, 0, nullptr));  // the error text is optional
}

TEST(SelectCoinsTest, NothingToPayAndNothingToSpendIsAnEmptySelection) {
    std::string error;
    const std::optional<CoinSelection> got = SelectCoins(Plain({}), 0, 0, 0, &error);
    ASSERT_TRUE(got.has_value()) << error;
    EXPECT_TRUE(got->positions.empty());
    EXPECT_EQ(got->target, 0U);
}

TEST(DecideChangeTest, SmallChangeGoesToTheFee) {
    struct Row {
        Amount sum, target, fee;
        std::optional<ChangeDecision> expected;
        std::string error;
    };
    const Row rows[] = {
        {110'000, 100'000, 500, ChangeDecision{10'500, 0}, ""},   // exactly the threshold: fee
        {110'001, 100'000, 500, ChangeDecision{500, 10'001}, ""},  // one more: an output
        {100'000, 100'000, 500, ChangeDecision{500, 0}, ""},
        {kMaxMoney + 1, 100, 100, std::nullopt, "change underflow"},
        {kMaxMoney, kMaxMoney - 5'000, kMaxMoney - 4'000, std::nullopt, "fee out of range"},
    };
    for (const Row& row : rows) {
        CoinSelection selection;
        selection.sum = row.sum;
        selection.target = row.target;
        selection.fee = row.fee;
        std::string error;
        const std::optional<ChangeDecision> got = DecideChange(selection, &error);
        ASSERT_EQ(got.has_value(), row.expected.has_value()) << row.sum;
        if (got) {
            EXPECT_EQ(got->fee, row.expected->fee);
            EXPECT_EQ(got->change, row.expected->change);
        }
        EXPECT_EQ(error, row.error);
    }
}

}  // namespace
}  // namespace brivane::wallet
