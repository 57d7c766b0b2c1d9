/*
 * Checks the relay policy for single transactions and packages, and the replace-by-fee signal.
 * Changed copies of a passing transaction are matched against exact reason strings, so a case that
 * breaks two rules also fixes which check comes first. No keys or coins are involved: the policy
 * calls receive only transactions.
 */
#include "consensus/policy.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace brivane::consensus {
namespace {

// Built at full size and then given their prefix: growing a short vector instead draws a false
// -Warray-bounds from GCC 12 at -O3.
std::vector<uint8_t> P2BH() {
    std::vector<uint8_t> s(34, 0x11);
    s[0] = 0x51;
    s[1] = 0x20;
    return s;
}

// Four header bytes and a 32-byte program make 36. Bytes 1 and 2 hold the selector, low byte
// first, so 01 00 is selector 1; 0x20 is the program length.
std::vector<uint8_t> Form36() {
    std::vector<uint8_t> s(36, 0x22);
    s[0] = 0x00;
    s[1] = 0x01;
    s[2] = 0x00;
    s[3] = 0x20;
    return s;
}

// The two txids differ so that the inputs do not count as a double spend in the package checks.
// Placeholder witness bytes are enough to pass, and so is an output value of zero.
primitives::CTransaction StandardTx() {
    primitives::CTransaction tx;
    tx.vin.resize(2);
    tx.vin[0].prevout.txid[0] = 1;
    tx.vin[1].prevout.txid[0] = 2;
    tx.vin[0].witness = {{1}, {2}};
    tx.vout = {primitives::CTxOut{5, P2BH()}, primitives::CTxOut{0, Form36()}};
    return tx;
}

TEST(PolicyTest, StandardTransactionPasses) {
    std::string reason = "unchanged";
    EXPECT_TRUE(IsStandardTransaction(StandardTx(), &reason));
    EXPECT_EQ(reason, "unchanged");
}

TEST(PolicyTest, EveryRefusalHasItsReason) {
    using Mutation = std::function<void(primitives::CTransaction&)>;
    // Rows that break two rules pin the order: the coinbase shape is reported before missing
    // outputs, and missing outputs before a filled unlocking_descriptor. The size limit is
    // inclusive: 10,001 bytes is too large, while 10,000 gets past that check and fails on its
    // form.
    const struct {
        const char* name;
        Mutation mutate;
        const char* reason;
    } cases[] = {
        {"coinbase shape, no outputs",
         [](auto& t) {
             t.vin.resize(1);
             t.vin[0].prevout.SetNull();
             t.vout.clear();
         },
         "coinbase transactions are not relayed"},
        {"no inputs", [](auto& t) { t.vin.clear(); }, "transaction has no inputs"},
        {"no outputs", [](auto& t) { t.vin[0].unlocking_descriptor = {1}; t.vout.clear(); },
         "transaction has no outputs"},
        {"unlocking descriptor", [](auto& t) { t.vin[1].unlocking_descriptor = {1}; },
         "unlocking_descriptor must be empty for standard P2BH spends"},
        {"script over 10,000 bytes", [](auto& t) { t.vout[1].script_pubkey.assign(10'001, 0); },
         "script too large for standard relay"},
        {"script of exactly 10,000 bytes", [](auto& t) { t.vout[1].script_pubkey.assign(10'000, 0); },
         "non-standard scriptPubKey"},
        {"empty script", [](auto& t) { t.vout[0].script_pubkey.clear(); }, "non-standard scriptPubKey"},
        {"unknown form", [](auto& t) { t.vout[0].script_pubkey[1] = 0x21; }, "non-standard scriptPubKey"},
    };
    for (const auto& c : cases) {
        primitives::CTransaction tx = StandardTx();
        c.mutate(tx);
        std::string reason;
        EXPECT_FALSE(IsStandardTransaction(tx, &reason)) << c.name;
        EXPECT_EQ(reason, c.reason) << c.name;
        EXPECT_FALSE(IsStandardTransaction(tx, nullptr)) << c.name;
    }
    // A null outpoint among two inputs is not the coinbase shape: policy does not catch it.
    primitives::CTransaction two = StandardTx();
    two.vin[0].prevout.SetNull();
    EXPECT_TRUE(IsStandardTransaction(two, nullptr));
}

TEST(PolicyTest, Package) {
    std::string reason;
    EXPECT_FALSE(CheckPackageStandard({}, &reason));
    EXPECT_EQ(reason, "empty package");

    const primitives::CTransaction a = StandardTx();
    primitives::CTransaction b = StandardTx();
    // Without new outpoints b would spend the same ones as a, and the package would be refused.
    b.vin[0].prevout.txid[0] = 3;
    b.vin[1].prevout.txid[0] = 4;
    EXPECT_TRUE(CheckPackageStandard({a, b}, nullptr));

    primitives::CTransaction conflicting = b;
    // The clash is between input 1 of one transaction and input 0 of the other, so comparing
    // inputs position by position would miss it.
    conflicting.vin[1].prevout = a.vin[0].prevout;
    EXPECT_FALSE(CheckPackageStandard({a, conflicting}, &reason));
    EXPECT_EQ(reason, "package double-spends the same outpoint");

    primitives::CTransaction self_double = a;
    self_double.vin[1].prevout = self_double.vin[0].prevout;
    EXPECT_FALSE(CheckPackageStandard({self_double}, &reason));
    EXPECT_EQ(reason, "package double-spends the same outpoint");

    // Built from b, which shares no outpoint with a, so the only reason left is the one from the
    // single-transaction check, passed on unchanged.
    primitives::CTransaction nonstandard = b;
    nonstandard.vout.clear();
    EXPECT_FALSE(CheckPackageStandard({a, nonstandard}, &reason));
    EXPECT_EQ(reason, "transaction has no outputs");
}

TEST(PolicyTest, SignalsRBF) {
    primitives::CTransaction tx = StandardTx();
    EXPECT_FALSE(SignalsRBF(tx));
    // One signalling input is enough, whatever its position. 0xFFFFFFFE already signals here,
    // whereas BIP 125 starts one lower; the resize below drops this input and the signal with it.
    tx.vin[1].sequence = 0xFFFFFFFE;
    EXPECT_TRUE(SignalsRBF(tx));
    tx.vin.resize(1);
    EXPECT_FALSE(SignalsRBF(tx));
    tx.vin[0].sequence = 0;
    EXPECT_TRUE(SignalsRBF(tx));
    EXPECT_FALSE(SignalsRBF(primitives::CTransaction{}));
}

}  // namespace
}  // namespace brivane::consensus
