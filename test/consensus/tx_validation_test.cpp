/*
 * Runs ValidateTransaction on a correctly signed two-input spend and on variants of it changed in
 * one place. The fixture makes the keys once per suite. In the table-driven tests each case then
 * gets its own Context, builds BaseTx from it, applies a mutation, signs again where wanted and
 * validates. That order matters: a case about a stale signature must mutate after signing, while
 * one about another rule needs signatures that match the mutated data. Failures are told apart by
 * their reason text, so rewording a message in the validator breaks these tests.
 */
#include "consensus/tx_validation.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "test_util/chain_fixture.h"

namespace brivane::consensus {
namespace {

constexpr primitives::Amount kMax = primitives::kMaxMoney;

// Coins and keys shared by every case: A and A2 pay to key 1, B to key 2, C is a coinbase
// output (height 10) paying to key 3. The base transaction spends A and B.
class TxValidationTest : public ::testing::Test {
protected:
    // Everything validation depends on besides the transaction. It is handed out by value, so a
    // mutation may change coins, height or revealed keys without touching the next case. At height
    // 200 the coins created at height 50 are 150 blocks deep.
    struct Context {
        UTXOSet coins;
        RevealedPubkeySet revealed;
        uint32_t height = 200;
        uint64_t lock_time_reference = 1'700'000'000;
    };

    static void SetUpTestSuite() {
        // The reference to the pointer is needed so that the new key is stored in keys_ and not in
        // a loop copy. The suite owns these keys until TearDownTestSuite deletes them.
        for (auto*& k : keys_) k = new test::TestKey(test::TestKey::Generate());
        a_.txid[0] = 0xA0;
        a_.index = 0;
        a2_ = a_;
        // Same txid as a_ but another index, so spending both is no duplicate input, yet it
        // reveals the same key twice.
        a2_.index = 2;
        b_ = a_;
        b_.index = 1;
        c_.txid[0] = 0xC0;
        c_.index = 0;
    }
    static void TearDownTestSuite() {
        for (auto*& k : keys_) {
            delete k;
            k = nullptr;
        }
    }

    static Context BaseContext() {
        Context ctx;
        ctx.coins.InsertOrAssign(a_, Coin{10 * primitives::kCoin, keys_[0]->script, 50, false});
        ctx.coins.InsertOrAssign(a2_, Coin{3 * primitives::kCoin, keys_[0]->script, 50, false});
        ctx.coins.InsertOrAssign(b_, Coin{5 * primitives::kCoin, keys_[1]->script, 50, false});
        // The only coin flagged as coinbase: created at height 10, it becomes spendable at height
        // 110.
        ctx.coins.InsertOrAssign(c_, Coin{50 * primitives::kCoin, keys_[2]->script, 10, true});
        return ctx;
    }

    // Picks the key by outpoint, not by the coin's script. A case that overwrites a coin's script
    // is therefore still signed with the original key and gets as far as the commitment check. An
    // outpoint outside the four known ones gives null. Array indexes start at 0, so key 1 of the
    // class comment is keys_[0].
    static const test::TestKey* KeyFor(const primitives::COutPoint& op) {
        if (op == a_ || op == a2_) return keys_[0];
        if (op == b_) return keys_[1];
        if (op == c_) return keys_[2];
        return nullptr;
    }

    // Signs every input whose coin is in the context with the key it pays to.
    static void Resign(primitives::CTransaction& tx, const Context& ctx) {
        for (std::size_t i = 0; i < tx.vin.size(); ++i) {
            const Coin* coin = ctx.coins.Find(tx.vin[i].prevout);
            const test::TestKey* key = KeyFor(tx.vin[i].prevout);
            // An input without a known coin or key is skipped, which lets the missing-coin case go
            // through Resign without dereferencing null.
            if (coin && key) test::SignInput(tx, i, *coin, *key);
        }
    }

    static primitives::CTransaction BaseTx(const Context& ctx) {
        primitives::CTransaction tx;
        tx.vin.resize(2);
        tx.vin[0].prevout = a_;
        tx.vin[1].prevout = b_;
        // The inputs bring 10 + 5 = 15 coins and the output pays 14, leaving 1 coin over.
        tx.vout = {primitives::CTxOut{14 * primitives::kCoin, keys_[2]->script}};
        // Signing comes last, once inputs and outputs are final. It is also the only step here
        // that fills in the witnesses.
        Resign(tx, ctx);
        return tx;
    }

