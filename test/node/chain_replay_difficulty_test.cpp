// The difficulty check of the start-up replay: a stored block whose bits are not the ones its
// height calls for (its parent's, or the retarget at each multiple of the interval) stops the
// replay at that block, with its height and both bit values in the error; and when the coin
// snapshot names an earlier block, the node starts on that one instead.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "consensus/chain_params.h"
#include "consensus/pow.h"
#include "crypto/sha3.h"
#include "node/chain_processing_util.h"
#include "node/chain_state.h"
#include "primitives/block_serialize.h"
#include "primitives/serialize.h"
#include "storage/block_store.h"
#include "test_util/regtest_test.h"

namespace brivane::node {
namespace {

using primitives::CBlock;

const consensus::ChainParameters& Params() { return consensus::GetChainParameters(config::NetworkId::regtest); }

// Appends `blocks` to the block store at `path` in its current record form, in one write and
// without the per-record sync of the store's own append, which would make a chain of a
// retarget interval take many seconds to write.
void AppendRecords(const std::string& path, const std::vector<CBlock>& blocks) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::vector<uint8_t> bytes;
    for (const CBlock& block : blocks) {
        std::vector<uint8_t> payload;
        primitives::SerializeBlock(block, payload);
        primitives::WriteU32(bytes, storage::kBlockRecordMagic);
        primitives::WriteU32(bytes, static_cast<uint32_t>(payload.size()));
        const primitives::Hash256 digest = crypto::Sha3_256(payload);
        bytes.insert(bytes.end(), digest.begin(), digest.end());
        bytes.insert(bytes.end(), payload.begin(), payload.end());
    }
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good());
}

// The next block on `blocks`, with the given bits and mined to them.
CBlock Next(const std::vector<CBlock>& blocks, uint32_t bits, uint64_t tag = 1) {
    CBlock block = test::BlockOn(blocks.back().GetHash(), blocks.back().time, static_cast<uint32_t>(blocks.size()), tag);
    if (block.bits != bits) {
        block.bits = bits;
        test::FinalizeBlock(block);
    }
    return block;
}

std::vector<CBlock> Extend(std::vector<CBlock> blocks, std::initializer_list<uint32_t> bits) {
    for (uint32_t b : bits) blocks.push_back(Next(blocks, b));
    return blocks;
}

std::string BitsError(uint64_t height, uint32_t expected, uint32_t got) {
    return "block " + std::to_string(height) + " invalid: unexpected difficulty bits at height " +
           std::to_string(height) + " (expected " + std::to_string(expected) + ", got " + std::to_string(got) + ")";
}

class ChainReplayDifficulty : public brivane::test::RegtestTest {};

TEST_F(ChainReplayDifficulty, AStoredBlockWithOtherBitsStopsTheReplayAtIt) {
    const uint32_t limit = Params().pow_limit_bits;
    const uint32_t interval = Params().retarget_interval;
    // Genesis and the blocks up to just below the first retarget height, all at the limit.
    std::vector<CBlock> base{Params().genesis_block};
    for (uint32_t height = 1; height < interval; ++height) base.push_back(Next(base, limit));
    const uint32_t retarget =
        consensus::RetargetBits(limit, static_cast<uint32_t>(base.front().time),
                                static_cast<uint32_t>(base.back().time), Params().target_spacing, interval, limit);
    // Blocks came a little faster than the target spacing: the retarget raises the difficulty.
    ASSERT_NE(retarget, limit);
    const std::vector<CBlock> early(base.begin(), base.begin() + 2);

    const struct {
        const char* name;
        std::vector<CBlock> blocks;
        std::optional<std::string> error;  // none: the replay succeeds to the last block
    } cases[] = {
        {"harder bits than the parent's", Extend(early, {limit - 1, limit - 1}), BitsError(2, limit, limit - 1)},
        {"the parent's bits at the retarget height", Extend(base, {limit}), BitsError(interval, retarget, limit)},
        {"the retarget's bits there and after it", Extend(base, {retarget, retarget}), std::nullopt},
        {"the limit again after the retarget", Extend(base, {retarget, limit}), BitsError(interval + 1, retarget, limit)},
    };
    for (const auto& c : cases) {
        test::ChainDir dir;
        AppendRecords(dir.blocks, c.blocks);
        ChainState chain(dir.blocks, dir.utxo);
        std::string error;
        const bool started = chain.Initialize(&error);
        if (c.error) {
            EXPECT_FALSE(started) << c.name;
            EXPECT_EQ(error, *c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(started) << c.name << ": " << error;
        EXPECT_EQ(chain.GetHeight(), c.blocks.size() - 1) << c.name;
        EXPECT_EQ(chain.GetTip()->hash_hex, test::HexOf(c.blocks.back())) << c.name;
    }
}

// The best chain no longer replays, but the coin snapshot's meta file names a block below the
// bad one: the node starts on that block.
TEST_F(ChainReplayDifficulty, TheSnapshotsBlockIsTheFallbackWhenTheBestChainDoesNotReplay) {
    const uint32_t limit = Params().pow_limit_bits;
    test::ChainDir dir;
    std::vector<CBlock> blocks{Params().genesis_block};
    blocks.push_back(Next(blocks, limit));
    {
        ChainState chain(dir.blocks, dir.utxo);
        std::string error;
        ASSERT_TRUE(chain.Initialize(&error)) << error;
        ASSERT_TRUE(chain.ProcessBlock(blocks[1], &error)) << error;
    }
    blocks = Extend(blocks, {limit - 1, limit - 1});
    AppendRecords(dir.blocks, {blocks[2], blocks[3]});

    ChainState chain(dir.blocks, dir.utxo);
    std::string error;
    ASSERT_TRUE(chain.Initialize(&error)) << error;
    EXPECT_EQ(chain.GetHeight(), 1U);
    EXPECT_EQ(chain.GetTip()->hash_hex, test::HexOf(blocks[1]));
    // The bad branch stays indexed but is not the chain the node runs on.
    EXPECT_NE(chain.FindBlockIndex(test::HexOf(blocks[3])), nullptr);
}

}  // namespace
}  // namespace brivane::node
