// The reader of the entries that joined the active chain since an old tip.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "chain_processing_util.h"
#include "node/chain_state.h"

namespace brivane::node {
namespace {

// Checks which blocks a chain state reports as having joined the active chain since a given old
// tip. Each test gets a fresh regtest chain state; blocks are submitted on chosen parents to
// extend the chain or fork it, and the reported hashes are compared in ascending height order.
class ActiveEntriesTest : public ::testing::Test {
protected:
    void SetUp() override {
        config::SelectNetwork(config::NetworkId::regtest);
        // The network is selected first, so the chain state is built and initialised under
        // regtest.
        chain = std::make_unique<ChainState>(dir.blocks, dir.utxo);
        std::string error;
        ASSERT_TRUE(chain->Initialize(&error)) << error;
        genesis = consensus::GetChainParameters(config::NetworkId::regtest).genesis_block;
    }
    void TearDown() override {
        // The chain state is destroyed while regtest is still selected, before the process-wide
        // choice goes back to mainnet.
        chain.reset();
        config::SelectNetwork(config::NetworkId::mainnet);
    }

    primitives::CBlock Submit(const primitives::CBlock& parent, uint32_t height, uint64_t tag) {
        primitives::CBlock block = test::BlockOn(parent.GetHash(), parent.time, height, tag);
        std::string error;
        // Acceptance does not mean activation: b2 must pass here although a2 stays the tip.
        EXPECT_TRUE(chain->ProcessBlock(block, &error)) << error;
        return block;
    }

    std::vector<std::string> Since(const std::string& old_tip) const {
        std::vector<std::string> hashes;
        uint64_t expected_height = 0;
        for (const BlockIndexInfo& entry : chain->GetActiveEntriesSince(old_tip)) {
            // The first entry may have any height; it sets the expectation for the next. Entries
            // at 2 and 3 pass, since 2 + 1 = 3.
            if (!hashes.empty()) {
                EXPECT_EQ(entry.height, expected_height) << "not in height order";
            }
            EXPECT_TRUE(entry.in_active_chain);
            expected_height = entry.height + 1;
            hashes.push_back(entry.hash_hex);
        }
        return hashes;
    }

    test::ChainDir dir;
    std::unique_ptr<ChainState> chain;
    primitives::CBlock genesis;
};

TEST_F(ActiveEntriesTest, ExtensionReorganisationAndNothingNew) {
    const auto a1 = Submit(genesis, 1, 1);
    const auto a2 = Submit(a1, 2, 1);
    EXPECT_EQ(Since(test::HexOf(genesis)), (std::vector{test::HexOf(a1), test::HexOf(a2)}));
    EXPECT_EQ(Since(test::HexOf(a2)), std::vector<std::string>{});
    EXPECT_EQ(Since(std::string()), (std::vector{test::HexOf(genesis), test::HexOf(a1), test::HexOf(a2)}));
    // A hash matching no submitted block gives an empty list, not the whole chain.
    EXPECT_EQ(Since(std::string(64, 'f')), std::vector<std::string>{});

    // A side branch from a1 overtakes a2: the new blocks from the fork point up.
    const auto b2 = Submit(a1, 2, 2);
    EXPECT_EQ(Since(test::HexOf(a2)), std::vector<std::string>{}) << "b2 is only stored beside the chain";
    // At height 3 this branch outgrows a2 at height 2, so b2 and b3 become active together.
    const auto b3 = Submit(b2, 3, 2);
    EXPECT_EQ(Since(test::HexOf(a2)), (std::vector{test::HexOf(b2), test::HexOf(b3)}));
    // An old tip deeper on a dead branch still counts from where it left the active chain.
    EXPECT_EQ(Since(test::HexOf(a1)), (std::vector{test::HexOf(b2), test::HexOf(b3)}));
}

}  // namespace
}  // namespace brivane::node
