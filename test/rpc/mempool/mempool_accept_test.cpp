// Admission against a real regtest chain with signed ML-DSA spends: the order of the checks
// (each row fails at exactly one of them), spends of pool outputs, replacement, and a pool
// whose byte limit is below one transaction.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "primitives/transaction_serialize.h"
#include "rpc/mining_test_util.h"

namespace brivane::rpc {
namespace {

using Access = RpcServerTestAccess;
using test::SpendInput;
using test::TestKey;

// Sequence number that signals a transaction may be replaced. The default 0xFFFFFFFF in Coinbase()
// gives no such signal.
constexpr uint32_t kRbf = 0xFFFFFFFD;

// Builds and admits signed spends against `view`, which Spend() uses for amounts and for signing.
// Coins are added to `view` when a transaction is accepted but not taken out when spent, so a test
// can spend the same coin twice to build a conflict.
class MempoolAcceptTest : public test::FundedChainTest {
protected:
    void SetUp() override {
        FundedChainTest::SetUp();
        view = fixture.Coins();
    }

    // Admits `tx` and returns the reason ("" when accepted).
    std::string Admit(const primitives::CTransaction& tx, RpcServer* target = nullptr) {
        // The non-empty start value shows that acceptance clears the reason: if the call left the
        // string alone on success, the comparison below would fail.
        std::string reason = "stale";
        const bool accepted = (target ? target : server.get())->AcceptToMempool(tx, &reason, std::nullopt);
        EXPECT_EQ(accepted, reason.empty()) << reason;
        // Outputs of a refused transaction stay out of `view`. Outputs accepted by a server passed
        // as `target` go into the same `view` as those of `server`.
        if (accepted) AddOutputs(tx);
        return reason;
    }

    // Makes the outputs of `tx` spendable by later MakeSpend calls.
    void AddOutputs(const primitives::CTransaction& tx) {
        const primitives::Hash256 txid = tx.GetTxid();
        for (uint32_t i = 0; i < tx.vout.size(); ++i)
            view.InsertOrAssign(primitives::COutPoint{txid, i},
                                consensus::Coin{tx.vout[i].value, tx.vout[i].script_pubkey, 0, false});
    }

    // The result of Find() is dereferenced unchecked, so the outpoint must be a funded coinbase or
    // an output of a transaction that Admit() accepted.
    primitives::Amount ValueOf(const primitives::COutPoint& outpoint) const { return view.Find(outpoint)->value; }

    // Spends `inputs` into one output per payee, sharing everything but `fee` evenly.
    primitives::CTransaction Spend(const std::vector<SpendInput>& inputs, const std::vector<const TestKey*>& payees,
                                   uint64_t fee) {
        // Needs at least one payee and a fee no larger than the inputs' total, since the share is
        // an unsigned subtraction followed by a division.
        primitives::Amount total = 0;
        for (const SpendInput& in : inputs) total += ValueOf(in.outpoint);
        std::vector<primitives::CTxOut> outs;
        for (std::size_t i = 0; i < payees.size(); ++i) {
            const primitives::Amount share = (total - fee) / payees.size();
            // The first output also takes the remainder, so the fee is exact. With 11 left for two
            // payees the share is 5 and the outputs are 6 and 5; dropping the odd unit would raise
            // the fee by one.
            outs.push_back({share + (i == 0 ? (total - fee) % payees.size() : 0), payees[i]->script});
        }
        return test::MakeSpend(inputs, view, std::move(outs));
    }

    // `funded` is a block height counted from 1, while `keys` counts from 0: the coinbase of
    // height 1 belongs to keys[0]. Passing 0 would index outside the keys.
    SpendInput Coinbase(uint32_t funded, uint32_t sequence = 0xFFFFFFFF) {
        return {fixture.CoinbaseOutPoint(funded), &keys[funded - 1], sequence};
    }

