/*
 * Checks the subsidy for a given height and the sizes, weight and signature bytes measured on a
 * block built in memory. The measured sizes are held against the block serializer's own results,
 * so both must agree on the encoding.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "consensus/subsidy.h"
#include "consensus/weight.h"
#include "primitives/block_serialize.h"

namespace brivane::consensus {
namespace {

TEST(BlockSubsidyTest, Schedule) {
    // The pairs straddle halvings, which fall every 210,000 blocks. Height 6,720,000 opens era 32,
    // where 5,000,000,000 / 2^32 rounds down to 1, and era 33 gives 0. Height 13,440,000 opens era
    // 64, where shifting a 64-bit amount by the era number would be undefined in C++.
    const struct {
        uint32_t height;
        primitives::Amount subsidy;
    } cases[] = {
        {0, 5'000'000'000},       {209'999, 5'000'000'000}, {210'000, 2'500'000'000},
        {420'000, 1'250'000'000}, {6'719'999, 2},           {6'720'000, 1},
        {6'929'999, 1},           {6'930'000, 0},           {13'439'999, 0},
        {13'440'000, 0},          {0xFFFFFFFF, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(BlockSubsidy(c.height), c.subsidy) << c.height;
}

TEST(BlockWeightTest, MeasuresSizesWeightAndSignatureBytes) {
    primitives::CBlock block;
    primitives::CTransaction coinbase;
    coinbase.vin.resize(1);
    coinbase.vin[0].prevout.SetNull();
    coinbase.vin[0].witness = {std::vector<uint8_t>(32, 0)};  // one item: no signature bytes
    coinbase.vout = {primitives::CTxOut{1, std::vector<uint8_t>(34, 1)}};
    primitives::CTransaction spend;
    spend.vin.resize(2);
    spend.vin[0].witness = {std::vector<uint8_t>(10, 1), std::vector<uint8_t>(3309, 2)};
    // Only the item at index 1 counts as signature bytes, even with a third item behind it, hence
    // 3309 + 7 below.
    spend.vin[1].witness = {{1}, std::vector<uint8_t>(7, 2), {3}};
    spend.vout = {primitives::CTxOut{1, {}}};
    block.vtx = {coinbase, spend};

    const BlockWeightStats stats = MeasureBlockWeight(block);
    const primitives::SerializedSizes sizes = primitives::GetBlockSizes(block);
    std::vector<uint8_t> with_witness;
    primitives::SerializeBlock(block, with_witness);
    EXPECT_EQ(stats.base_size, sizes.base);
    EXPECT_EQ(stats.base_size + stats.witness_size, with_witness.size());
    EXPECT_GT(stats.witness_size, 3309u);
    EXPECT_EQ(stats.weight, 4 * stats.base_size + stats.witness_size);
    EXPECT_EQ(stats.signature_bytes, 3309u + 7u);
    EXPECT_EQ(GetAdaptiveWeightLimit(stats), 8'000'000u);
    EXPECT_EQ(GetAdaptiveWeightLimit(BlockWeightStats{}), 8'000'000u);
}

}  // namespace
}  // namespace brivane::consensus