    // Takes the two output pointers in the opposite order to ValidateTransaction, so that a case
    // interested only in the reason can leave out the revealed keys.
    static bool Validate(const primitives::CTransaction& tx, const Context& ctx, std::string* reason,
                         std::vector<primitives::Hash256>* revealed_out = nullptr) {
        return ValidateTransaction(tx, ctx.coins, ctx.revealed, ctx.height, ctx.lock_time_reference,
                                   revealed_out, reason);
    }

    using Mutation = std::function<void(primitives::CTransaction&, Context&)>;

    static inline test::TestKey* keys_[3] = {};
    static inline primitives::COutPoint a_, a2_, b_, c_;
};

TEST_F(TxValidationTest, ValidSpendReportsRevealedKeysInInputOrder) {
    const Context ctx = BaseContext();
    const primitives::CTransaction tx = BaseTx(ctx);
    // Seeded with a marker to prove that success leaves the reason alone; an empty string could
    // not show that.
    std::string reason = "unchanged";
    std::vector<primitives::Hash256> revealed{primitives::Hash256{}};  // cleared on entry
    ASSERT_TRUE(Validate(tx, ctx, &reason, &revealed));
    EXPECT_EQ(reason, "unchanged");
    EXPECT_EQ(revealed, (std::vector<primitives::Hash256>{keys_[0]->key_hash, keys_[1]->key_hash}));
    // Both output pointers are optional.
    EXPECT_TRUE(Validate(tx, ctx, nullptr, nullptr));
}

// Each rule reached by one mutation of the valid transaction or its context, in rule order.
TEST_F(TxValidationTest, EveryRuleFailsWithItsReason) {
    const struct {
        const char* name;
        Mutation mutate;
        bool resign;  // mutation touches signed data; sign again so only the rule under test fails
        const char* reason;
    } cases[] = {
        {"coinbase shape",
         [](auto& t, auto&) {
             t.vin.resize(1);
             t.vin[0].prevout.SetNull();
         },
         false, "coinbase validation not implemented"},
        {"no inputs", [](auto& t, auto&) { t.vin.clear(); }, false, "transaction has no inputs"},
        {"no outputs", [](auto& t, auto&) { t.vout.clear(); }, false, "transaction has no outputs"},
        {"output above the money limit", [](auto& t, auto&) { t.vout[0].value = kMax + 1; }, false,
         "output value out of range"},
        {"outputs summing above the limit",
         [](auto& t, auto&) {
             // kMax alone is within range, so the per-output check passes and only the sum, kMax +
             // 1 after the next line, breaks the limit.
             t.vout[0].value = kMax;
             t.vout.push_back(primitives::CTxOut{1, t.vout[0].script_pubkey});
         },
         false, "output total out of range"},
        {"output that would wrap the running total",
         [](auto& t, auto&) { t.vout.push_back(primitives::CTxOut{~uint64_t{0}, {}}); }, false,
         "output value out of range"},
        {"duplicate inputs", [](auto& t, auto&) { t.vin.push_back(t.vin[0]); }, false,
         "transaction has duplicate inputs"},
        {"time lock not reached",
         [](auto& t, auto& c) {
             // Equality is not enough: the lock must lie strictly below the reference, and one
             // second less passes in BoundariesThatPass. The cast loses nothing because
             // 1,700,000,000 fits in 32 bits.
             t.lock_time = static_cast<uint32_t>(c.lock_time_reference);
             // A lock time is ignored while the sequences are final, so one input has to opt in.
             // 0xFFFFFFFE does that without adding a relative lock, since bit 31 is set.
             t.vin[1].sequence = 0xFFFFFFFE;
         },
         false, "non-final due to absolute time lock_time"},
        {"height lock not reached",
         [](auto& t, auto& c) {
             // The lock equals the height, 200, and again has to be strictly below it to pass.
             t.lock_time = c.height;
             t.vin[0].sequence = 0;
         },
         false, "non-final due to absolute height lock_time"},
        {"unlocking descriptor", [](auto& t, auto&) { t.vin[1].unlocking_descriptor = {0}; }, false,
         "unlocking_descriptor must be empty for P2BH"},
        {"missing coin", [](auto& t, auto&) { t.vin[1].prevout.index = 9; }, true, "missing UTXO"},
        {"coin above the money limit", [](auto&, auto& c) { c.coins.Find(b_)->value = kMax + 1; }, true,
         "input value out of range"},
        {"relative time lock", [](auto& t, auto&) { t.vin[0].sequence = 0x00400005; }, false,
         "unsupported relative time-based sequence lock"},
        {"relative time lock, bit 16", [](auto& t, auto&) { t.vin[0].sequence = 0x00010005; }, false,
         "unsupported relative time-based sequence lock"},
        {"relative height lock", [](auto& t, auto&) { t.vin[1].sequence = 151; }, true,
         "relative height lock_time not yet satisfied"},
        {"immature coinbase",
         [](auto& t, auto& c) {
             t.vin[1].prevout = c_;
             // 109 - 10 = 99 blocks deep, one short of the 100 required.
             c.height = 109;
         },
         true, "coinbase maturity not reached"},
        {"empty witness", [](auto& t, auto&) { t.vin[1].witness.clear(); }, false, "empty witness stack"},
        {"truncated reveal", [](auto& t, auto&) { t.vin[0].witness[0].pop_back(); }, false,
         "invalid descriptor reveal"},
        {"one key revealed twice",
         [](auto& t, auto&) { t.vin[1].prevout = a2_; }, true, "public key reused within transaction"},
        {"key revealed before", [](auto&, auto& c) { c.revealed.Insert(keys_[1]->key_hash); }, false,
         "public key already revealed"},
        {"reveal of another key",
         [](auto& t, auto&) { t.vin[1].witness[0] = keys_[2]->reveal; }, false,
         "descriptor commitment mismatch"},
        {"coin with a non-P2BH script",
         [](auto&, auto& c) { c.coins.Find(b_)->script_pubkey = std::vector<uint8_t>(36, 0); }, true,
         "descriptor commitment mismatch"},
        {"extra witness item", [](auto& t, auto&) { t.vin[1].witness.push_back({}); }, false,
         "unexpected witness stack size"},
        {"3308-byte signature", [](auto& t, auto&) { t.vin[1].witness[1].pop_back(); }, false,
         "Dilithium signature failure"},
        {"output changed after signing", [](auto& t, auto&) { t.vout[0].value -= 1; }, false,
         "Dilithium signature failure"},
        {"signature over another input", [](auto& t, auto&) { std::swap(t.vin[0].witness[1], t.vin[1].witness[1]); },
         false, "Dilithium signature failure"},
    };
    // Coins, keys seen and transaction are rebuilt for each case, so no mutation leaks into the
    // next.
    for (const auto& c : cases) {
        Context ctx = BaseContext();
        primitives::CTransaction tx = BaseTx(ctx);
        c.mutate(tx, ctx);
        // Runs after the mutation so that the signatures match what it left behind. Setting the
        // flag on a case such as "output changed after signing" would repair the very mismatch it
        // relies on.
        if (c.resign) Resign(tx, ctx);
        std::string reason;
        EXPECT_FALSE(Validate(tx, ctx, &reason)) << c.name;
        // Without this comparison a case could pass because some other rule rejected the
        // transaction first.
        EXPECT_EQ(reason, c.reason) << c.name;
    }
}

// Boundaries that must pass (signed again after the change, so only the rule is exercised).
TEST_F(TxValidationTest, BoundariesThatPass) {
    // The sequence cases pin down which bits matter. Bit 31 switches the relative lock off, and
    // the low 16 bits hold the number of blocks. In 0x00050000 those bits are zero, so bits 16 and
    // 18 do no harm, although bit 16 with a nonzero count is refused in the table above.
    // 0x7F800005 acts as a plain 5: 50 + 5 = 55, long past at height 200. The exact case gives 50
    // + 150 = 200.
    const struct {
        const char* name;
        Mutation mutate;
    } cases[] = {
        {"height lock one below the height",
         [](auto& t, auto& c) {
             t.lock_time = 100;
             // Sequence 0 makes the lock time count, yet asks for no relative wait.
             t.vin[0].sequence = 0;
             c.height = 101;
         }},
        {"any lock time with final sequences", [](auto& t, auto&) { t.lock_time = 0xFFFFFFFF; }},
        {"lock 499,999,999 is a height",
         [](auto& t, auto& c) {
             // The largest lock read as a height. With the time reference set to 0, reading it as
             // a time would fail, so a pass proves which branch was taken.
             t.lock_time = 499'999'999;
             t.vin[0].sequence = 1;
             c.height = 500'000'000;
             c.lock_time_reference = 0;
         }},
        {"time lock one below the reference",
         [](auto& t, auto& c) {
             t.lock_time = static_cast<uint32_t>(c.lock_time_reference - 1);
             t.vin[0].sequence = 0;
         }},
        {"bit 31 disables the relative lock", [](auto& t, auto&) { t.vin[0].sequence = 0x80000005; }},
        {"low 16 bits zero impose nothing", [](auto& t, auto&) { t.vin[0].sequence = 0x00050000; }},
        {"bits 23 to 30 are ignored", [](auto& t, auto&) { t.vin[0].sequence = 0x7F800005; }},
        {"relative lock exactly met", [](auto& t, auto& c) { t.vin[0].sequence = c.height - 50; }},
        {"coinbase matured at height + 100",
         [](auto& t, auto& c) {
             t.vin[1].prevout = c_;
             // 110 - 10 = 100, the first height at which the coinbase can be spent.
             c.height = 110;
         }},
        {"one output of exactly the money limit",
         [](auto& t, auto&) { t.vout[0].value = kMax; }},  // totals are not compared here
    };
    for (const auto& c : cases) {
        Context ctx = BaseContext();
        primitives::CTransaction tx = BaseTx(ctx);
        c.mutate(tx, ctx);
        Resign(tx, ctx);
        std::string reason;
        EXPECT_TRUE(Validate(tx, ctx, &reason)) << c.name << ": " << reason;
    }
}

TEST_F(TxValidationTest, RelativeLockFiveBlocks) {
    Context ctx = BaseContext();
    primitives::CTransaction tx = BaseTx(ctx);
    tx.vin[0].sequence = 5;
    Resign(tx, ctx);
    std::string reason;
    // The coin was created at height 50 and the sequence asks for 5 blocks, so 54 is one too low
    // and 55 is the first height that passes.
    ctx.height = 54;
    EXPECT_FALSE(Validate(tx, ctx, &reason));
    EXPECT_EQ(reason, "relative height lock_time not yet satisfied");
    // No new signature is needed, because the height belongs to the context and not to the
    // transaction.
    ctx.height = 55;
    EXPECT_TRUE(Validate(tx, ctx, &reason)) << reason;
}

TEST_F(TxValidationTest, FailureKeepsKeysGatheredBeforeTheFailingInput) {
    const Context ctx = BaseContext();
    primitives::CTransaction tx = BaseTx(ctx);
    // Flipping one bit keeps the signature's length and leaves the reveal intact, so input 1 gets
    // through the earlier checks and fails at the signature itself.
    tx.vin[1].witness[1][0] ^= 1;
    std::vector<primitives::Hash256> revealed;
    std::string reason;
    EXPECT_FALSE(Validate(tx, ctx, &reason, &revealed));
    EXPECT_EQ(reason, "Dilithium signature failure");
    // Both keys were recorded before the signature of input 1 was checked.
    EXPECT_EQ(revealed, (std::vector<primitives::Hash256>{keys_[0]->key_hash, keys_[1]->key_hash}));
}

TEST_F(TxValidationTest, SetsAreOnlyRead) {
    const Context ctx = BaseContext();
    const Context copy = ctx;
    // BaseTx takes the context as const too, so a difference below would come from validation.
    ASSERT_TRUE(Validate(BaseTx(ctx), ctx, nullptr));
    EXPECT_EQ(ctx.coins, copy.coins);
    EXPECT_EQ(ctx.revealed, copy.revealed);
}

}  // namespace
}  // namespace brivane::consensus
