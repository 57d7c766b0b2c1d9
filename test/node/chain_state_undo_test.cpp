// Taking a block that the validator accepted back out of the coin and revealed-key sets, both
// directly through the undo record and through the chain state when storing the block fails.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "chain_processing_util.h"
#include "consensus/block_validation.h"
#include "node/chain_state.h"
#include "node/chain_state_undo.h"
#include "storage/block_store.h"
#include "test_util/regtest_test.h"

namespace brivane::node {
namespace {

using primitives::CBlock;
using test::ChainFixture;
using test::TestKey;

class ChainStateUndo : public brivane::test::RegtestTest {};

// A fixture whose coinbase at height 1 pays alice and has matured.
struct MatureChain {
    TestKey alice = TestKey::Generate();
    TestKey bob = TestKey::Generate();
    ChainFixture fixture;
    MatureChain() {
        fixture.MineBlocks(1, {alice.script});
        fixture.MineBlocks(100);
    }

    // alice pays bob; with `chained`, bob at once passes that output on in the same block, so
    // the block both creates and spends one outpoint and reveals two keys.
    [[nodiscard]] CBlock SpendBlock(bool chained) const {
        const primitives::Amount value = fixture.CoinbaseValue(1) - 1000;
        std::vector<primitives::CTransaction> txs{test::MakeSpend(
            {{fixture.CoinbaseOutPoint(1), &alice}}, fixture.Coins(), {{value, bob.script}})};
        if (chained) {
            consensus::UTXOSet view = fixture.Coins();
            const primitives::COutPoint paid{txs[0].GetTxid(), 0};
            view.InsertOrAssign(paid, consensus::Coin{value, bob.script, fixture.Height() + 1, false});
            txs.push_back(test::MakeSpend({{paid, &bob}}, view, {{value - 1000, alice.script}}));
        }
        return fixture.BuildBlock(std::move(txs));
    }
};

TEST_F(ChainStateUndo, RestoreReturnsTheSetsToTheirStateBeforeTheBlock) {
    const MatureChain chain;
    struct Case {
        const char* name;
        CBlock block;
        std::size_t keys_revealed;
    };
    const std::vector<Case> cases = {
        {"coinbase only", chain.fixture.BuildBlock({}), 0},
        {"one spend", chain.SpendBlock(false), 1},
        {"output created and spent in the block", chain.SpendBlock(true), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        consensus::UTXOSet coins = chain.fixture.Coins();
        consensus::RevealedPubkeySet revealed = chain.fixture.Revealed();
        BlockUndo undo = BlockUndo::Capture(c.block, coins, revealed);
        std::string reason;
        const uint32_t height = chain.fixture.Height() + 1;
        ASSERT_TRUE(consensus::ValidateAndApplyBlock(c.block, height, chain.fixture.MedianTimePast(),
                                                     chain.fixture.Params().max_block_serialized_size,
                                                     chain.fixture.Params().witness_commitment_height, &coins,
                                                     &revealed, &reason))
            << reason;
        EXPECT_EQ(revealed.size(), chain.fixture.Revealed().size() + c.keys_revealed);
        ASSERT_FALSE(coins == chain.fixture.Coins());

        EXPECT_TRUE(undo.Restore(&coins, &revealed));
        EXPECT_TRUE(coins == chain.fixture.Coins());
        EXPECT_TRUE(revealed == chain.fixture.Revealed());
    }
}

TEST_F(ChainStateUndo, RestoreReportsSetsChangedBeyondTheBlock) {
    const MatureChain chain;
    const CBlock block = chain.SpendBlock(false);
    consensus::UTXOSet coins = chain.fixture.Coins();
    consensus::RevealedPubkeySet revealed = chain.fixture.Revealed();
    BlockUndo undo = BlockUndo::Capture(block, coins, revealed);
    ASSERT_TRUE(consensus::ValidateAndApplyBlock(block, chain.fixture.Height() + 1, chain.fixture.MedianTimePast(),
                                                 0, chain.fixture.Params().witness_commitment_height, &coins,
                                                 &revealed, nullptr));
    // A key the record knows nothing about.
    primitives::Hash256 stray;
    stray.bytes.fill(0xAB);
    ASSERT_TRUE(revealed.Insert(stray));
    EXPECT_FALSE(undo.Restore(&coins, &revealed));
}

// Storing the block fails after the validator accepted it on the live sets: the chain state must
// come back exactly to the previous tip, and accept the same block once the store works again.
TEST_F(ChainStateUndo, FailedAppendOfAValidBlockLeavesTheSetsAsTheyWere) {
    MatureChain chain;
    test::ChainDir dir;
    {
        // The chain so far straight into blocks.dat: loading replays it once.
        storage::BlockStore store(dir.blocks);
        for (const CBlock& stored : chain.fixture.Blocks()) ASSERT_TRUE(store.AppendBlock(stored, nullptr));
    }
    ChainState state(dir.blocks, dir.utxo);
    std::string error;
    ASSERT_TRUE(state.Initialize(&error)) << error;
    ASSERT_EQ(state.GetHeight(), chain.fixture.Height());
    const CBlock block = chain.SpendBlock(true);
    const auto tip_before = state.GetTipInfo();
    ASSERT_TRUE(tip_before.has_value());

    // A directory in place of blocks.dat: opening the store succeeds, appending to it fails.
    const std::string moved = dir.blocks + ".moved";
    std::filesystem::rename(dir.blocks, moved);
    std::filesystem::create_directory(dir.blocks);
    bool connected = true;
    EXPECT_FALSE(state.ProcessBlock(block, &error, &connected));
    EXPECT_EQ(error, "failed to append block");
    EXPECT_FALSE(connected);
    EXPECT_EQ(state.GetTipInfo()->hash, tip_before->hash);
    EXPECT_TRUE(state.CopyUTXOSet() == chain.fixture.Coins());
    EXPECT_TRUE(state.CopyRevealedPubkeySet() == chain.fixture.Revealed());
    EXPECT_FALSE(state.FindBlockIndexInfo(test::HexOf(block)).has_value());

    std::filesystem::remove(dir.blocks);
    std::filesystem::rename(moved, dir.blocks);
    ASSERT_TRUE(state.ProcessBlock(block, &error, &connected)) << error;
    EXPECT_TRUE(connected);
    ASSERT_TRUE(chain.fixture.Connect(block, &error)) << error;
    EXPECT_TRUE(state.CopyUTXOSet() == chain.fixture.Coins());
    EXPECT_TRUE(state.CopyRevealedPubkeySet() == chain.fixture.Revealed());
}

}  // namespace
}  // namespace brivane::node
