/*
 * Runs block validation against one small regtest chain that is built once and shared, mostly by
 * copying a valid block, breaking a single thing and checking the exact reason returned. Each test
 * works on its own copies of the block, the coins and the revealed keys, so the shared chain and
 * base block stay as they were built. After a change to a block's body, test::FinalizeBlock has to
 * run before validation, or the merkle root check fails first and hides the rule under test. The
 * last two tests stand apart from the shared chain: one covers the height at the start of the
 * coinbase descriptor, the other builds its own chain to cover maturity and key reuse across
 * blocks.
 */
#include "consensus/block_validation.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "consensus/tx_validation.h"
#include "consensus/weight.h"
#include "test_util/chain_fixture.h"

namespace brivane::consensus {
namespace {

// The highest amount still in range. Tests use kMax + 1 to break the limit with one value and sums
// of values up to kMax to break it by adding.
constexpr primitives::Amount kMax = primitives::kMaxMoney;
constexpr primitives::Amount kFee = 1000;

// A regtest chain of 101 blocks whose block 1 pays four outputs: two to key 0, one to key 1 and
// one to key 2. At height 102 all four are mature. The base block (height 102) spends output 0
// with key 0 and pays key 3.
class BlockValidationTest : public ::testing::Test {
protected:
    // Everything validation takes besides the block, gathered so that a mutation can change the
    // surroundings as well as the block itself. The two sets are copies, which validation updates
    // when it succeeds.
    struct Context {
        UTXOSet coins;
        RevealedPubkeySet revealed;
        uint32_t height = 0;
        uint64_t lock_time_reference = 0;
        uint32_t max_size = 0;
        // Passes a null pointer for the coins alone; the revealed keys are still handed over.
        bool null_sets = false;
    };

    // Runs once for the suite. The keys come first because block 1 pays to their scripts, and the
    // chain must have all 101 blocks before the base block is built on top of it. BuildBlock does
    // not connect its result, so the chain stays at height 101 and the base block remains valid
    // for height 102.
    static void SetUpTestSuite() {
        for (auto*& k : keys_) k = new test::TestKey(test::TestKey::Generate());
        chain_ = new test::ChainFixture();
        chain_->MineBlocks(1, {keys_[0]->script, keys_[0]->script, keys_[1]->script, keys_[2]->script});
        chain_->MineBlocks(100);
        base_ = new primitives::CBlock(chain_->BuildBlock({Spend(0, 0, chain_->Coins())}));
    }
    static void TearDownTestSuite() {
        delete base_;
        delete chain_;
        for (auto*& k : keys_) {
            delete k;
            k = nullptr;
        }
    }

    // Output and key numbers differ: outputs 0 and 1 belong to key 0, output 2 to key 1 and output
    // 3 to key 2. A spend of Out(2) therefore needs keys_[1].
    static primitives::COutPoint Out(uint32_t index) { return chain_->CoinbaseOutPoint(1, index); }

    // Spends block 1's coinbase output `index` with key `key`, paying its value minus kFee to key 3.
    static primitives::CTransaction Spend(uint32_t index, int key, const UTXOSet& coins,
                                          primitives::Amount fee = kFee) {
        // The value is read from the set passed in, so a test that has changed a coin's value gets
        // a spend that fits the changed coin. The coin has to be in that set, as the result is
        // used without a null check.
        const Coin* coin = coins.Find(chain_->CoinbaseOutPoint(1, index));
        // A fee above the coin's value pays 0 instead of computing an amount below zero. With a
        // coin of kMax and a fee of kMax - 1 the output is 1.
        const primitives::Amount value = coin->value >= fee ? coin->value - fee : 0;
        return test::MakeSpend({{chain_->CoinbaseOutPoint(1, index), keys_[key]}}, coins,
                               {primitives::CTxOut{value, keys_[3]->script}});
    }

    // Hands out fresh copies of the sets with the height of the next block, 102, so tests can
    // alter or apply to them freely.
    static Context BaseContext() {
        Context ctx;
        ctx.coins = chain_->Coins();
        ctx.revealed = chain_->Revealed();
        ctx.height = chain_->Height() + 1;
        ctx.lock_time_reference = chain_->MedianTimePast();
        ctx.max_size = chain_->Params().max_block_serialized_size;
        return ctx;
    }

    // The context is not const because a valid block changes its sets. To validate a second block
    // from the same starting point, take a new context.
    static bool Validate(const primitives::CBlock& block, Context& ctx, std::string* reason) {
        return ValidateAndApplyBlock(block, ctx.height, ctx.lock_time_reference, ctx.max_size,
                                     chain_->Params().witness_commitment_height,
                                     ctx.null_sets ? nullptr : &ctx.coins, &ctx.revealed, reason);
    }

