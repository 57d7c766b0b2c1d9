// Filling templates from a hand-built pool of real, signed transactions on a funded regtest
// chain: order, packages, undo, fees and the witness commitment; a filled and mined template is
// a block the chain state accepts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "consensus/subsidy.h"
#include "primitives/merkle.h"
#include "rpc/mining/block_template.h"
#include "rpc/mining_test_util.h"

namespace brivane::rpc {
namespace {

using test::MakeEntry;
using Access = RpcServerTestAccess;

class BlockFillTest : public test::FundedChainTest {
protected:
    // Spends output `index` of pool transaction `parent` (paid to `owner`) to `payee`.
    primitives::CTransaction SpendPoolOutput(const primitives::CTransaction& parent, uint32_t index,
                                             const test::TestKey& owner, const test::TestKey& payee, uint64_t fee) {
        consensus::UTXOSet view = fixture.Coins();
        const primitives::Amount value = parent.vout[index].value;
        view.InsertOrAssign(primitives::COutPoint{parent.GetTxid(), index},
                            consensus::Coin{value, parent.vout[index].script_pubkey, 0, false});
        return test::MakeSpend({{primitives::COutPoint{parent.GetTxid(), index}, &owner}}, view,
                               {primitives::CTxOut{value - fee, payee.script}});
    }

    BlockTemplate Filled() {
        crypto::Destination payout;
        payout.commitment.bytes.fill(3);
        BlockTemplate tmpl;
        EXPECT_TRUE(CreateBlockTemplate(*chain, payout, &tmpl, nullptr));
        server->FillBlockFromMempool(&tmpl.block, tmpl.height);
        return tmpl;
    }

    static std::vector<primitives::Hash256> Txids(const primitives::CBlock& block) {
        std::vector<primitives::Hash256> txids;
        for (std::size_t i = 1; i < block.vtx.size(); ++i) txids.push_back(block.vtx[i].GetTxid());
        return txids;
    }
};

TEST_F(BlockFillTest, HigherFeeKeyFirstFeesCreditedAndTheBlockIsValid) {
    const auto low = SpendCoinbase(1, {&keys[4]}, 1'000);
    const auto high = SpendCoinbase(2, {&keys[5]}, 50'000);
    Access::Insert(*server, MakeEntry(low, 1'000));
    Access::Insert(*server, MakeEntry(high, 50'000));

    BlockTemplate tmpl = Filled();
    EXPECT_EQ(Txids(tmpl.block), (std::vector{high.GetTxid(), low.GetTxid()}));
    EXPECT_EQ(tmpl.block.vtx[0].vout[0].value, consensus::BlockSubsidy(tmpl.height) + 51'000);
    const auto& descriptor = tmpl.block.vtx[0].vin[0].unlocking_descriptor;
    const primitives::Hash256 root = primitives::ComputeWitnessMerkleRoot(tmpl.block.vtx);
    ASSERT_GE(descriptor.size(), 32U);
    EXPECT_TRUE(std::equal(root.begin(), root.end(), descriptor.end() - 32));
    EXPECT_EQ(tmpl.block.merkle_root, primitives::ComputeMerkleRoot(tmpl.block.vtx));

    test::MineHeader(tmpl.block);
    std::string error;
    bool connected = false;
    EXPECT_TRUE(chain->ProcessBlock(tmpl.block, &error, &connected)) << error;
    EXPECT_TRUE(connected);
}

TEST_F(BlockFillTest, AChildComesRightAfterItsParentAtTheChildsTurn) {
    const auto parent = SpendCoinbase(1, {&keys[4]}, 1'000);
    const auto child = SpendPoolOutput(parent, 0, keys[4], keys[5], 90'000);
    const auto middle = SpendCoinbase(2, {&keys[6]}, 20'000);
    for (const auto& [tx, fee] : {std::pair{parent, 1'000}, std::pair{child, 90'000}, std::pair{middle, 20'000}})
        Access::Insert(*server, MakeEntry(tx, static_cast<uint64_t>(fee)));

    const BlockTemplate tmpl = Filled();
    EXPECT_EQ(Txids(tmpl.block), (std::vector{parent.GetTxid(), child.GetTxid(), middle.GetTxid()}));
    EXPECT_EQ(tmpl.block.vtx[0].vout[0].value, consensus::BlockSubsidy(tmpl.height) + 111'000);
}

TEST_F(BlockFillTest, AFailingPackageIsUndoneWhole) {
    const auto parent = SpendCoinbase(1, {&keys[4]}, 1'000);
    auto bad_child = SpendPoolOutput(parent, 0, keys[4], keys[5], 90'000);
    bad_child.vout[0].value -= 1;  // the signature no longer matches
    const auto orphan = test::FakeTx({primitives::COutPoint{parent.GetTxid(), 7}}, 1, 1);  // no such output
    Access::Insert(*server, MakeEntry(parent, 1'000));
    Access::Insert(*server, MakeEntry(bad_child, 90'001));
    Access::Insert(*server, MakeEntry(orphan, 80'000));

    // The child's package (parent, child) fails at the child and leaves nothing behind; the
    // parent then enters on its own turn. The spender of a missing output is skipped.
    const BlockTemplate tmpl = Filled();
    EXPECT_EQ(Txids(tmpl.block), std::vector{parent.GetTxid()});
    EXPECT_EQ(tmpl.block.vtx[0].vout[0].value, consensus::BlockSubsidy(tmpl.height) + 1'000);
}

TEST_F(BlockFillTest, EmptyPoolKeepsTheSkeleton) {
    crypto::Destination payout;
    BlockTemplate tmpl;
    ASSERT_TRUE(CreateBlockTemplate(*chain, payout, &tmpl, nullptr));
    const primitives::CBlock before = tmpl.block;
    server->FillBlockFromMempool(&tmpl.block, tmpl.height);
    EXPECT_EQ(tmpl.block.vtx, before.vtx);
    EXPECT_EQ(tmpl.block.merkle_root, before.merkle_root);

    // A descriptor whose height is not the one given stays as it was.
    primitives::CBlock other = before;
    server->FillBlockFromMempool(&other, tmpl.height + 1);
    EXPECT_EQ(other.vtx, before.vtx);
    server->FillBlockFromMempool(nullptr, 1);
}

}  // namespace
}  // namespace brivane::rpc