    consensus::UTXOSet view;
};

// Base bytes weigh four and witness bytes one; adding 3 before dividing rounds up. With base 100
// and witness 5 the weight is 405, and (405 + 3) / 4 gives 102 rather than 101.
uint64_t VbytesOf(const primitives::CTransaction& tx) {
    const primitives::SerializedSizes sizes = primitives::GetTransactionSizes(tx);
    return (4 * sizes.base + sizes.witness + 3) / 4;
}

TEST_F(MempoolAcceptTest, EachCheckRefusesWithItsOwnTextInOrder) {
    const TestKey payee = TestKey::Generate();
    // Signed but not submitted until the rows are done. Most rows copy it and break one thing, and
    // its later acceptance shows that the refusals came from those edits.
    const primitives::CTransaction good = Spend({Coinbase(1)}, {&payee}, 10'000);

    // `make` is a function so that a row's transaction is built only when its turn comes; the
    // immature coinbase row also mines a block while building.
    struct Row {
        const char* name;
        std::function<primitives::CTransaction()> make;
        std::string reason;  // a trailing '*' compares the prefix only
    };
    const std::vector<Row> rows = {
        {"coinbase shape", [&] { return fixture.Tip().vtx[0]; }, "coinbase transaction"},
        {"non-standard output",
         [&] {
             // This edit breaks the signature too. Getting the standardness text rather than a
             // consensus one shows which check runs first; the same holds for the next rows that
             // edit `good`.
             auto tx = good;
             tx.vout[0].script_pubkey = {0x6a};
             return tx;
         },
         "non-standard: non-standard scriptPubKey"},
        {"no outputs",
         [&] {
             auto tx = good;
             tx.vout.clear();
             return tx;
         },
         "non-standard: transaction has no outputs"},
        {"over a million bytes",
         [&] {
             // The added witness item alone is over 1,000,000 bytes, so the row does not depend on
             // the size of the rest.
             auto tx = good;
             tx.vin[0].witness.push_back(std::vector<uint8_t>(1'000'001, 7));
             return tx;
         },
         "transaction too large"},
        {"same outpoint twice",
         [&] {
             auto tx = good;
             tx.vin.push_back(tx.vin[0]);
             return tx;
         },
         "duplicate input outpoint"},
        {"unknown coin",
         [&] {
             auto tx = good;
             tx.vin[0].prevout.index = 7;
             return tx;
         },
         "missing UTXO"},
        {"signature no longer matches",
         [&] {
             // Lowering the output by one only raises the fee by one, so amounts and fee stay
             // acceptable and the signature, which covers the outputs, is what fails.
             auto tx = good;
             tx.vout[0].value -= 1;
             return tx;
         },
         "consensus: *"},
        {"immature coinbase",
         [&] {
             // The block just mined is the tip, so its coinbase is as young as a coin can be. The
             // spend takes fixture.Coins() because `view` was filled before this block existed.
             fixture.MineBlocks(1, {keys[4].script});
             Feed(fixture);
             return test::MakeSpend({{fixture.CoinbaseOutPoint(fixture.Height()), &keys[4]}}, fixture.Coins(),
                                    {{1000, payee.script}});
         },
         "consensus: coinbase maturity not reached"},
        {"outputs above inputs",
         [&] { return test::MakeSpend({Coinbase(2)}, view, {{ValueOf(Coinbase(2).outpoint) + 1, payee.script}}); },
         "fee computation failed"},
        {"no fee", [&] { return Spend({Coinbase(2)}, {&payee}, 0); }, "min relay fee not met (fee=0 required=*"},
    };
    for (const Row& row : rows) {
        const std::string reason = Admit(row.make());
        if (!row.reason.empty() && row.reason.back() == '*') {
            // rfind with start position 0 can match only at the beginning, so this is a prefix
            // test: "consensus: *" compares the 11 characters before the star.
            EXPECT_EQ(reason.rfind(row.reason.substr(0, row.reason.size() - 1), 0), 0U) << row.name << ": " << reason;
        } else {
            EXPECT_EQ(reason, row.reason) << row.name;
        }
    }
    EXPECT_EQ(Access::Size(*server), 0U);
    EXPECT_EQ(Admit(good), "");
    // The second submission spends the same coin as the entry in the pool, yet it is reported as a
    // duplicate and not as a conflict that lacks the replacement signal.
    EXPECT_EQ(Admit(good), "already in mempool");
    EXPECT_EQ(Access::Size(*server), 1U);
    EXPECT_EQ(Access::Inconsistency(*server), "");
}

TEST_F(MempoolAcceptTest, TheFeeFloorIsMetExactlyAndTheRequirementIsPrintedAsItsCeiling) {
    const TestKey payee = TestKey::Generate();
    // Measured on a draft with no fee. This works because a different fee changes only the
    // output's amount, not the transaction's size.
    const uint64_t vbytes = VbytesOf(Spend({Coinbase(1)}, {&payee}, 0));
    EXPECT_EQ(Admit(Spend({Coinbase(1)}, {&payee}, vbytes - 1)),
              "min relay fee not met (fee=" + std::to_string(vbytes - 1) + " required=" + std::to_string(vbytes) + ")");
    Access::SetMinFee(*server, 1.5);  // the pool is empty, so this attempt halves it back to 1.0 first
    // Half of 1.5 is 0.75, which is lifted to the lower bound 1.0. A fee of one per vbyte is then
    // just enough; at 1.5 it would be refused.
    EXPECT_EQ(Admit(Spend({Coinbase(1)}, {&payee}, vbytes)), "");
    EXPECT_EQ(Access::MinFee(*server), 1.0);
}

TEST_F(MempoolAcceptTest, PoolOutputsAreSpendableAndEachKeyMayBeRevealedOnce) {
    const TestKey shared = TestKey::Generate();
    const TestKey payee = TestKey::Generate();
    const primitives::CTransaction parent = Spend({Coinbase(1)}, {&shared, &shared}, 10'000);
    ASSERT_EQ(Admit(parent), "");
    // Admit() has put the parent's outputs into `view`, so the child can be signed although its
    // coin exists only in the pool.
    const primitives::CTransaction child = Spend({{test::OutPointOf(parent, 0), &shared}}, {&payee}, 10'000);
    EXPECT_EQ(Admit(child), "");
    // Spending the parent's other output reveals the key the child revealed already.
    EXPECT_EQ(Admit(Spend({{test::OutPointOf(parent, 1), &shared}}, {&payee}, 10'000)),
              "public key already revealed in mempool");
    // The parent has outputs 0 and 1, so index 2 is the first that does not exist. The stale
    // signature does not matter, as the coin lookup comes first.
    auto past_end = child;
    past_end.vin[0].prevout.index = 2;
    EXPECT_EQ(Admit(past_end), "missing UTXO");
    EXPECT_EQ(Access::Size(*server), 2U);
}

// The pool keeps each entry's revealed keys from its admission: the entry's removal must free
// exactly those, or a later spend of the same key stays refused for good.
TEST_F(MempoolAcceptTest, AKeyIsFreeAgainOnceTheEntryThatRevealedItExpired) {
    constexpr uint64_t kExpiry = 100;
    constexpr int64_t kOld = 1'000'000;
    // The limit of 0 bytes does not make the pool refuse or evict entries, unlike the small
    // non-zero limit in the "mempool full" test.
    auto expiring = std::make_unique<RpcServer>(nullptr, true, *chain, nullptr, nullptr, nullptr, nullptr, false,
                                                std::string(), false, false, 0, std::string(), kExpiry, 0, 0);
    const TestKey shared = TestKey::Generate();
    const TestKey payee = TestKey::Generate();
    const primitives::CTransaction parent = Spend({Coinbase(1)}, {&shared, &shared}, 10'000);
    ASSERT_EQ(Admit(parent, expiring.get()), "");
    const primitives::CTransaction revealer = Spend({{test::OutPointOf(parent, 0), &shared}}, {&payee}, 10'000);
    std::string reason;
    // Called directly because Admit() cannot pass a first-seen time. The outputs of `revealer`
    // therefore do not enter `view`, and nothing below spends them.
    ASSERT_TRUE(expiring->AcceptToMempool(revealer, &reason, kOld)) << reason;
    const primitives::CTransaction sibling = Spend({{test::OutPointOf(parent, 1), &shared}}, {&payee}, 10'000);
    EXPECT_EQ(Admit(sibling, expiring.get()), "public key already revealed in mempool");

    testing::internal::CaptureStderr();
    // The age is exactly 100 seconds, which already counts as expired. The parent was stamped with
    // the current time, far later than the time passed here, so it stays and its output 1 is still
    // spendable.
    expiring->ExpireMempool(static_cast<uint64_t>(kOld) + kExpiry);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[mempool] expired 1 transactions\n");
    ASSERT_FALSE(Access::Contains(*expiring, revealer.GetTxid()));
    ASSERT_TRUE(Access::Contains(*expiring, parent.GetTxid())) << "first seen now: not expired";
    // The very transaction refused above is accepted unchanged; only the key's release by the
    // expiry differs.
    EXPECT_EQ(Admit(sibling, expiring.get()), "");
    EXPECT_EQ(Access::Inconsistency(*expiring), "");
}

TEST_F(MempoolAcceptTest, ReplacementNeedsSignalAFeeBumpAndAHigherRate) {
    const TestKey a = TestKey::Generate();
    const TestKey b = TestKey::Generate();
    const primitives::CTransaction final_tx = Spend({Coinbase(1)}, {&a}, 10'000);
    ASSERT_EQ(Admit(final_tx), "");
    // The fee is five times that of `final_tx`, so the missing signal is the only reason left to
    // refuse.
    EXPECT_EQ(Admit(Spend({Coinbase(1)}, {&b}, 50'000)), "conflicting tx does not signal RBF");

    // The signal counts on the transaction being replaced. The replacements below use the default
    // sequence and do not signal themselves.
    const primitives::CTransaction old = Spend({Coinbase(2, kRbf)}, {&a}, 10'000);
    ASSERT_EQ(Admit(old), "");
    const primitives::CTransaction descendant = Spend({{test::OutPointOf(old, 0), &a, kRbf}}, {&b}, 10'000);
    ASSERT_EQ(Admit(descendant), "");
    // Same shape as `old` with a higher fee, so its rate is higher as well and only the size of
    // the bump, 1,000 over 10,000, can fail.
    EXPECT_EQ(Admit(Spend({Coinbase(2)}, {&b}, 11'000)), "rbf insufficient fee bump");
    // More fee than the bump needs, spread over so many more bytes that the rate falls.
    std::vector<const TestKey*> many(40, &b);
    EXPECT_EQ(Admit(Spend({Coinbase(2)}, many, 11'100)), "rbf feerate too low");
    EXPECT_EQ(Access::Size(*server), 3U) << "a refused replacement removes nothing";

    // The replacement takes out the old transaction and its descendant, and may reveal the key
    // the old one revealed.
    const primitives::CTransaction replacement = Spend({Coinbase(2)}, {&b}, 30'000);
    EXPECT_EQ(Admit(replacement), "");
    EXPECT_FALSE(Access::Contains(*server, old.GetTxid()));
    // The descendant spent an output of `old`, so leaving it would keep an entry whose input no
    // longer exists.
    EXPECT_FALSE(Access::Contains(*server, descendant.GetTxid()));
    EXPECT_TRUE(Access::Contains(*server, replacement.GetTxid()));
    EXPECT_EQ(Access::Inconsistency(*server), "");
}

TEST_F(MempoolAcceptTest, ARefusedReplacementLeavesWhatItWouldHaveReplaced) {
    const TestKey shared = TestKey::Generate();
    const TestKey payee = TestKey::Generate();
    // `other` reveals `shared`'s key without conflicting with anything below.
    const primitives::CTransaction funding = Spend({Coinbase(1)}, {&shared, &shared}, 10'000);
    // Admitted first so that both of its outputs are in `view`: output 0 is spent at once to
    // reveal the key, output 1 is kept for the refused attempt.
    ASSERT_EQ(Admit(funding), "");
    ASSERT_EQ(Admit(Spend({{test::OutPointOf(funding, 0), &shared}}, {&payee}, 10'000)), "");
    const primitives::CTransaction old = Spend({Coinbase(2, kRbf)}, {&shared, &shared}, 10'000);
    ASSERT_EQ(Admit(old), "");

    // Would replace `old`, but reveals the key of a transaction it does not replace.
    EXPECT_EQ(Admit(Spend({Coinbase(2), {test::OutPointOf(funding, 1), &shared}}, {&payee}, 500'000)),
              "public key already revealed in mempool");
    EXPECT_TRUE(Access::Contains(*server, old.GetTxid()));
    // Would replace `old` while spending one of its outputs.
    EXPECT_EQ(Admit(Spend({Coinbase(2), {test::OutPointOf(old, 1), &shared}}, {&payee}, 500'000)), "missing UTXO");
    // That attempt also revealed a key already in the pool, yet the missing coin was reported:
    // inputs are resolved before keys are compared, and outputs of a transaction about to be
    // replaced do not count as coins.
    EXPECT_TRUE(Access::Contains(*server, old.GetTxid()));
    EXPECT_EQ(Access::Size(*server), 3U);
    EXPECT_EQ(Access::Inconsistency(*server), "");
}

TEST_F(MempoolAcceptTest, FiveConflictsMayBeReplacedButNotSix) {
    std::vector<TestKey> owners;
    for (int i = 0; i < 6; ++i) owners.push_back(TestKey::Generate());
    std::vector<const TestKey*> payees;
    // Pointers are taken only after `owners` is complete, since a push_back that reallocates would
    // leave earlier ones dangling.
    for (const TestKey& owner : owners) payees.push_back(&owner);
    const primitives::CTransaction fan = Spend({Coinbase(1)}, payees, 10'000);
    ASSERT_EQ(Admit(fan), "");
    std::vector<SpendInput> inputs;
    const TestKey sink = TestKey::Generate();
    for (uint32_t i = 0; i < 6; ++i) {
        // Each input is used twice: alone in a pool transaction that signals replacement, and
        // later with the others in one spend that conflicts with all of those.
        inputs.push_back({test::OutPointOf(fan, i), &owners[i], kRbf});
        ASSERT_EQ(Admit(Spend({inputs.back()}, {&sink}, 10'000)), "") << i;
    }
    ASSERT_EQ(Access::Size(*server), 7U);
    EXPECT_EQ(Admit(Spend(inputs, {&sink}, 1'000'000)), "too many conflicts");
    // Dropping the last input leaves five conflicts, and the spender of the fan's output 5 is no
    // longer touched. The pool goes from 7 to 7 - 5 + 1 = 3.
    inputs.pop_back();
    EXPECT_EQ(Admit(Spend(inputs, {&sink}, 1'000'000)), "");
    EXPECT_EQ(Access::Size(*server), 3U);  // the fan, the sixth spender and the replacement
    EXPECT_EQ(Access::Inconsistency(*server), "");
}

TEST_F(MempoolAcceptTest, ATransactionTheTrimEvictsAtOnceIsNotAccepted) {
    // Even the smallest ML-DSA signature takes 2,420 bytes, so no signed spend fits in 1,000. The
    // transaction passes the checks, is inserted, and is then evicted by the trim, which must be
    // reported as a refusal.
    auto tiny = std::make_unique<RpcServer>(nullptr, true, *chain, nullptr, nullptr, nullptr, nullptr, false,
                                            std::string(), false, false, /*limit=*/1000, std::string(), 0, 0, 0);
    const TestKey payee = TestKey::Generate();
    EXPECT_EQ(Admit(Spend({Coinbase(1)}, {&payee}, 10'000), tiny.get()), "mempool full");
    EXPECT_EQ(Access::Size(*tiny), 0U);
    // The byte count must fall back with the entry; a leftover would make later trims evict too
    // much.
    EXPECT_EQ(Access::Bytes(*tiny), 0U);
}

TEST_F(MempoolAcceptTest, PeersMayNotRelayACoinbaseAndTheProvidersServeWhatWasAdmitted) {
    std::string reason;
    EXPECT_FALSE(server->AcceptTxFromPeer(fixture.Tip().vtx[0], &reason));
    EXPECT_EQ(reason, "coinbase transaction");

    const TestKey payee = TestKey::Generate();
    const primitives::CTransaction tx = Spend({Coinbase(1)}, {&payee}, 10'000);
    EXPECT_TRUE(server->AcceptTxFromPeer(tx, &reason)) << reason;
    EXPECT_TRUE(server->HasMempoolTx(tx.GetTxid()));
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(server->GetMempoolTx(tx.GetTxid(), &bytes));
    std::vector<uint8_t> expected;
    primitives::SerializeTransaction(tx, expected, true);
    EXPECT_EQ(bytes, expected);
    // The transaction is in the pool, so the null output pointer alone makes this return false.
    EXPECT_FALSE(server->GetMempoolTx(tx.GetTxid(), nullptr));
}

}  // namespace
}  // namespace brivane::rpc