    // The descriptor starts with the height, one byte for 102, followed by 45 bytes of commitment:
    // the tag from index 1 on and the witness root at the end. Offsets written as 1 + n below are
    // byte n of the tag.
    static std::vector<uint8_t>& CoinbaseDescriptor(primitives::CBlock& b) {
        return b.vtx[0].vin[0].unlocking_descriptor;
    }

    // Sets the coinbase output script size and a coinbase witness item so that the block weighs
    // exactly `weight` (with `weight` a little above the weight of a ~2 MB script).
    static void PadToWeight(primitives::CBlock& b, uint64_t weight) {
        b.vtx[0].vout[0].script_pubkey.assign(1'990'000, 0);
        b.vtx[0].vin[0].witness = {std::vector<uint8_t>(10, 0)};
        const uint64_t current = MeasureBlockWeight(b).weight;
        // Guards the unsigned subtraction below, which would wrap to a huge size. A failed ASSERT
        // leaves this helper only; the calling test goes on.
        ASSERT_GT(weight, current);
        // A script byte weighs 4 and a witness byte 1, so the script takes the quotient and the
        // witness item the remainder. A difference of 10 becomes 2 script bytes (8) and 2 witness
        // bytes.
        const uint64_t diff = weight - current;
        b.vtx[0].vout[0].script_pubkey.resize(1'990'000 + diff / 4, 0);
        b.vtx[0].vin[0].witness[0].resize(10 + diff % 4, 0);
        // Padding changes the coinbase txid, so the block is finalized afterwards; the weight is
        // then measured again to show that the target was met exactly.
        test::FinalizeBlock(b);
        ASSERT_EQ(MeasureBlockWeight(b).weight, weight);
    }

    using Mutation = std::function<void(primitives::CBlock&, Context&)>;

