// Signature checks on worker threads: a block gets the same result, the same first reason and
// the same sets afterwards whichever way its checks run.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "consensus/block_validation.h"
#include "test_util/chain_fixture.h"
#include "util/worker_pool.h"

namespace brivane::consensus {
namespace {

constexpr primitives::Amount kSpendFee = 1000;
constexpr uint32_t kKeys = 16;
constexpr uint32_t kSingleSpends = 12;  // transactions 1 to 12 spend one coin each
constexpr std::size_t kPairTx = kSingleSpends + 1;  // transaction 13 spends two coins

const std::string kBadSignature = "tx invalid: Dilithium signature failure";
const std::string kWrongReveal = "tx invalid: descriptor commitment mismatch";
const std::string kExtraItem = "tx invalid: unexpected witness stack size";

// Block 1 pays one output to each of 16 keys; at height 102 they are mature. The base block
// (height 102) holds 12 transactions spending outputs 0 to 11 with their own keys and one
// spending outputs 12 and 13: 14 inputs, enough for its checks to go to a pool.
class ParallelBlockValidationTest : public ::testing::Test {
protected:
    struct Outcome {
        bool ok = false;
        std::string reason;
        UTXOSet coins;
        RevealedPubkeySet revealed;
    };

    static void SetUpTestSuite() {
        std::vector<std::vector<uint8_t>> scripts;
        for (auto& k : keys_) {
            k = std::make_unique<test::TestKey>(test::TestKey::Generate());
            scripts.push_back(k->script);
        }
        chain_ = std::make_unique<test::ChainFixture>();
        chain_->MineBlocks(1, scripts);
        chain_->MineBlocks(100);
        std::vector<primitives::CTransaction> txs;
        for (uint32_t k = 0; k < kSingleSpends; ++k) txs.push_back(Spend({k}));
        txs.push_back(Spend({kSingleSpends, kSingleSpends + 1}));
        base_ = std::make_unique<primitives::CBlock>(chain_->BuildBlock(std::move(txs)));
        ASSERT_GE(base_->vtx.size() - 1, kMinInputsForParallelChecks);
    }
    static void TearDownTestSuite() {
        base_.reset();
        chain_.reset();
        for (auto& k : keys_) k.reset();
    }

    // Spends block 1's outputs `outputs`, output k with key k, paying all but kSpendFee to a sink.
    static primitives::CTransaction Spend(const std::vector<uint32_t>& outputs, int key_override = -1) {
        std::vector<test::SpendInput> inputs;
        primitives::Amount total = 0;
        for (uint32_t k : outputs) {
            const test::TestKey* key = keys_[key_override < 0 ? k : static_cast<uint32_t>(key_override)].get();
            inputs.push_back({chain_->CoinbaseOutPoint(1, k), key});
            total += chain_->CoinbaseValue(1, k);
        }
        const std::vector<uint8_t> sink(34, 7);
        return test::MakeSpend(inputs, chain_->Coins(), {primitives::CTxOut{total - kSpendFee, sink}});
    }

    static Outcome Validate(const primitives::CBlock& block, util::WorkerPool* pool, bool default_pool = false) {
        Outcome out;
        out.coins = chain_->Coins();
        out.revealed = chain_->Revealed();
        const uint32_t height = chain_->Height() + 1;
        const uint64_t mtp = chain_->MedianTimePast();
        const uint32_t commitment_height = chain_->Params().witness_commitment_height;
        // The size rule is left out: it is checked before any transaction and does not matter here.
        out.ok = default_pool ? ValidateAndApplyBlock(block, height, mtp, 0, commitment_height, &out.coins,
                                                      &out.revealed, &out.reason)
                              : ValidateAndApplyBlock(block, height, mtp, 0, commitment_height, &out.coins,
                                                      &out.revealed, &out.reason, pool);
        return out;
    }

