/*
 * Pins the hash that an input's signature covers. Fixed digests guard the exact byte layout, and
 * the remaining tests change one thing at a time to separate what the hash commits to from what it
 * leaves out. The hash depends on the transaction, the input index and the coin being spent.
 * TransactionSighasher must give the same result as the one-shot ComputeSighash for each input.
 */
#include "consensus/sighash.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "test_util/hex.h"

namespace brivane::consensus {
namespace {

using test::Hex;

// The known digests depend on every committed value here, so changing one means computing them
// again. The second txid counts 0 to 31, which makes a reversed byte order visible, and the second
// output has an empty script to cover a zero length.
primitives::CTransaction SampleTx() {
    primitives::CTransaction tx;
    tx.version = 2;
    tx.lock_time = 7;
    primitives::CTxIn a;
    a.prevout.txid.bytes.fill(0x11);
    a.prevout.index = 3;
    a.sequence = 0xFFFFFFFE;
    primitives::CTxIn b;
    for (uint8_t i = 0; i < 32; ++i) b.prevout.txid[i] = i;
    b.prevout.index = 0;
    b.sequence = 5;
    tx.vin = {a, b};
    std::vector<uint8_t> script = {0x51, 0x20};
    script.resize(34, 0xCD);
    tx.vout = {primitives::CTxOut{123456789, script}, primitives::CTxOut{1, {}}};
    return tx;
}

// Only the value varies between calls. The script is 34 bytes long, so index 33, changed in a
// later test, is its last byte.
Coin P2BHCoin(primitives::Amount value) {
    std::vector<uint8_t> script = {0x51, 0x20};
    script.resize(34, 0xAB);
    return Coin{value, script, 0, false};
}

// Known answers computed independently from the preimage layout (Python hashlib.sha3_256).
TEST(SighashTest, KnownAnswers) {
    const primitives::CTransaction tx = SampleTx();
    EXPECT_EQ(Hex(ComputeSighash(tx, 0, P2BHCoin(5'000'000'000)).span()),
              "9f7103c3b5c52d938d46d2e5bae78a283184bdd46f235c88134f541bfd820b66");
    EXPECT_EQ(Hex(ComputeSighash(tx, 1, P2BHCoin(5'000'000'000)).span()),
              "7470b3741ed69b89b6bbfbd8d9c367883599d4fa535dbca669cf5bf2dbf6db51");
    // A 253-byte spent script takes the three-byte length prefix FD FD 00.
    EXPECT_EQ(Hex(ComputeSighash(tx, 1, Coin{42, std::vector<uint8_t>(253, 0x07), 0, false}).span()),
              "f35d5b1630fffd4c2a279fd96ff9809c446786f2b695c52c207833064d85a228");
}

TEST(SighashTest, IndexOutOfRangeThrows) {
    const primitives::CTransaction tx = SampleTx();
    // EXPECT_THROW checks only the type, so the message is compared by hand. Index 2 is the first
    // one out of range for two inputs.
    try {
        (void)ComputeSighash(tx, 2, P2BHCoin(1));
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "sighash input index out of range");
    }
    EXPECT_THROW((void)ComputeSighash(primitives::CTransaction{}, 0, P2BHCoin(1)), std::runtime_error);
    EXPECT_THROW((void)TransactionSighasher(tx).Compute(2, P2BHCoin(1)), std::runtime_error);
}

// Signatures are carried in the witness, so a hash that covered it would depend on its own
// signature. Both the signed input and the other one are tried.
TEST(SighashTest, WitnessAndDescriptorsDoNotEnterTheHash) {
    const primitives::CTransaction tx = SampleTx();
    const primitives::Hash256 base = ComputeSighash(tx, 0, P2BHCoin(9));
    for (std::size_t i = 0; i < tx.vin.size(); ++i) {
        primitives::CTransaction changed = tx;
        changed.vin[i].witness = {{1, 2, 3}, {4}};
        EXPECT_EQ(ComputeSighash(changed, 0, P2BHCoin(9)), base);
        changed.vin[i].unlocking_descriptor = {0xFF};
        EXPECT_EQ(ComputeSighash(changed, 0, P2BHCoin(9)), base);
    }
}

TEST(SighashTest, EveryCommittedFieldChangesTheHash) {
    const primitives::CTransaction tx = SampleTx();
    const primitives::Hash256 base = ComputeSighash(tx, 0, P2BHCoin(9));
    // The hash is taken for input 0 throughout, so the "other" rows show that it also covers
    // inputs it does not sign for. After the swap, index 0 names a different input.
    const std::vector<std::pair<const char*, std::function<void(primitives::CTransaction&)>>> cases = {
        {"version", [](auto& t) { t.version = 3; }},
        {"lock_time", [](auto& t) { t.lock_time = 8; }},
        {"own sequence", [](auto& t) { t.vin[0].sequence = 0; }},
        {"other sequence", [](auto& t) { t.vin[1].sequence = 6; }},
        {"other prevout txid", [](auto& t) { t.vin[1].prevout.txid[5] ^= 1; }},
        {"other prevout index", [](auto& t) { t.vin[1].prevout.index = 1; }},
        {"own prevout index", [](auto& t) { t.vin[0].prevout.index = 4; }},
        {"output value", [](auto& t) { t.vout[1].value = 2; }},
        {"output script", [](auto& t) { t.vout[1].script_pubkey = {0}; }},
        {"output removed", [](auto& t) { t.vout.pop_back(); }},
        {"input order", [](auto& t) { std::swap(t.vin[0], t.vin[1]); }},
    };
    for (const auto& [name, mutate] : cases) {
        primitives::CTransaction changed = tx;
        mutate(changed);
        EXPECT_NE(ComputeSighash(changed, 0, P2BHCoin(9)), base) << name;
    }
    EXPECT_NE(ComputeSighash(tx, 0, P2BHCoin(10)), base) << "spent value";
    Coin other_script = P2BHCoin(9);
    other_script.script_pubkey[33] ^= 1;
    EXPECT_NE(ComputeSighash(tx, 0, other_script), base) << "spent script";
    // Height and coinbase flag of the spent coin are not committed to.
    EXPECT_EQ(ComputeSighash(tx, 0, Coin{9, P2BHCoin(9).script_pubkey, 55, true}), base);
}

// Value and script are equal for both inputs, so the difference has to come from the input itself.
// Otherwise a signature for one input would also be valid for the other.
TEST(SighashTest, InputsSpendingIdenticalCoinsDiffer) {
    const primitives::CTransaction tx = SampleTx();
    EXPECT_NE(ComputeSighash(tx, 0, P2BHCoin(9)), ComputeSighash(tx, 1, P2BHCoin(9)));
}

TEST(SighashTest, SighasherMatchesOneShotForEveryInput) {
    primitives::CTransaction tx = SampleTx();
    // Appends 38 copies of the second input. They share its txid, so the loop below numbers the
    // outpoints to keep them distinct.
    tx.vin.resize(40, tx.vin[1]);
    for (uint32_t i = 0; i < tx.vin.size(); ++i) tx.vin[i].prevout.index = i;
    // A single hasher serves all 40 inputs, each with a different coin value, so anything left
    // over from an earlier Compute call would show up as a mismatch.
    const TransactionSighasher hasher(tx);
    for (std::size_t i = 0; i < tx.vin.size(); ++i)
        EXPECT_EQ(hasher.Compute(i, P2BHCoin(i)), ComputeSighash(tx, i, P2BHCoin(i))) << i;
}

}  // namespace
}  // namespace brivane::consensus
