// The shared process-and-report step: whoever submits blocks, and from how many threads, the
// reports replayed in order rebuild exactly the active chain.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chain_processing_util.h"
#include "node/chain_state.h"

namespace brivane::node {
namespace {

// Two threads race competing branches into one chain, and a replay of the reports is then compared
// with what the chain itself says is active. Which branch wins depends on scheduling, so no fixed
// result is expected.
TEST(BlockReportTest, ConcurrentBranchesReportEveryNewlyActiveBlockInOrder) {
    config::SelectNetwork(config::NetworkId::regtest);
    test::ChainDir dir;
    auto chain = std::make_unique<ChainState>(dir.blocks, dir.utxo);
    std::string error;
    ASSERT_TRUE(chain->Initialize(&error)) << error;
    const primitives::CBlock genesis = consensus::GetChainParameters(config::NetworkId::regtest).genesis_block;

    // The chain as the reports describe it: each report sets its height and drops what is above.
    std::mutex replay_mutex;
    // The index is the height. Genesis is put in by hand because the replay accepts no report for
    // height 0.
    std::vector<std::string> replayed = {test::HexOf(genesis)};
    bool out_of_order = false;
    const ChainState::NewlyActiveReport report = [&](const primitives::CBlock& block, uint32_t height) {
        std::lock_guard lock(replay_mutex);
        // With heights 0 to 2 replayed (size 3), height 3 extends the tip and height 1 cuts back
        // to genesis before adding its block, but height 4 would leave a gap at 3 and is refused.
        if (height == 0 || height > replayed.size()) {
            out_of_order = true;
            return;
        }
        replayed.resize(height);
        replayed.push_back(test::HexOf(block));
    };

    // Two branches from genesis, submitted at the same time: each overtakes the other in turn.
    constexpr uint32_t kBlocksPerBranch = 24;
    // The tag keeps the two branches' blocks apart at equal heights. Within a branch each parent
    // is submitted before its child, so only the interleaving between branches varies.
    const auto submit_branch = [&](uint64_t tag) {
        primitives::CBlock parent = genesis;
        for (uint32_t height = 1; height <= kBlocksPerBranch; ++height) {
            const primitives::CBlock block = test::BlockOn(parent.GetHash(), parent.time, height, tag);
            std::string reason;
            bool connected = false;
            // Acceptance is all that can be asserted here: whether a block connects at once
            // depends on how far the other thread has got.
            EXPECT_TRUE(chain->ProcessBlockAndReport(block, &reason, &connected, report)) << reason;
            parent = block;
        }
    };
    std::thread first(submit_branch, 1);
    std::thread second(submit_branch, 2);
    // Both joins must come before the replay is read below, since those reads take no lock.
    first.join();
    second.join();

    EXPECT_FALSE(out_of_order) << "a report skipped a height";
    std::vector<std::string> active;
    for (uint64_t height = 0; height < chain->GetBlockCount(); ++height) {
        const std::optional<BlockIndexInfo> entry = chain->GetBlockIndexInfoAtHeight(height);
        ASSERT_TRUE(entry.has_value());
        active.push_back(entry->hash_hex);
    }
    // Comparing whole vectors also catches a missing last report or a stale block left above the
    // tip.
    EXPECT_EQ(replayed, active);

    chain.reset();
    config::SelectNetwork(config::NetworkId::mainnet);
}

TEST(BlockReportTest, SideBlocksAndRefusalsReportNothing) {
    config::SelectNetwork(config::NetworkId::regtest);
    test::ChainDir dir;
    ChainState chain(dir.blocks, dir.utxo);
    std::string error;
    ASSERT_TRUE(chain.Initialize(&error)) << error;
    const primitives::CBlock genesis = consensus::GetChainParameters(config::NetworkId::regtest).genesis_block;
    std::vector<uint32_t> heights;
    const ChainState::NewlyActiveReport report = [&](const primitives::CBlock&, uint32_t height) {
        heights.push_back(height);
    };

    // Same parent, same height, different tag: two distinct blocks competing for height 1.
    const primitives::CBlock a1 = test::BlockOn(genesis.GetHash(), genesis.time, 1, 1);
    const primitives::CBlock b1 = test::BlockOn(genesis.GetHash(), genesis.time, 1, 2);
    bool connected = false;
    ASSERT_TRUE(chain.ProcessBlockAndReport(a1, &error, &connected, report)) << error;
    EXPECT_TRUE(connected);
    ASSERT_TRUE(chain.ProcessBlockAndReport(b1, &error, &connected, report)) << error;
    EXPECT_FALSE(connected) << "equal work stays beside the chain";
    EXPECT_FALSE(chain.ProcessBlockAndReport(a1, &error, &connected, report));
    EXPECT_EQ(error, "duplicate block");
    EXPECT_FALSE(connected);
    // b2 makes b's branch active: b1 and b2 are reported, fork point first.
    const primitives::CBlock b2 = test::BlockOn(b1.GetHash(), b1.time, 2, 2);
    ASSERT_TRUE(chain.ProcessBlockAndReport(b2, &error, &connected, report)) << error;
    EXPECT_TRUE(connected);
    // The first 1 is a1; b1 on arrival and the repeated a1 add nothing; b2 then adds 1 for b1 and
    // 2 for itself.
    EXPECT_EQ(heights, (std::vector<uint32_t>{1, 1, 2}));
    config::SelectNetwork(config::NetworkId::mainnet);
}

}  // namespace
}  // namespace brivane::node
