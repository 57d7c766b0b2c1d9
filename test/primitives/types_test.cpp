/*
 * Checks the rules that the plain value types keep without any serialization: what counts as null,
 * the default field values, the coinbase shape, equality, the hash used for set lookup, and the
 * money range. Most tests start from a default object and change one field at a time, so a failure
 * points to the field that was missed.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "primitives/amount.h"
#include "primitives/block.h"
#include "primitives/hash256.h"
#include "primitives/transaction.h"

namespace brivane::primitives {
namespace {

TEST(OutPoint, NullOnlyForZeroTxidAndMaxIndex) {
    COutPoint p;
    EXPECT_FALSE(p.IsNull()) << "default outpoint has index 0";
    p.index = 0xFFFFFFFF;
    EXPECT_TRUE(p.IsNull());
    // First, middle and last byte, to catch a null check that looks at only part of the txid.
    for (std::size_t i : {std::size_t{0}, std::size_t{17}, std::size_t{31}}) {
        COutPoint q;
        q.index = 0xFFFFFFFF;
        q.txid[i] = 1;
        EXPECT_FALSE(q.IsNull()) << "non-zero txid byte " << i;
    }
    COutPoint r{Hash256{}, 0xFFFFFFFE};
    EXPECT_FALSE(r.IsNull());
    // With the txid set and the index one below the null value, SetNull has to reset both fields.
    r.txid[5] = 9;
    r.SetNull();
    EXPECT_TRUE(r.IsNull());
}

TEST(Types, Defaults) {
    const CTxIn in;
    EXPECT_TRUE(in.prevout.txid.IsNull());
    EXPECT_EQ(in.prevout.index, 0U);
    // Index 0 keeps a default input from looking like a coinbase input; that takes a call to
    // SetNull.
    EXPECT_FALSE(in.prevout.IsNull());
    EXPECT_TRUE(in.unlocking_descriptor.empty());
    EXPECT_TRUE(in.witness.empty());
    EXPECT_EQ(in.sequence, 0xFFFFFFFFU);

    const CTransaction tx;
    EXPECT_EQ(tx.version, 1U);
    EXPECT_EQ(tx.lock_time, 0U);
    EXPECT_FALSE(tx.HasWitness());

    const CBlockHeader header;
    EXPECT_EQ(header.version, 1U);
    EXPECT_TRUE(header.prev_block_hash.IsNull());
    EXPECT_EQ(header.time, 0U);
}

TEST(Types, WitnessAndCoinbaseShape) {
    CTransaction tx;
    tx.vin.resize(2);
    EXPECT_FALSE(tx.HasWitness());
    tx.vin[1].witness.emplace_back();  // one empty item still makes a non-empty stack
    EXPECT_TRUE(tx.HasWitness());

    EXPECT_FALSE(tx.IsCoinBase());
    tx.vin[0].prevout.SetNull();
    EXPECT_FALSE(tx.IsCoinBase()) << "two inputs";
    // Shrinking keeps input 0 with its null outpoint, so the input count is all that changes here.
    tx.vin.resize(1);
    EXPECT_TRUE(tx.IsCoinBase());
    tx.vin[0].prevout.index = 0;
    EXPECT_FALSE(tx.IsCoinBase());
}

TEST(Types, MemberwiseEquality) {
    CBlock a;
    a.vtx.resize(1);
    a.vtx[0].vout.push_back(CTxOut{5, {1, 2}});
    CBlock b = a;
    EXPECT_EQ(a, b);
    // The change sits three levels down, in a script inside an output inside a transaction, so
    // equality has to compare contents all the way.
    b.vtx[0].vout[0].script_pubkey[1] = 3;
    EXPECT_NE(a, b);
    b = a;
    b.nonce = 1;
    EXPECT_NE(a, b) << "header fields take part in block equality";
}

TEST(Hash256Hasher, KnownValues) {
    const Hash256Hasher hasher;
    EXPECT_EQ(hasher(Hash256{}), 0U);
    Hash256 one;
    one[0] = 0x01;
    EXPECT_EQ(hasher(one), 10752017395130260907ULL);  // 131^31 mod 2^64
    Hash256 seq;
    // Bytes 1 to 32 all differ, so swapping two positions would show up in a hash that weights
    // bytes by place.
    for (std::size_t i = 0; i < seq.size(); ++i) seq[i] = static_cast<uint8_t>(i + 1);
    EXPECT_EQ(hasher(seq), 14414845386213635936ULL);

    std::unordered_set<Hash256, Hash256Hasher> set{one, seq, one};
    EXPECT_EQ(set.size(), 2U);
}

TEST(Amount, MoneyRange) {
    EXPECT_TRUE(MoneyRange(0));
    // The limit itself is allowed: 21,000,000 coins of 100,000,000 units each.
    EXPECT_TRUE(MoneyRange(2'100'000'000'000'000));
    EXPECT_FALSE(MoneyRange(2'100'000'000'000'001));
    EXPECT_FALSE(MoneyRange(UINT64_MAX));
    EXPECT_EQ(kMaxMoney, 21'000'000 * kCoin);
}

TEST(Amount, SumsCheckedWithoutOverflow) {
    struct Case {
        Amount a, b;
        bool ok;
    };
    // The sum has to be checked without first adding: UINT64_MAX + 2 wraps to 1, and the last case
    // wraps to exactly 0, both of which would look like valid amounts. Each operand must also be
    // in range by itself, as kMaxMoney + 1 with 0 shows.
    const Case cases[] = {
        {0, 0, true},
        {kMaxMoney, 0, true},
        {0, kMaxMoney, true},
        {kMaxMoney - 5, 5, true},
        {kMaxMoney - 5, 6, false},
        {kMaxMoney + 1, 0, false},
        {0, kMaxMoney + 1, false},
        // Would wrap to a small number if added first.
        {UINT64_MAX, 2, false},
        {2, UINT64_MAX, false},
        {kMaxMoney, UINT64_MAX - kMaxMoney + 1, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SumInMoneyRange(c.a, c.b), c.ok) << c.a << " + " << c.b;
        Amount sum = c.a;
        EXPECT_EQ(AddMoney(&sum, c.b), c.ok);
        EXPECT_EQ(sum, c.ok ? c.a + c.b : c.a) << "sum untouched on refusal";
    }
}

}  // namespace
}  // namespace brivane::primitives
