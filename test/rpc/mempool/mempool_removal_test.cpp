// Removal, descendants, trimming, expiry and the clean-up after a connected block, on pools of
// hand-built entries (none of these steps validates a transaction).
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rpc/mining_test_util.h"

namespace brivane::rpc {
namespace {

using test::FakeTx;
using test::MakeEntry;
using test::OutPointOf;
using Access = RpcServerTestAccess;

// Stands for a coin outside the pool. Different `n` give different coins, and two transactions
// using the same `n` conflict.
primitives::COutPoint ChainCoin(uint8_t n) {
    primitives::COutPoint outpoint;
    outpoint.txid[0] = n;
    outpoint.index = 0;
    return outpoint;
}

class MempoolRemovalTest : public test::RpcChainTest {
protected:
    // An expiry of 0 turns expiry off, so trim tests pass 0 there and the expiry test passes 0 as
    // the limit to keep size out of play.
    std::unique_ptr<RpcServer> ServerWith(uint64_t limit_bytes, uint64_t expiry_seconds) {
        return std::make_unique<RpcServer>(nullptr, true, *chain, nullptr, nullptr, nullptr, nullptr, false,
                                           std::string(), false, false, limit_bytes, std::string(), expiry_seconds,
                                           0, 0);
    }
};

TEST_F(MempoolRemovalTest, DescendantsGoParentFirstAndIndexesStayConsistent) {
    // The parent has two outputs because each child spends a different one. The last argument
    // differs for each transaction within a test to keep the txids apart.
    const auto parent = FakeTx({ChainCoin(1)}, 2, 1);
    const auto child_a = FakeTx({OutPointOf(parent, 0)}, 1, 2);
    const auto child_b = FakeTx({OutPointOf(parent, 1)}, 1, 3);
    const auto grandchild = FakeTx({OutPointOf(child_a, 0)}, 1, 4);
    const auto unrelated = FakeTx({ChainCoin(2)}, 1, 5);
    for (const auto* tx : {&parent, &child_a, &child_b, &grandchild, &unrelated})
        Access::Insert(*server, MakeEntry(*tx, 500));
    ASSERT_EQ(Access::Inconsistency(*server), "");

    // `grandchild` does not spend the parent directly and is reached only through `child_a`, so
    // the removal has to follow spends over more than one level.
    Access::RemoveWithDescendants(*server, parent.GetTxid());
    EXPECT_EQ(Access::Size(*server), 1U);
    EXPECT_TRUE(Access::Contains(*server, unrelated.GetTxid()));
    EXPECT_EQ(Access::Inconsistency(*server), "");
    // The fee does not affect an entry's size, so an entry rebuilt with fee 0 gives the expected
    // byte count.
    EXPECT_EQ(Access::Bytes(*server), MakeEntry(unrelated, 0).size_bytes);
    EXPECT_TRUE(Access::Dirty(*server));
}

TEST_F(MempoolRemovalTest, TrimEvictsCheapestFirstAndRaisesTheFloorToWhatStayed) {
    const auto cheap = FakeTx({ChainCoin(1)}, 1, 1);
    const auto middle = FakeTx({ChainCoin(2)}, 1, 2);
    const auto rich = FakeTx({ChainCoin(3)}, 1, 3);
    // All three transactions have the same shape and size. A limit of twice that size holds
    // exactly two, so the trim has to evict one and may stop when the total equals the limit.
    const uint64_t one = MakeEntry(cheap, 0).size_bytes;
    auto trimmed = ServerWith(2 * one, 0);
    Access::Insert(*trimmed, MakeEntry(cheap, 10));
    Access::Insert(*trimmed, MakeEntry(middle, 50'000));
    Access::Insert(*trimmed, MakeEntry(rich, 90'000));
    Access::Trim(*trimmed);
    EXPECT_FALSE(Access::Contains(*trimmed, cheap.GetTxid()));
    EXPECT_EQ(Access::Size(*trimmed), 2U);
    // The floor becomes the rate of the cheapest entry that stayed, not that of the evicted one.
    EXPECT_DOUBLE_EQ(Access::MinFee(*trimmed), MakeEntry(middle, 50'000).feerate_dovs_per_vb);

    // A limit below every entry empties the pool; the floor stays where it was.
    auto tiny = ServerWith(1, 0);
    Access::Insert(*tiny, MakeEntry(cheap, 10));
    Access::Insert(*tiny, MakeEntry(middle, 50'000));
    Access::Trim(*tiny);
    EXPECT_EQ(Access::Size(*tiny), 0U);
    // With no entry left there is no rate to raise the floor to, so it keeps its starting value of
    // 1.0.
    EXPECT_EQ(Access::MinFee(*tiny), 1.0);
}

TEST_F(MempoolRemovalTest, TrimOfEqualFeeKeysEvictsTheSmallerTxidFirst) {
    const auto a = FakeTx({ChainCoin(1)}, 1, 1);
    const auto b = FakeTx({ChainCoin(2)}, 1, 2);
    auto trimmed = ServerWith(MakeEntry(a, 0).size_bytes, 0);
    Access::Insert(*trimmed, MakeEntry(a, 700));
    Access::Insert(*trimmed, MakeEntry(b, 700));
    Access::Trim(*trimmed);
    // The txids are hashes, so which of the two is smaller is worked out here rather than assumed.
    // Fee and size are equal, which leaves the txid to decide.
    const auto& smaller = a.GetTxid() < b.GetTxid() ? a : b;
    const auto& larger = a.GetTxid() < b.GetTxid() ? b : a;
    EXPECT_FALSE(Access::Contains(*trimmed, smaller.GetTxid()));
    EXPECT_TRUE(Access::Contains(*trimmed, larger.GetTxid()));
}

TEST_F(MempoolRemovalTest, ExpiryTakesOnlyEntriesOldEnough) {
    auto expiring = ServerWith(0, 100);
    constexpr int64_t kNow = 1'000'000;
    const auto old = FakeTx({ChainCoin(1)}, 1, 1);
    const auto old_child = FakeTx({OutPointOf(old, 0)}, 1, 2);
    const auto recent = FakeTx({ChainCoin(2)}, 1, 3);
    const auto timeless = FakeTx({ChainCoin(3)}, 1, 4);
    const auto future = FakeTx({ChainCoin(4)}, 1, 5);
    // Exactly 100 seconds old, the youngest age that expires; `recent` at 99 seconds is the oldest
    // that stays.
    Access::Insert(*expiring, MakeEntry(old, 500, 0, kNow - 100));
    // Age 0, yet it goes because its parent does. The log line still says 1, as it counts expired
    // entries and not the descendants removed with them.
    Access::Insert(*expiring, MakeEntry(old_child, 500, 0, kNow));
    Access::Insert(*expiring, MakeEntry(recent, 500, 0, kNow - 99));
    // A first-seen time of 0 means unknown, not an age of 1,000,000 seconds.
    Access::Insert(*expiring, MakeEntry(timeless, 500, 0, 0));
    // First seen after `now`: an unsigned subtraction would wrap to an enormous age, so such an
    // entry has to be recognised and kept.
    Access::Insert(*expiring, MakeEntry(future, 500, 0, kNow + 5));
    testing::internal::CaptureStderr();
    expiring->ExpireMempool(kNow);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[mempool] expired 1 transactions\n");
    EXPECT_FALSE(Access::Contains(*expiring, old.GetTxid()));
    EXPECT_FALSE(Access::Contains(*expiring, old_child.GetTxid()));
    EXPECT_EQ(Access::Size(*expiring), 3U);

    testing::internal::CaptureStderr();
    expiring->ExpireMempool(kNow);
    // A pass that expires nothing prints nothing, not a line with a count of 0.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

primitives::CBlock BlockOf(std::vector<primitives::CTransaction> txs) {
    primitives::CBlock block;
    // The filler keeps the first transaction of `txs` out of the coinbase position, where the pool
    // clean-up would not treat it as an ordinary one.
    block.vtx.push_back(FakeTx({}, 1, 99));  // the coinbase, by position
    for (auto& tx : txs) block.vtx.push_back(std::move(tx));
    return block;
}

TEST_F(MempoolRemovalTest, BlockRemovesItsTransactionsAndConflictsAndSamplesFees) {
    const auto mined = FakeTx({ChainCoin(1)}, 1, 1);
    const auto spends_mined = FakeTx({OutPointOf(mined, 0)}, 1, 2);
    const auto conflict = FakeTx({ChainCoin(2)}, 1, 3);
    const auto conflict_child = FakeTx({OutPointOf(conflict, 0)}, 1, 4);
    const auto late = FakeTx({ChainCoin(3)}, 1, 5);
    const auto block_double_spend = FakeTx({ChainCoin(2)}, 1, 6);  // not in the pool
    // The last argument is the admission height, from which the fee sample's target is computed
    // when the block arrives.
    Access::Insert(*server, MakeEntry(mined, 4000, 9));
    Access::Insert(*server, MakeEntry(spends_mined, 4000, 9));
    Access::Insert(*server, MakeEntry(conflict, 4000, 9));
    Access::Insert(*server, MakeEntry(conflict_child, 4000, 9));
    Access::Insert(*server, MakeEntry(late, 4000, 10));
    Access::SetMinFee(*server, 8.0);

    server->RemoveForBlock(BlockOf({mined, block_double_spend, late}), 10);
    EXPECT_FALSE(Access::Contains(*server, mined.GetTxid()));
    // Its input is now an output on the chain, so it stays valid. A mined transaction is removed
    // alone, whereas a conflicting one takes its descendants along.
    EXPECT_TRUE(Access::Contains(*server, spends_mined.GetTxid()));
    EXPECT_FALSE(Access::Contains(*server, conflict.GetTxid()));
    EXPECT_FALSE(Access::Contains(*server, conflict_child.GetTxid()));
    EXPECT_FALSE(Access::Contains(*server, late.GetTxid()));
    EXPECT_EQ(Access::Inconsistency(*server), "");
    // Admitted at 9, mined at 10: target 1. Admitted at the block's height: no sample.
    const auto samples = Access::Samples(*server);
    // Only `mined` gives a sample: `late` waited 10 - 10 = 0 blocks, `block_double_spend` had no
    // pool entry, and the conflicts were removed without being mined.
    ASSERT_EQ(samples.size(), 1U);
    EXPECT_EQ(samples[0].target_blocks, 1U);
    EXPECT_DOUBLE_EQ(samples[0].feerate, MakeEntry(mined, 4000).feerate_dovs_per_vb);
    // Halved once for the block, from 8.0 to 4.0, however many entries it removed.
    EXPECT_EQ(Access::MinFee(*server), 4.0);
}

TEST_F(MempoolRemovalTest, CoinbaseOnlyBlockOrEmptyPoolLeavesTheFloorAlone) {
    Access::SetMinFee(*server, 8.0);
    server->RemoveForBlock(BlockOf({FakeTx({ChainCoin(1)}, 1, 1)}), 5);  // empty pool
    EXPECT_EQ(Access::MinFee(*server), 8.0);
    Access::Insert(*server, MakeEntry(FakeTx({ChainCoin(2)}, 1, 2), 4000));
    server->RemoveForBlock(BlockOf({}), 5);
    EXPECT_EQ(Access::MinFee(*server), 8.0);
    // This block's transaction neither is in the pool nor conflicts with it, yet the floor halves.
    // A non-empty pool and a transaction besides the coinbase are enough, and OnBlockConnected
    // leads to the same clean-up.
    server->OnBlockConnected(BlockOf({FakeTx({ChainCoin(3)}, 1, 3)}), 5);
    EXPECT_EQ(Access::MinFee(*server), 4.0);
}

TEST_F(MempoolRemovalTest, TheDecayStepAloneHalvesTheFloorDownToOne) {
    Access::SetMinFee(*server, 5.0);
    // After 1.25 the next half would be 0.625, which is held at 1.0; the last step shows that the
    // floor then stays there.
    for (const double expected : {2.5, 1.25, 1.0, 1.0}) {
        {
            // The caller must hold the pool mutex for this step. std::mutex is not recursive, so
            // the step must not lock it again.
            std::lock_guard<std::mutex> lock(Access::PoolMutex(*server));
            server->DecayMempoolMinFee();
        }
        EXPECT_EQ(Access::MinFee(*server), expected);
    }
}

TEST_F(MempoolRemovalTest, ProvidersAnswerFromThePool) {
    const auto tx = FakeTx({ChainCoin(1)}, 1, 1);
    Access::Insert(*server, MakeEntry(tx, 500));
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(server->GetMempoolTx(tx.GetTxid(), &bytes));
    std::vector<uint8_t> expected;
    primitives::SerializeTransaction(tx, expected, true);
    EXPECT_EQ(bytes, expected);
    EXPECT_FALSE(server->GetMempoolTx(tx.GetTxid(), nullptr));
    // A valid buffer does not help when the txid is unknown: the call returns false.
    EXPECT_FALSE(server->GetMempoolTx(FakeTx({}, 1, 2).GetTxid(), &bytes));
    EXPECT_TRUE(server->HasMempoolTx(tx.GetTxid()));
}

}  // namespace
}  // namespace brivane::rpc