    // Owned by the suite: set in SetUpTestSuite, deleted in TearDownTestSuite and shared by all
    // its tests, which must copy the base block before changing it.
    static inline test::TestKey* keys_[4] = {};
    static inline test::ChainFixture* chain_ = nullptr;
    static inline primitives::CBlock* base_ = nullptr;
};

TEST_F(BlockValidationTest, FixtureChainAndBaseBlockValidate) {
    EXPECT_EQ(chain_->Height(), 101u);
    Context ctx = BaseContext();
    // A marker text: a successful validation must leave the caller's reason alone.
    std::string reason = "unchanged";
    ASSERT_TRUE(Validate(*base_, ctx, &reason)) << reason;
    EXPECT_EQ(reason, "unchanged");
    // The spent coin is gone, the new output and the coinbase outputs are in, the key recorded.
    EXPECT_EQ(ctx.coins.Find(Out(0)), nullptr);
    const Coin* paid = ctx.coins.Find(primitives::COutPoint{base_->vtx[1].GetTxid(), 0});
    ASSERT_NE(paid, nullptr);
    // The fields are value, script, height and the coinbase flag. An output of an ordinary
    // transaction gets the height of its block, 102, but not the flag, so it does not fall under
    // coinbase maturity.
    EXPECT_EQ(*paid, (Coin{chain_->CoinbaseValue(1, 0) - kFee, keys_[3]->script, 102, false}));
    const Coin* reward = ctx.coins.Find(primitives::COutPoint{base_->vtx[0].GetTxid(), 0});
    ASSERT_NE(reward, nullptr);
    EXPECT_TRUE(reward->is_coinbase);
    EXPECT_EQ(reward->height, 102u);
    // The base block claims the subsidy and the whole fee of its one spend, so one more unit is
    // already too much. Later cases build on that.
    EXPECT_EQ(reward->value, BlockSubsidy(102) + kFee);
    // One coin is spent, while the spend and the coinbase add one each: -1 + 1 + 1 = +1.
    EXPECT_EQ(ctx.coins.size(), chain_->Coins().size() + 1);
    EXPECT_TRUE(ctx.revealed.Contains(keys_[0]->key_hash));
    EXPECT_EQ(ctx.revealed.size(), chain_->Revealed().size() + 1);
}

TEST_F(BlockValidationTest, EveryGenesisBlockValidates) {
    for (auto id : {config::NetworkId::mainnet, config::NetworkId::testnet, config::NetworkId::regtest,
                    config::NetworkId::signet}) {
        // A genesis block is applied at height 0 to empty sets, with 0 as the lock time reference,
        // under its own network's size and commitment settings.
        const ChainParameters& params = GetChainParameters(id);
        UTXOSet coins;
        RevealedPubkeySet revealed;
        std::string reason;
        EXPECT_TRUE(ValidateAndApplyBlock(params.genesis_block, 0, 0, params.max_block_serialized_size,
                                          params.witness_commitment_height, &coins, &revealed, &reason))
            << params.network_name << ": " << reason;
        EXPECT_EQ(coins.size(), 1u) << params.network_name;
    }
}

// Each rule reached by one mutation of the valid base block or its context, in rule order. A
// failed block must leave both sets exactly as they were.
TEST_F(BlockValidationTest, EveryRuleFailsWithItsReasonAndLeavesTheSetsUnchanged) {
    // Measures the block that the "serialized size" case builds, so the expected message needs no
    // hard-coded size. The script length of 1,100,000 has to stay the same in both places.
    const uint64_t size_limit_block_size = [] {
        primitives::CBlock b = *base_;
        b.vtx[0].vout[0].script_pubkey.assign(1'100'000, 0);
        const BlockWeightStats s = MeasureBlockWeight(b);
        return s.base_size + s.witness_size;
    }();
    // Since rules are checked in order, each mutation must leave the earlier ones satisfied. Body
    // changes meant for a rule after the merkle root therefore finish with FinalizeBlock, while
    // header faults and changes to the context alone do without it.
    const struct {
        const char* name;
        Mutation mutate;
        std::string reason;
    } cases[] = {
        {"no sets", [](auto&, auto& c) { c.null_sets = true; }, "invalid validation state"},
        {"no transactions", [](auto& b, auto&) { b.vtx.clear(); }, "empty block"},
        {"first transaction not a coinbase",
         [](auto& b, auto&) {
             // Changing the index alone is enough for the input no longer to count as a coinbase
             // input.
             b.vtx[0].vin[0].prevout.index = 0;
             test::FinalizeBlock(b);
         },
         "missing coinbase"},
        {"coinbase with two inputs",
         [](auto& b, auto&) {
             // A coinbase has exactly one input; a second one makes it an ordinary transaction,
             // hence the same reason as above.
             b.vtx[0].vin.push_back(b.vtx[0].vin[0]);
             test::FinalizeBlock(b);
         },
         "missing coinbase"},
        {"merkle root", [](auto& b, auto&) { b.merkle_root[7] ^= 1; }, "merkle root mismatch"},
        {"transaction added after mining", [](auto& b, auto&) { b.vtx.push_back(b.vtx[1]); }, "merkle root mismatch"},
        {"zero target", [](auto& b, auto&) { b.bits = 0; }, "invalid difficulty target"},
        {"target of one", [](auto& b, auto&) { b.bits = 0x03000001; }, "insufficient proof-of-work"},
        {"coinbase lock time",
         [](auto& b, auto&) {
             b.vtx[0].lock_time = 1;
             test::FinalizeBlock(b);
         },
         "coinbase lock_time must be zero"},
        {"coinbase sequence",
         [](auto& b, auto&) {
             // One below the final sequence 0xFFFFFFFF.
             b.vtx[0].vin[0].sequence = 0xFFFFFFFE;
             test::FinalizeBlock(b);
         },
         "coinbase sequence must be final"},
        {"coinbase descriptor of 101 bytes",
         [](auto& b, auto&) {
             // The overall length is checked before the commitment, so the added zeros are
             // reported as a size fault. The single extra byte a few cases below passes this rule
             // and fails as a missing commitment instead.
             CoinbaseDescriptor(b).resize(101, 0);
             test::FinalizeBlock(b);
         },
         "coinbase unlocking_descriptor too large"},
        {"wrong height", [](auto&, auto& c) { c.height += 1; },
         "coinbase must start with varint-encoded block height"},
        {"empty descriptor",
         [](auto& b, auto&) {
             CoinbaseDescriptor(b).clear();
             test::FinalizeBlock(b);
         },
         "coinbase must start with varint-encoded block height"},
        {"descriptor one byte long",
         [](auto& b, auto&) {
             // The commitment must fill the rest exactly: 1 + 45 = 46 bytes pass at this height,
             // 47 do not.
             CoinbaseDescriptor(b).push_back(0);
             test::FinalizeBlock(b);
         },
         "coinbase missing witness commitment"},
        {"commitment tag",
         [](auto& b, auto&) {
             // FinalizeBlock rewrites the root but not the tag, so this altered byte survives and
             // reaches the tag check.
             CoinbaseDescriptor(b)[1 + 8] = 'X';
             test::FinalizeBlock(b);
         },
         "coinbase witness commitment tag mismatch"},
        {"commitment tag version",
         [](auto& b, auto&) {
             CoinbaseDescriptor(b)[1 + 12] = 0x02;
             test::FinalizeBlock(b);
         },
         "coinbase witness commitment tag mismatch"},
        {"commitment root",
         [](auto& b, auto&) {
             CoinbaseDescriptor(b).back() ^= 1;
             // Writing the commitment again would replace the altered root with the right one and
             // make the block valid.
             test::FinalizeBlock(b, /*write_commitment=*/false);
         },
         "coinbase witness commitment mismatch"},
        {"witness changed after commitment",
         [](auto& b, auto&) {
             // Even an empty witness item changes the witness root. Transaction ids do not cover
             // the witness, so the merkle root still fits and only the commitment can notice.
             b.vtx[1].vin[0].witness.push_back({});
             test::FinalizeBlock(b, /*write_commitment=*/false);
         },
         "coinbase witness commitment mismatch"},
        {"weight 8,000,001", [](auto& b, auto&) { PadToWeight(b, 8'000'001); },
         "block weight exceeds adaptive limit (8000001 > 8000000)"},
        {"serialized size",
         [](auto& b, auto&) {
             // A script of 1,100,000 bytes weighs about 4.4 million, well under the weight limit
             // of 8,000,000, yet is over 1,048,576 bytes. The weight rule thus passes and the size
             // rule is the one reached.
             b.vtx[0].vout[0].script_pubkey.assign(1'100'000, 0);
             test::FinalizeBlock(b);
         },
         "block exceeds max serialized size (" + std::to_string(size_limit_block_size) + " > 1048576)"},
        {"second coinbase",
         [](auto& b, auto&) {
             // Built for the right height, so its position after the first transaction is what
             // gets it refused.
             b.vtx.push_back(test::MakeCoinbase(102, {primitives::CTxOut{1, keys_[3]->script}}));
             test::FinalizeBlock(b);
         },
         "additional coinbase"},
        {"unknown coin",
         [](auto& b, auto&) {
             // Block 1's coinbase has four outputs, so index 77 names no coin. The lookup fails
             // before any signature is checked.
             b.vtx[1].vin[0].prevout.index = 77;
             test::FinalizeBlock(b);
         },
         "missing UTXO"},
        {"one coin spent twice",
         [](auto& b, auto& c) {
             // The doubled fee gives this spend another output value and so another txid: two
             // different transactions compete for one coin, and the first has already removed it.
             b.vtx.push_back(Spend(0, 0, c.coins, 2 * kFee));
             test::FinalizeBlock(b);
         },
         "missing UTXO"},
        {"output of a later transaction",
         [](auto& b, auto& c) {
             // A scratch set holds the output that the base spend will create, so that the child
             // can be signed before that output exists in the context.
             UTXOSet view = c.coins;
             const primitives::COutPoint made{b.vtx[1].GetTxid(), 0};
             Coin coin{b.vtx[1].vout[0].value, keys_[3]->script, 0, false};
             view.InsertOrAssign(made, std::move(coin));
             auto child = test::MakeSpend({{made, keys_[3]}}, view, {primitives::CTxOut{1, keys_[2]->script}});
             // Placed between the coinbase and its parent. Transactions are applied in block
             // order, so the parent's output is not there yet; the same spend after its parent is
             // valid.
             b.vtx.insert(b.vtx.begin() + 1, child);
             test::FinalizeBlock(b);
         },
         "missing UTXO"},
        {"coin above the money limit",
         [](auto&, auto& c) { c.coins.Find(Out(0))->value = kMax + 1; },
         "input amount out of range"},
        {"inputs summing above the money limit",
         [](auto& b, auto& c) {
             c.coins.Find(Out(0))->value = kMax;
             c.coins.Find(Out(2))->value = 1;
             b.vtx[1] = test::MakeSpend({{Out(0), keys_[0]}, {Out(2), keys_[1]}}, c.coins,
                                        {primitives::CTxOut{1, keys_[3]->script}});
             // Raised after the spend was built with a value of 1. Each coin is now exactly kMax
             // and in range by itself; only the sum, 2 * kMax, breaks the rule.
             c.coins.Find(Out(2))->value = kMax;
             test::FinalizeBlock(b);
         },
         "input amount out of range"},
        {"transaction rule", [](auto& b, auto&) {
             // The same coin twice within one transaction is caught by the transaction's own
             // rules, not by the coin lookup that catches two transactions spending it.
             b.vtx[1].vin.push_back(b.vtx[1].vin[0]);
             test::FinalizeBlock(b);
         },
         "tx invalid: transaction has duplicate inputs"},
        {"signature", [](auto& b, auto&) {
             // Item 0 of the witness is the key reveal and item 1 the signature. Flipping one bit
             // keeps the length, so the signature still has its proper form and fails in
             // verification.
             b.vtx[1].vin[0].witness[1][9] ^= 1;
             test::FinalizeBlock(b);
         },
         "tx invalid: Dilithium signature failure"},
        {"immature coinbase spend",
         [](auto& b, auto& c) {
             // The same block one height too early for block 1's coinbase (mature from 101).
             c.height = 100;
             // The descriptor has to follow the changed height, or the height rule would fail
             // first. 100 still fits in one byte, so nothing behind it moves.
             CoinbaseDescriptor(b)[0] = 100;
             test::FinalizeBlock(b);
         },
         "tx invalid: coinbase maturity not reached"},
        {"key revealed by an earlier transaction of the block",
         [](auto& b, auto& c) {
             // Output 1 is a different coin of the same key 0. The coin is available, but the base
             // spend before it has already revealed the key.
             b.vtx.push_back(Spend(1, 0, c.coins));
             test::FinalizeBlock(b);
         },
         "tx invalid: public key already revealed"},
        {"key revealed by an earlier block",
         [](auto&, auto& c) { c.revealed.Insert(keys_[0]->key_hash); },
         "tx invalid: public key already revealed"},
        {"outputs above inputs",
         [](auto& b, auto& c) {
             b.vtx[1] = Spend(0, 0, c.coins, 0);
             b.vtx[1].vout[0].value += 1;
             // The signature covers the outputs, so the raised value needs a new one; otherwise
             // the block would fail as a signature failure before its amounts are compared.
             test::SignAll(b.vtx[1], c.coins, {keys_[0]});
             test::FinalizeBlock(b);
         },
         "outputs exceed inputs"},
        {"fees summing above the money limit",
         [](auto& b, auto& c) {
             // Each spend pays 1 and leaves a fee of kMax - 1. The first total is in range, the
             // second, 2 * kMax - 2, is not. Two transactions are needed, as both coins in one
             // would already fail the input sum.
             c.coins.Find(Out(0))->value = kMax;
             c.coins.Find(Out(2))->value = kMax;
             b.vtx[1] = Spend(0, 0, c.coins, kMax - 1);
             b.vtx.push_back(Spend(2, 1, c.coins, kMax - 1));
             test::FinalizeBlock(b);
         },
         "fee total out of range"},
        {"existing coin at an output",
         [](auto& b, auto& c) {
             // Plants a coin where the base spend's first output will go. Applying the block would
             // replace it and lose its value, so the block is refused.
             Coin coin{1, {}, 1, false};
             c.coins.InsertOrAssign(primitives::COutPoint{b.vtx[1].GetTxid(), 0}, std::move(coin));
         },
         "txid collision would overwrite an existing UTXO"},
        {"coinbase output above the money limit",
         [](auto& b, auto&) {
             b.vtx[0].vout.push_back(primitives::CTxOut{kMax + 1, {}});
             test::FinalizeBlock(b);
         },
         "coinbase output out of range"},
        {"coinbase outputs summing above the money limit",
         [](auto& b, auto&) {
             // kMax is in range alone, but not on top of the reward in the first output.
             b.vtx[0].vout.push_back(primitives::CTxOut{kMax, {}});
             test::FinalizeBlock(b);
         },
         "coinbase output out of range"},
        {"fees plus subsidy above the money limit",
         [](auto& b, auto& c) {
             // The fee of kMax - 1 is still in range by itself; adding the subsidy takes the sum
             // past the limit.
             c.coins.Find(Out(0))->value = kMax;
             b.vtx[1] = Spend(0, 0, c.coins, kMax - 1);
             test::FinalizeBlock(b);
         },
         "subsidy+fees out of range"},
        {"coinbase one dov too high",
         [](auto& b, auto&) {
             b.vtx[0].vout[0].value += 1;
             test::FinalizeBlock(b);
         },
         "coinbase exceeds subsidy + fees"},
        {"existing coin at a coinbase output",
         [](auto& b, auto& c) {
             // The coinbase's outputs are added after the other transactions and have their own
             // collision check, hence a separate case and reason.
             Coin coin{1, {}, 1, false};
             c.coins.InsertOrAssign(primitives::COutPoint{b.vtx[0].GetTxid(), 0}, std::move(coin));
         },
         "coinbase txid collision would overwrite an existing UTXO"},
    };
    for (const auto& c : cases) {
        Context ctx = BaseContext();
        primitives::CBlock block = *base_;
        c.mutate(block, ctx);
        // Copied after the mutation, since several mutations change the sets on purpose; the
        // comparison is about what validation does to them.
        const UTXOSet coins_before = ctx.coins;
        const RevealedPubkeySet revealed_before = ctx.revealed;
        std::string reason;
        EXPECT_FALSE(Validate(block, ctx, &reason)) << c.name;
        EXPECT_EQ(reason, c.reason) << c.name;
        EXPECT_TRUE(ctx.coins == coins_before) << c.name;
        EXPECT_TRUE(ctx.revealed == revealed_before) << c.name;
        // The reason is optional: without one the block must still be refused. Running on the same
        // context works because the failed attempt before it left the sets unchanged.
        EXPECT_FALSE(Validate(block, ctx, nullptr)) << c.name;
    }
}

TEST_F(BlockValidationTest, SpendWithinBlockInOrderPassesAndFailedBlockIsRolledBackFully) {
    Context ctx = BaseContext();
    primitives::CBlock block = *base_;
    UTXOSet view = ctx.coins;
    const primitives::COutPoint made{block.vtx[1].GetTxid(), 0};
    Coin coin{block.vtx[1].vout[0].value, keys_[3]->script, 0, false};
    // Goes into a scratch set for signing only. The context must not hold this coin, as the block
    // itself has to create it.
    view.InsertOrAssign(made, std::move(coin));
    block.vtx.push_back(test::MakeSpend({{made, keys_[3]}}, view, {primitives::CTxOut{1, keys_[2]->script}}));
    block.vtx.push_back(Spend(2, 1, ctx.coins));
    // Adds up the fees of three spends: kFee, then all but 1 of the first spend's output, then
    // kFee again. With a block 1 output of value V the first spend pays V - 1000, so the fees come
    // to 1000 + (V - 1001) + 1000 = V + 999.
    block.vtx[0].vout[0].value = BlockSubsidy(102) + kFee + (block.vtx[1].vout[0].value - 1) + kFee;
    test::FinalizeBlock(block);

    // Overpaying the coinbase by one dov fails at the very end, after every transaction of the
    // block (including the spend of an output created in the block) was applied.
    primitives::CBlock overpaid = block;
    overpaid.vtx[0].vout[0].value += 1;
    test::FinalizeBlock(overpaid);
    // Taken before the failing attempt; the valid block is then applied to the same context, which
    // only works if the rollback was complete.
    const UTXOSet coins_before = ctx.coins;
    const RevealedPubkeySet revealed_before = ctx.revealed;
    std::string reason;
    EXPECT_FALSE(Validate(overpaid, ctx, &reason));
    EXPECT_EQ(reason, "coinbase exceeds subsidy + fees");
    EXPECT_TRUE(ctx.coins == coins_before);
    EXPECT_TRUE(ctx.revealed == revealed_before);

    // Paying exactly subsidy + fees passes.
    ASSERT_TRUE(Validate(block, ctx, &reason)) << reason;
    EXPECT_EQ(ctx.coins.Find(made), nullptr);  // created and spent within the block
    EXPECT_NE(ctx.coins.Find(primitives::COutPoint{block.vtx[2].GetTxid(), 0}), nullptr);
    // One key for each spend: key 0, key 3 for the output made in the block, and key 1.
    EXPECT_EQ(ctx.revealed.size(), revealed_before.size() + 3);
}

TEST_F(BlockValidationTest, SizeRuleOffWhenLimitIsZero) {
    Context ctx = BaseContext();
    primitives::CBlock block = *base_;
    block.vtx[0].vout[0].script_pubkey.assign(1'100'000, 0);
    test::FinalizeBlock(block);
    // The same script length fails under the limit of 1,048,576 in the rule table; 0 means no
    // limit, not a limit of zero bytes.
    ctx.max_size = 0;
    std::string reason;
    EXPECT_TRUE(Validate(block, ctx, &reason)) << reason;
}

TEST_F(BlockValidationTest, WeightOfExactlyTheLimitPassesTheWeightRule) {
    Context ctx = BaseContext();
    // A block of this weight holds nearly 2 MB, which is over the normal size limit. Turning that
    // rule off leaves the weight limit as the one being tested; one unit more, 8,000,001, is
    // refused in the rule table.
    ctx.max_size = 0;
    primitives::CBlock block = *base_;
    PadToWeight(block, 8'000'000);
    std::string reason;
    EXPECT_TRUE(Validate(block, ctx, &reason)) << reason;
}

// Coinbase descriptors at chosen heights, in blocks holding only the coinbase.
// Copies altered on their way fail with the rule they break; a body the header does commit to
// passes, however invalid the block it makes.
TEST_F(BlockValidationTest, BodyMatchesHeaderTellsAlteredCopiesFromTheCommittedBody) {
    const uint32_t height = chain_->Height() + 1;
    const uint32_t max_size = chain_->Params().max_block_serialized_size;
    // Coinbase and two spends make three transactions. A merkle tree pairs an odd last entry with
    // itself, so a, b, c and a, b, c, c have the same root. That is why the repeated transaction
    // needs a check of its own.
    const primitives::CBlock three = chain_->BuildBlock({Spend(0, 0, chain_->Coins()), Spend(2, 1, chain_->Coins())});
    const struct {
        const char* name;
        primitives::CBlock base;
        std::function<void(primitives::CBlock&)> mutate;
        std::optional<uint32_t> height;
        std::string reason;  // empty: the body matches
    } cases[] = {
        {"untouched", *base_, [](auto&) {}, height, ""},
        {"coinbase value changed", *base_, [](auto& b) { b.vtx[0].vout[0].value -= 1; }, height,
         "merkle root mismatch"},
        {"last transaction repeated (same merkle root)", three, [](auto& b) { b.vtx.push_back(b.vtx.back()); },
         height, "duplicate transaction"},
        {"witness changed", *base_, [](auto& b) { b.vtx[1].vin[0].witness.push_back({1}); }, height,
         "witness commitment mismatch"},
        {"witness changed, height unknown", *base_, [](auto& b) { b.vtx[1].vin[0].witness.push_back({1}); },
         std::nullopt, ""},
        {"coinbase witness padded past the size limit", *base_,
         [](auto& b) { b.vtx[0].vin[0].witness = {std::vector<uint8_t>(1'100'000, 0)}; }, height,
         "block exceeds max serialized size"},
        {"committed coinbase paying too much", *base_,
         [](auto& b) {
             b.vtx[0].vout[0].value += 1;
             // Finalizing makes the header commit to the overpaying coinbase. The body then
             // matches, although full validation would refuse the block.
             test::FinalizeBlock(b);
         },
         height, ""},
    };
    for (const auto& c : cases) {
        primitives::CBlock block = c.base;
        c.mutate(block);
        std::string reason;
        // Needs no coins or keys, only the block and its settings. Without a height it cannot tell
        // whether a commitment is required, so the altered witness passes in that case.
        const bool matches = BodyMatchesHeader(block, c.height, max_size,
                                               chain_->Params().witness_commitment_height, &reason);
        EXPECT_EQ(matches, c.reason.empty()) << c.name << ": " << reason;
        // Compares only the beginning, since the size message goes on with figures. For matching
        // bodies both sides are empty and the check above decides.
        EXPECT_EQ(reason.substr(0, c.reason.size()), c.reason) << c.name;
    }
}

TEST(CoinbaseHeightTest, DescriptorBeginsWithTheCanonicalHeight) {
    const ChainParameters& params = GetChainParameters(config::NetworkId::regtest);
    // Builds a block holding only a coinbase, with the given bytes as its height and the
    // descriptor cut or zero-filled to total_size. Prefix and length can thus be wrong
    // independently of each other.
    auto block_with = [&](std::vector<uint8_t> height_prefix, std::size_t total_size) {
        primitives::CBlock b;
        b.bits = params.pow_limit_bits;
        primitives::CTransaction cb = test::MakeCoinbase(0, {primitives::CTxOut{1, {}}});
        std::vector<uint8_t>& d = cb.vin[0].unlocking_descriptor;
        d.erase(d.begin());  // drop the height written by MakeCoinbase (0 is one byte)
        d.insert(d.begin(), height_prefix.begin(), height_prefix.end());
        d.resize(total_size, 0);  // keeps the zero witness root of a coinbase-only block
        b.vtx.push_back(cb);
        test::FinalizeBlock(b);
        return b;
    };
    // Validates on empty sets with a commitment height of 0, so the commitment is required at each
    // height tried. Returns "ok" or the reason, which lets one comparison cover both outcomes.
    auto check = [&](const primitives::CBlock& b, uint32_t height) {
        UTXOSet coins;
        RevealedPubkeySet revealed;
        std::string reason;
        const bool ok = ValidateAndApplyBlock(b, height, 0, params.max_block_serialized_size, 0, &coins,
                                              &revealed, &reason);
        return ok ? std::string("ok") : reason;
    };
    const std::string bad_height = "coinbase must start with varint-encoded block height";
    // 46 bytes are 1 for the height and 45 for the commitment. A three-byte height needs 48.
    const primitives::CBlock at5 = block_with({0x05}, 46);
    ASSERT_EQ(at5.vtx[0].vin[0].unlocking_descriptor.size(), 46u);
    EXPECT_EQ(check(at5, 5), "ok");
    EXPECT_EQ(check(at5, 6), bad_height);
    // These bytes also stand for 5, but the shortest form is the single byte 0x05, and only that
    // is accepted.
    EXPECT_EQ(check(block_with({0xFD, 0x05, 0x00}, 48), 5), bad_height);  // not minimal
    // After the marker 0xFD the value follows low byte first: 0x2C, 0x01 is 0x012C = 300, which is
    // too large for the one-byte form.
    EXPECT_EQ(check(block_with({0xFD, 0x2C, 0x01}, 48), 300), "ok");
    // One byte less and one byte more than 3 + 45 = 48: the height is read correctly, then the
    // length of the rest does not fit.
    EXPECT_EQ(check(block_with({0xFD, 0x2C, 0x01}, 47), 300), "coinbase missing witness commitment");
    EXPECT_EQ(check(block_with({0xFD, 0x2C, 0x01}, 49), 300), "coinbase missing witness commitment");
    // Below the commitment height nothing after the height is constrained.
    UTXOSet coins;
    RevealedPubkeySet revealed;
    std::string reason;
    // The commitment starts at height 6 and the block is at 5, so 20 bytes without a complete
    // commitment pass. The size limit of 0 is off.
    EXPECT_TRUE(ValidateAndApplyBlock(block_with({0x05}, 20), 5, 0, 0, 6, &coins, &revealed, &reason)) << reason;
}

// The fixture's own scenario: a matured coinbase spent through a P2BH witness, and a second
// spend of the same key refused in a later block.
TEST(ChainFixtureTest, MaturedCoinbaseSpendAndRevealedKeyReuse) {
    test::ChainFixture chain;
    const test::TestKey alice = test::TestKey::Generate();
    const test::TestKey bob = test::TestKey::Generate();
    // Two outputs to the same key, so that one coin is left to try after the key has been
    // revealed.
    chain.MineBlocks(1, {alice.script, alice.script});
    chain.MineBlocks(98);  // height 99: block 1's coinbase matures for a block at height 101

    // Reads the chain's coins at each call, so a spend made later is built against the set of that
    // moment.
    const auto spend = [&](uint32_t index) {
        return test::MakeSpend({{chain.CoinbaseOutPoint(1, index), &alice}}, chain.Coins(),
                               {primitives::CTxOut{chain.CoinbaseValue(1, index) - kFee, bob.script}});
    };
    std::string reason;
    // The block would be at height 100, only 99 above block 1. The refused block must not move the
    // chain, which the height check confirms.
    EXPECT_FALSE(chain.Connect(chain.BuildBlock({spend(0)}), &reason));
    EXPECT_EQ(reason, "tx invalid: coinbase maturity not reached");
    EXPECT_EQ(chain.Height(), 99u);

    chain.MineBlocks(1);
    ASSERT_NO_THROW(chain.Mine({spend(0)}));  // height 101
    EXPECT_TRUE(chain.Revealed().Contains(alice.key_hash));

    // Alice's key is now public: her second coin cannot be spent any more.
    const primitives::CTransaction second = spend(1);
    // Asked directly, the transaction check gives its bare reason; block validation puts "tx
    // invalid: " in front of the same text, as the next refusal shows.
    EXPECT_FALSE(ValidateTransaction(second, chain.Coins(), chain.Revealed(), chain.Height() + 1,
                                     chain.MedianTimePast(), nullptr, &reason));
    EXPECT_EQ(reason, "public key already revealed");
    EXPECT_FALSE(chain.Connect(chain.BuildBlock({second}), &reason));
    EXPECT_EQ(reason, "tx invalid: public key already revealed");
    // Still 101: the refused block was not connected.
    EXPECT_EQ(chain.Height(), 101u);
}

}  // namespace
}  // namespace brivane::consensus
