/*
 * Checks transaction ids, Merkle roots and block hashes against fixed digests of hand-assembled
 * bytes. Transactions come from hex through the real parser, so a parsing fault also shows up
 * here. Several tests then change one field and hash again, which tells the bytes a hash covers
 * from those it leaves out and requires the result to follow edits made after an earlier call.
 */
#include <gtest/gtest.h>

#include <string>

#include "crypto/sha3.h"
#include "primitives/block.h"
#include "primitives/block_serialize.h"
#include "primitives/merkle.h"
#include "primitives/transaction_serialize.h"
#include "test_util/hex.h"
#include "tx_vectors.h"

namespace brivane::primitives {
namespace {

using test::Hex;
using test::Unhex;
namespace v = test::vectors;

CTransaction Tx(const std::string& hex) {
    const std::vector<uint8_t> bytes = Unhex(hex);
    CTransaction tx;
    std::size_t offset = 0;
    // EXPECT rather than ASSERT, because the fatal form needs a function that returns void. The
    // flags allow the witness layout and turn off the inline fallback and legacy lengths. The end
    // offset is not compared with the buffer size.
    EXPECT_TRUE(DeserializeTransaction(bytes, offset, &tx, true, false, false)) << hex;
    return tx;
}

TEST(TransactionIds, KnownValues) {
    const CTransaction a = Tx(v::kTxA);
    EXPECT_EQ(Hex(a.GetTxid()), v::kTxATxid);
    EXPECT_EQ(Hex(a.GetWtxid()), v::kTxATxid) << "no witness: both ids equal";

    const CTransaction b = Tx(v::kTxB);
    EXPECT_EQ(Hex(b.GetTxid()), v::kTxBTxid);
    EXPECT_EQ(Hex(b.GetWtxid()), v::kTxBWtxid);

    const CTransaction c = Tx(v::kTxC);
    EXPECT_EQ(Hex(c.GetTxid()), v::kTxCTxid);
    EXPECT_EQ(Hex(c.GetWtxid()), v::kTxCWtxid);
}

TEST(TransactionIds, WitnessChangesOnlyTheWtxid) {
    CTransaction b = Tx(v::kTxB);
    // Turns the first witness byte from 01 into 00. Witness data stays out of the txid, so only
    // the wtxid moves, whereas the sequence changed below is part of the plain layout and moves
    // the txid.
    b.vin[0].witness[0][0] ^= 1;
    EXPECT_EQ(Hex(b.GetTxid()), v::kTxBTxid);
    EXPECT_NE(Hex(b.GetWtxid()), v::kTxBWtxid);
    b.vin[1].sequence = 1;
    EXPECT_NE(Hex(b.GetTxid()), v::kTxBTxid);
}

// Builds n copies of transaction A that differ in lock time alone, so that the leaves have
// different txids. Only the lowest lock time byte is set, so n must not exceed 256. Five leaves
// shrink to three, two and then one node.
std::vector<CTransaction> ALockTimes(int n) {
    std::vector<CTransaction> txs;
    for (int k = 0; k < n; ++k) {
        std::vector<uint8_t> lock(4, 0);
        lock[0] = static_cast<uint8_t>(k);
        txs.push_back(Tx(v::kTxAPrefix + Hex(lock)));
    }
    return txs;
}

TEST(MerkleRoot, KnownRoots) {
    EXPECT_TRUE(ComputeMerkleRoot({}).IsNull());

    const std::vector<CTransaction> one = {Tx(v::kTxA)};
    // A single leaf is the root as it stands, with no hashing.
    EXPECT_EQ(Hex(ComputeMerkleRoot(one)), v::kTxATxid);

    const std::vector<CTransaction> two = {Tx(v::kTxA), Tx(v::kTxB)};
    EXPECT_EQ(Hex(ComputeMerkleRoot(two)),
              "ca9b4aebad5dc062ebff910c51013a3e87f5883ca0f73bd85bcbb3fedbbf6bc5");

    // H(H(t0 || t1) || H(t2 || t2)) with H = double SHA3-256.
    const std::vector<CTransaction> three = {Tx(v::kTxA), Tx(v::kTxB), Tx(v::kTxC)};
    EXPECT_EQ(Hex(ComputeMerkleRoot(three)),
              "8b85f5da3d579ead52aaa7ab8cd75bbfc89b52ae0d0c474241d00f62b8ff1e3a");

    // Five leaves: the odd node is paired with itself on two levels.
    EXPECT_EQ(Hex(ComputeMerkleRoot(ALockTimes(5))),
              "e29307c630be8e32b373d69a10df4f56a7e558e3c324cd6f4bac5feb42947729");
}

TEST(MerkleRoot, UsesTxidsNotWtxids) {
    std::vector<CTransaction> txs = {Tx(v::kTxA), Tx(v::kTxB)};
    const Hash256 root = ComputeMerkleRoot(txs);
    txs[1].vin[0].witness.clear();
    EXPECT_EQ(ComputeMerkleRoot(txs), root);
}

TEST(WitnessMerkleRoot, CoinbaseLeafIsZero) {
    EXPECT_TRUE(ComputeWitnessMerkleRoot({}).IsNull());

    const std::vector<CTransaction> coinbase_only = {Tx(v::kTxC)};
    // The lone leaf is the zero used in place of the coinbase wtxid, and it becomes the root
    // unhashed.
    EXPECT_TRUE(ComputeWitnessMerkleRoot(coinbase_only).IsNull());

    const std::vector<CTransaction> block = {Tx(v::kTxC), Tx(v::kTxB)};
    EXPECT_EQ(Hex(ComputeWitnessMerkleRoot(block)),
              "76d836c1a622ec23449eddc38422f2c710eeef9ea200ac52b01e6b33363f7514");
}

TEST(WitnessMerkleRoot, NonCoinbaseFirstUsesItsWtxid) {
    const std::string expected = "6360d5f8a540469809a6af03d8edebb098865cb9a653070fcf55a2f7896f2002";
    const std::vector<CTransaction> txs = {Tx(v::kTxB), Tx(v::kTxC)};
    EXPECT_EQ(Hex(ComputeWitnessMerkleRoot(txs)), expected);

    // C with a non-null outpoint, or with a second input, is not of coinbase shape.
    CTransaction not_null = Tx(v::kTxC);
    // A null outpoint needs index 0xFFFFFFFF as well as a zero txid, so index 0 is enough to lose
    // the coinbase shape.
    not_null.vin[0].prevout.index = 0;
    CTransaction two_inputs = Tx(v::kTxC);
    two_inputs.vin.push_back(two_inputs.vin[0]);
    for (const CTransaction& first : {not_null, two_inputs}) {
        const std::vector<CTransaction> block = {first, Tx(v::kTxB)};
        Hash256 leaf0 = first.GetWtxid();
        Hash256 leaf1 = Tx(v::kTxB).GetWtxid();
        std::vector<uint8_t> pair(leaf0.begin(), leaf0.end());
        pair.insert(pair.end(), leaf1.begin(), leaf1.end());
        EXPECT_EQ(ComputeWitnessMerkleRoot(block), crypto::DoubleSha3_256(pair));
    }
}

TEST(BlockHash, DoubleSha256OfHeader) {
    const std::vector<uint8_t> bytes = Unhex(v::kHeader);
    CBlockHeader h;
    std::size_t offset = 0;
    ASSERT_TRUE(DeserializeBlockHeader(bytes, offset, &h));
    EXPECT_EQ(Hex(h.GetHash()), v::kHeaderHash);

    // The hashed header carries 32 bits of time, while the field holds 64. Adding 1 afterwards
    // turns the low half from 0x5f5e1000 into 0x5f5e1001, which the hash does cover.
    h.time |= uint64_t{0xdeadbeef} << 32;
    EXPECT_EQ(Hex(h.GetHash()), v::kHeaderHash) << "high half of time is not hashed";
    h.time += 1;
    EXPECT_NE(Hex(h.GetHash()), v::kHeaderHash);
}

TEST(BlockHash, BlockHashesLikeItsHeader) {
    const std::vector<uint8_t> bytes = Unhex(v::kHeader + "01" + v::kTxC);
    CBlock block;
    std::size_t offset = 0;
    ASSERT_TRUE(DeserializeBlock(bytes, offset, &block, false));
    EXPECT_EQ(Hex(block.GetHash()), v::kHeaderHash);
    const CBlockHeader& header = block;
    EXPECT_EQ(header.GetHash(), block.GetHash());
    block.vtx.clear();
    EXPECT_EQ(Hex(block.GetHash()), v::kHeaderHash) << "transactions are outside the hash";
}

}  // namespace
}  // namespace brivane::primitives
