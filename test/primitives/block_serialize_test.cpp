/*
 * Checks that block headers and whole blocks survive the trip to bytes and back, and that bad
 * input is refused. The tests parse hex vectors from an offset that the reader moves forward on
 * success, then write the result out again or compare sizes with the vectors' lengths. Block tests
 * build on kBlock, through ParseBlock or edited copies of its hex.
 */
#include <gtest/gtest.h>

#include <string>

#include "primitives/block_serialize.h"
#include "test_util/hex.h"
#include "tx_vectors.h"

namespace brivane::primitives {
namespace {

using test::Hex;
using test::Unhex;
namespace v = test::vectors;

TEST(BlockHeaderSerialize, FieldsAndRoundTrip) {
    const std::vector<uint8_t> bytes = Unhex(v::kHeader);
    CBlockHeader h;
    std::size_t offset = 0;
    ASSERT_TRUE(DeserializeBlockHeader(bytes, offset, &h));
    EXPECT_EQ(offset, kBlockHeaderSize);
    EXPECT_EQ(h.version, 1U);
    EXPECT_EQ(h.prev_block_hash[0], 0xaa);
    EXPECT_EQ(h.merkle_root[31], 0xbb);
    EXPECT_EQ(h.time, 1600000000U);
    EXPECT_EQ(h.bits, 0x1d00ffffU);
    EXPECT_EQ(h.nonce, 0x12345678U);

    std::vector<uint8_t> out;
    SerializeBlockHeader(h, out);
    EXPECT_EQ(Hex(out), v::kHeader);
}

TEST(BlockHeaderSerialize, TimeKeepsOnlyLow32Bits) {
    CBlockHeader h;
    h.time = (uint64_t{7} << 32) | 1600000000U;
    std::vector<uint8_t> out;
    SerializeBlockHeader(h, out);
    ASSERT_EQ(out.size(), kBlockHeaderSize);
    // The time follows a 4-byte version and two 32-byte hashes, so it starts at byte 68, hex digit
    // 136. 1600000000 is 0x5f5e1000, low byte first 00105e5f; the 7 above it is dropped.
    EXPECT_EQ(Hex(out).substr(136, 8), "00105e5f");

    CBlockHeader back;
    std::size_t offset = 0;
    ASSERT_TRUE(DeserializeBlockHeader(out, offset, &back));
    EXPECT_EQ(back.time, 1600000000U);
}

TEST(BlockHeaderSerialize, ShortInputFails) {
    const std::vector<uint8_t> full = Unhex(v::kHeader + "ff");
    const std::vector<uint8_t> short_by_one(full.begin(), full.begin() + 79);
    CBlockHeader h;
    h.nonce = 5;
    std::size_t offset = 0;
    EXPECT_FALSE(DeserializeBlockHeader(short_by_one, offset, &h));
    // A refused read must leave both the offset and the caller's header as they were.
    EXPECT_EQ(offset, 0U);
    EXPECT_EQ(h.nonce, 5U);
    offset = 2;  // 79 bytes left
    EXPECT_FALSE(DeserializeBlockHeader(full, offset, &h));
    offset = 1;  // exactly 80 left
    EXPECT_TRUE(DeserializeBlockHeader(full, offset, &h));
    EXPECT_EQ(offset, full.size());
}

// Header, two transactions: the coinbase C and the witness transaction B.
const std::string kBlock = v::kHeader + "02" + v::kTxC + v::kTxB;

// Uses EXPECT because the fatal ASSERT macros cannot be used in a function that returns a value.
// After a failed parse the caller still gets a block back.
CBlock ParseBlock(const std::string& hex, bool legacy = false) {
    const std::vector<uint8_t> bytes = Unhex(hex);
    CBlock block;
    std::size_t offset = 0;
    EXPECT_TRUE(DeserializeBlock(bytes, offset, &block, legacy));
    EXPECT_EQ(offset, bytes.size());
    return block;
}

TEST(BlockSerialize, RoundTripAndSizes) {
    const CBlock block = ParseBlock(kBlock);
    ASSERT_EQ(block.vtx.size(), 2U);
    EXPECT_TRUE(block.vtx[0].IsCoinBase());
    EXPECT_TRUE(block.vtx[1].HasWitness());
    EXPECT_EQ(block.nonce, 0x12345678U);

    std::vector<uint8_t> out;
    SerializeBlock(block, out);
    EXPECT_EQ(Hex(out), kBlock);

    // Header, a one-byte count (two hex digits) and both transactions in plain form; halving turns
    // digits into bytes.
    const uint64_t base = (v::kHeader.size() + 2 + v::kTxCPlain.size() + v::kTxBPlain.size()) / 2;
    const uint64_t total = kBlock.size() / 2;
    EXPECT_EQ(GetBlockSizes(block), (SerializedSizes{base, total - base, total}));

    const CBlock empty;
    // 80 header bytes and one byte for a count of zero.
    EXPECT_EQ(GetBlockSizes(empty), (SerializedSizes{81, 0, 81}));
}

TEST(BlockSerialize, SizesWithLargeTransactionCount) {
    CBlock block = ParseBlock(kBlock);
    block.vtx.resize(300, block.vtx[1]);  // three-byte count
    std::vector<uint8_t> out;
    SerializeBlock(block, out);
    // A size that assumed a one-byte count would be two short here.
    EXPECT_EQ(GetBlockSizes(block).total, out.size());
    CBlock back;
    std::size_t offset = 0;
    ASSERT_TRUE(DeserializeBlock(out, offset, &back, false));
    EXPECT_EQ(back, block);
}

TEST(BlockSerialize, TrailingBytesLeftForTheCaller) {
    const std::vector<uint8_t> bytes = Unhex(kBlock + "abcd");
    CBlock block;
    std::size_t offset = 0;
    ASSERT_TRUE(DeserializeBlock(bytes, offset, &block, false));
    EXPECT_EQ(offset, bytes.size() - 2);
}

TEST(BlockSerialize, MalformedBlocksFail) {
    std::string bad_tx = kBlock;
    bad_tx.replace(bad_tx.size() - v::kTxB.size() + 10, 2, "02");  // B's flag byte
    // 158 digits are 79 bytes, one short of a header. feffffff00 declares 16777215 transactions
    // with 50 bytes after it, and fd0200 spells 2 in three bytes where one would do.
    const std::string cases[] = {
        v::kHeader.substr(0, 158),
        v::kHeader,                                      // no count
        v::kHeader + "03" + v::kTxC + v::kTxB,           // count larger than the transactions
        v::kHeader + "feffffff00" + std::string(100, '0'),  // hostile count
        v::kHeader + "ffffffffffffffffff" + v::kTxC,
        v::kHeader + "fd0200" + v::kTxC + v::kTxB,       // non-minimal count
        bad_tx,
    };
    for (const std::string& hex : cases) {
        const std::vector<uint8_t> bytes = Unhex(hex);
        CBlock block;
        block.nonce = 99;
        std::size_t offset = 0;
        EXPECT_FALSE(DeserializeBlock(bytes, offset, &block, false)) << hex;
        EXPECT_EQ(offset, 0U);
        // Even when the header itself parsed, a later failure must not reach the caller's block.
        EXPECT_EQ(block.nonce, 99U);
    }
}

TEST(BlockSerialize, EveryTruncationFails) {
    const std::vector<uint8_t> full = Unhex(kBlock);
    // Stops before the full length, so each proper prefix is tried, the empty one included.
    for (std::size_t len = 0; len < full.size(); ++len) {
        const std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(len));
        CBlock block;
        std::size_t offset = 0;
        ASSERT_FALSE(DeserializeBlock(cut, offset, &block, false)) << len;
    }
}

TEST(BlockSerialize, LegacyCounts) {
    // The transaction count and the descriptor length of C in the legacy five-byte form.
    std::string tx = v::kTxC;
    // 03 is the length and 010203 the bytes it covers; only the length's two digits are replaced
    // below.
    const std::size_t at = tx.find("03010203");
    ASSERT_NE(at, std::string::npos);
    tx.replace(at, 2, "fd03000000");
    const std::string legacy = v::kHeader + "fd01000000" + tx;
    const std::vector<uint8_t> bytes = Unhex(legacy);
    CBlock block;
    std::size_t offset = 0;
    EXPECT_FALSE(DeserializeBlock(bytes, offset, &block, false));
    // The legacy spelling leaves no trace in the parsed block: both forms compare equal.
    EXPECT_EQ(ParseBlock(legacy, true), ParseBlock(v::kHeader + "01" + v::kTxC));
}

}  // namespace
}  // namespace brivane::primitives