    // Witness faults, each caught only by the check that runs on a worker.
    static void BreakSignature(primitives::CBlock& b, std::size_t tx, std::size_t in = 0) {
        b.vtx[tx].vin[in].witness[1][9] ^= 1;
    }
    static void RevealOtherKey(primitives::CBlock& b, std::size_t tx, std::size_t in = 0) {
        b.vtx[tx].vin[in].witness[0] = keys_[kKeys - 1]->reveal;  // key 15 is never used otherwise
    }
    static void AddWitnessItem(primitives::CBlock& b, std::size_t tx, std::size_t in = 0) {
        b.vtx[tx].vin[in].witness.emplace_back();
    }

    static inline std::unique_ptr<test::TestKey> keys_[kKeys];
    static inline std::unique_ptr<test::ChainFixture> chain_;
    static inline std::unique_ptr<primitives::CBlock> base_;
};

// Invalid blocks whose first fault (in block order) is of one kind and a later one of another.
// Each is validated with its checks inline, on pools of 2 and 8 threads and on the process-wide
// pool: the outcome must be the expected one every time, with the sets left as they were.
TEST_F(ParallelBlockValidationTest, InlineAndPooledChecksGiveTheSameFirstReason) {
    using Mutation = std::function<void(primitives::CBlock&)>;
    const struct {
        const char* name;
        Mutation mutate;
        std::string reason;  // empty: the block is valid
    } cases[] = {
        {"valid block", [](auto&) {}, ""},
        {"bad signature in the first transaction", [](auto& b) { BreakSignature(b, 1); }, kBadSignature},
        {"bad signature in the middle", [](auto& b) { BreakSignature(b, 7); }, kBadSignature},
        {"bad signature on the last input", [](auto& b) { BreakSignature(b, kPairTx, 1); }, kBadSignature},
        {"wrong reveal, then a bad signature",
         [](auto& b) {
             RevealOtherKey(b, 3);
             BreakSignature(b, 9);
         },
         kWrongReveal},
        {"bad signature, then an extra witness item",
         [](auto& b) {
             BreakSignature(b, 3);
             AddWitnessItem(b, 9);
         },
         kBadSignature},
        {"extra witness item, then a wrong reveal in the next transaction",
         [](auto& b) {
             AddWitnessItem(b, 4);
             RevealOtherKey(b, 5);
         },
         kExtraItem},
        {"bad signature on the last input, wrong reveal on the one before it",
         [](auto& b) {
             BreakSignature(b, kPairTx, 1);
             RevealOtherKey(b, kPairTx, 0);
         },
         kWrongReveal},
        {"bad signature, then a missing coin",
         [](auto& b) {
             BreakSignature(b, 2);
             b.vtx[8].vin[0].prevout.index = 77;
         },
         kBadSignature},
        {"missing coin, then a bad signature",
         [](auto& b) {
             b.vtx[2].vin[0].prevout.index = 77;
             BreakSignature(b, 8);
         },
         "missing UTXO"},
        {"bad signature, then a double spend",
         [](auto& b) {
             BreakSignature(b, 2);
             b.vtx.push_back(Spend({3}));
         },
         kBadSignature},
        {"bad signature, then a key revealed again",
         [](auto& b) {
             BreakSignature(b, 5);
             b.vtx.push_back(Spend({14}, /*key_override=*/0));
         },
         kBadSignature},
        {"bad signature, then an empty witness in the same transaction",
         [](auto& b) {
             BreakSignature(b, kPairTx, 0);
             b.vtx[kPairTx].vin[1].witness.clear();
         },
         kBadSignature},
        {"empty witness, then a bad signature in the same transaction",
         [](auto& b) {
             b.vtx[kPairTx].vin[0].witness.clear();
             BreakSignature(b, kPairTx, 1);
         },
         "tx invalid: empty witness stack"},
        {"bad signature, then a reveal that does not parse",
         [](auto& b) {
             BreakSignature(b, 4);
             b.vtx[10].vin[0].witness[0].pop_back();
         },
         kBadSignature},
        {"reveal that does not parse, then a bad signature",
         [](auto& b) {
             b.vtx[4].vin[0].witness[0].pop_back();
             BreakSignature(b, 10);
         },
         "tx invalid: invalid descriptor reveal"},
        {"one key revealed twice in a transaction, then a bad signature",
         [](auto& b) {
             b.vtx[kPairTx].vin[1].witness[0] = b.vtx[kPairTx].vin[0].witness[0];
             BreakSignature(b, kPairTx, 0);  // signature of input 0 checked before input 1's key
         },
         kBadSignature},
        {"bad signature after one key revealed twice in an earlier transaction",
         [](auto& b) {
             b.vtx[kPairTx].vin[1].witness[0] = b.vtx[kPairTx].vin[0].witness[0];
             b.vtx.push_back(b.vtx[1]);  // any later fault: the block fails at the reuse
             BreakSignature(b, b.vtx.size() - 1);
         },
         "tx invalid: public key reused within transaction"},
        {"outputs raised above the inputs after signing",
         [](auto& b) { b.vtx[6].vout[0].value += 2 * kSpendFee; },  // breaks the signature too
         kBadSignature},
        {"bad signature, then the coinbase overpays", [](auto& b) {
             BreakSignature(b, 12);
             b.vtx[0].vout[0].value += 1;
         },
         kBadSignature},
        {"only the coinbase overpays", [](auto& b) { b.vtx[0].vout[0].value += 1; },
         "coinbase exceeds subsidy + fees"},
    };

    util::WorkerPool two(2);
    util::WorkerPool eight(8);
    for (const auto& c : cases) {
        primitives::CBlock block = *base_;
        c.mutate(block);
        test::FinalizeBlock(block);

        const Outcome inline_run = Validate(block, nullptr);
        EXPECT_EQ(inline_run.ok, c.reason.empty()) << c.name;
        EXPECT_EQ(inline_run.reason, c.reason) << c.name;
        if (!c.reason.empty()) {
            EXPECT_TRUE(inline_run.coins == chain_->Coins()) << c.name;
            EXPECT_TRUE(inline_run.revealed == chain_->Revealed()) << c.name;
        }
        for (const auto& [label, pooled] : {std::pair{"2 threads", Validate(block, &two)},
                                            std::pair{"8 threads", Validate(block, &eight)},
                                            std::pair{"process pool", Validate(block, nullptr, true)}}) {
            EXPECT_EQ(pooled.ok, inline_run.ok) << c.name << ", " << label;
            EXPECT_EQ(pooled.reason, inline_run.reason) << c.name << ", " << label;
            EXPECT_TRUE(pooled.coins == inline_run.coins) << c.name << ", " << label;
            EXPECT_TRUE(pooled.revealed == inline_run.revealed) << c.name << ", " << label;
        }
    }
}

// Several threads validate blocks at once on one small pool, so workers and waiting callers run
// each other's checks; every block still gets its own outcome.
TEST_F(ParallelBlockValidationTest, ConcurrentBlocksOnOneSharedPool) {
    primitives::CBlock bad_early = *base_;
    BreakSignature(bad_early, 1);
    test::FinalizeBlock(bad_early);
    primitives::CBlock bad_late = *base_;
    AddWitnessItem(bad_late, kPairTx, 1);
    test::FinalizeBlock(bad_late);
    const std::pair<const primitives::CBlock*, std::string> blocks[] = {
        {base_.get(), ""}, {&bad_early, kBadSignature}, {&bad_late, kExtraItem}};

    util::WorkerPool pool(3);
    constexpr int kThreads = 6;
    constexpr int kRounds = 3;
    std::vector<std::string> failures[kThreads];
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int round = 0; round < kRounds; ++round) {
                    const auto& [block, reason] = blocks[static_cast<std::size_t>(t + round) % std::size(blocks)];
                    const Outcome out = Validate(*block, &pool);
                    if (out.ok != reason.empty() || out.reason != reason)
                        failures[t].push_back("expected '" + reason + "', got '" + out.reason + "'");
                }
            });
        }
    }
    for (const auto& f : failures) EXPECT_TRUE(f.empty()) << f.front();
}

}  // namespace
}  // namespace brivane::consensus
