// Which outputs reach the wallet and when it is saved: the block scan, the rescan, and the scan
// of every block that joins the active chain through submission, the miner or a reorganisation.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "consensus/script.h"
#include "primitives/block_serialize.h"
#include "rpc/http/rate_limit.h"
#include "rpc/mining_test_util.h"
#include "rpc/rpc_error.h"
#include "test_util/files.h"
#include "test_util/regtest_text.h"
#include "util/hex.h"

namespace brivane::rpc {
namespace {

using Json = nlohmann::json;
using Access = RpcServerTestAccess;

using brivane::test::BlockHex;

// Builds a transaction whose single input has the null index as its prevout and leaves the txid at
// its default. That input is the whole shape the wallet scan has to recognise as a coinbase, since
// nothing else here marks it.
primitives::CTransaction CoinbaseShaped(std::vector<primitives::CTxOut> outputs) {
    primitives::CTransaction tx;
    primitives::CTxIn in;
    in.prevout.index = primitives::COutPoint::kNullIndex;
    tx.vin.push_back(in);
    tx.vout = std::move(outputs);
    return tx;
}

// The tag fills the txid being spent, so the input names a previous output instead of the null
// one, and spends with different tags get different txids even when their outputs are equal.
primitives::CTransaction Spend(std::vector<primitives::CTxOut> outputs, uint8_t tag) {
    primitives::CTransaction tx;
    primitives::CTxIn in;
    in.prevout.txid.bytes.fill(tag);
    tx.vin.push_back(in);
    tx.vout = std::move(outputs);
    return tx;
}

// A regtest chain and an RPC server holding a wallet saved at a temporary path.
class WalletScanTest : public test::RpcChainTest {
protected:
    void SetUp() override {
        RpcChainTest::SetUp();
        SetRpcRateLimits(0, 0);
        wallet_path = dir.dir.File("wallet.dat");
        auto created = wallet::HDWallet::Create(wallet_path, "pw", 0);
        ASSERT_NE(created, nullptr);
        server = std::make_unique<RpcServer>(std::move(created), true, *chain, nullptr, nullptr, nullptr, nullptr,
                                             false, std::string(), true, false, uint64_t{1} << 28, std::string(),
                                             0, 0, 0);
        // The wallet was moved into the server above, so this raw pointer is borrowed: it is valid
        // only while the server keeps that wallet.
        held = Access::Wallet(*server);
    }
    void TearDown() override {
        // The limits are set by a free function, not on the server, so they outlive the fixture.
        // Without this call the zeros from SetUp would carry over into later tests.
        SetRpcRateLimits(5, 10);
        RpcChainTest::TearDown();
    }

    // Uses at(), so an index beyond the wallet's address list throws instead of reading past its
    // end.
    std::vector<uint8_t> Script(std::size_t address) const {
        return consensus::MakeP2BHScript(held->addresses.at(address).destination);
    }
    std::vector<std::string> Labels() const {
        std::vector<std::string> out;
        for (const wallet::HistoryEntry& line : held->ListTransactions()) out.push_back(line.label);
        return out;
    }

    std::string wallet_path;
    wallet::HDWallet* held = nullptr;
};

TEST_F(WalletScanTest, BlockScanFlagsCoinbasesByShapeAndSavesOnlyOnAMatch) {
    const std::vector<uint8_t> unknown(34, 0);
    primitives::CBlock block;
    // Position does not make a coinbase: the first transaction is an ordinary one and the second
    // has the coinbase shape.
    block.vtx.push_back(Spend({{10, unknown}, {20, Script(0)}, {30, Script(1)}}, 1));
    block.vtx.push_back(CoinbaseShaped({{40, Script(2)}}));

    // This one snapshot serves every file comparison below, so each of them also covers the scans
    // that came before it.
    const std::vector<uint8_t> before = test::ReadFileBytes(wallet_path);
    server->ScanBlockIntoWallet(block, false);
    EXPECT_EQ(test::ReadFileBytes(wallet_path), before) << "save false never writes";
    // Of the four outputs, 20, 30 and 40 pay the wallet and 10 does not. The skipped output still
    // counts towards the index, so the first match is recorded as vout 1.
    ASSERT_EQ(held->utxos.size(), 3U);
    EXPECT_EQ(held->utxos[0].vout, 1U);
    EXPECT_FALSE(held->utxos[0].coinbase);
    EXPECT_EQ(held->utxos[1].vout, 2U);
    EXPECT_EQ(held->utxos[2].txid, block.vtx[1].GetTxid());
    EXPECT_TRUE(held->utxos[2].coinbase);
    EXPECT_EQ(Labels(), (std::vector<std::string>{"Incoming", "Incoming", "Mined"}));

    primitives::CBlock unrelated;
    unrelated.vtx.push_back(CoinbaseShaped({{50, unknown}}));
    server->ScanBlockIntoWallet(unrelated, true);
    EXPECT_EQ(test::ReadFileBytes(wallet_path), before) << "nothing matched: the file is untouched";

    // The same block again adds nothing new, but a save is due once something matched.
    server->ScanBlockIntoWallet(block, true);
    EXPECT_EQ(held->utxos.size(), 3U);
    // Outputs are held once, but history gets a line for each match on each scan: 3 from the first
    // pass and 3 from this one.
    EXPECT_EQ(held->history.size(), 6U);
    EXPECT_EQ(test::ReadFileBytes(wallet_path), before) << "no output was added, so nothing is saved";

    primitives::CBlock fresh;
    fresh.vtx.push_back(Spend({{60, Script(3)}, {70, Script(4)}}, 2));
    server->ScanBlockIntoWallet(fresh, true);
    EXPECT_NE(test::ReadFileBytes(wallet_path), before);
    auto reloaded = wallet::HDWallet::Load(wallet_path, "pw");
    ASSERT_NE(reloaded, nullptr);
    // A save writes the whole wallet, not just the new matches: the 3 outputs that were so far
    // only in memory reach the file together with these 2.
    EXPECT_EQ(reloaded->utxos.size(), 5U);
}

TEST_F(WalletScanTest, RescanWalksTheActiveChainFromItsStartAndRecordsTheCount) {
    test::ChainFixture fixture;
    // Each block pays a different address, at heights 1 to 9. With the genesis block, which pays
    // the wallet nothing, the chain counts 10 blocks.
    for (std::size_t i = 0; i < 9; ++i) fixture.MineBlocks(1, {Script(i)});
    Feed(fixture);
    ASSERT_EQ(chain->GetBlockCount(), 10U);

    // The start height is the last scan height, else the birth height, else the given start;
    // use_start puts the given start first. Scanning runs to height 9, so a birth height of 6
    // covers blocks 6, 7, 8 and 9 and gives 4 lines, while start 0 gives 9 and not 10 because of
    // the genesis block.
    const struct {
        const char* name;
        std::optional<uint32_t> birth;
        std::optional<uint32_t> last_scan;
        uint64_t start;
        bool use_start;
        std::size_t lines;  // one per block from the start height on
    } cases[] = {
        {"no heights: the given start", std::nullopt, std::nullopt, 0, false, 9},
        {"the birth height", 6, std::nullopt, 0, false, 4},
        {"the last scan height first", 2, 7, 0, false, 3},
        {"use_start overrides both", 2, 7, 5, true, 5},
        {"a start beyond the tip scans nothing", std::nullopt, std::nullopt, 50, true, 0},
    };
    for (const auto& c : cases) {
        // A rescan appends lines even for outputs the wallet already holds, so without clearing,
        // the counts would add up from case to case. The outputs stay, which is why there are
        // still 9 after the loop.
        held->history.clear();
        held->birth_height = c.birth;
        held->last_scan_height = c.last_scan;
        const std::vector<uint8_t> before = test::ReadFileBytes(wallet_path);
        server->RescanWallet(c.start, c.use_start);
        EXPECT_EQ(held->history.size(), c.lines) << c.name;
        // The recorded value is the block count, one past the tip at height 9, so it names the
        // next block to scan. A start of 50 also ends at 10 and does not push the record beyond
        // the chain.
        EXPECT_EQ(held->last_scan_height, std::optional<uint32_t>(10)) << c.name;
        EXPECT_NE(test::ReadFileBytes(wallet_path), before) << c.name << ": the rescan always saves";
    }
    EXPECT_EQ(held->utxos.size(), 9U);
    for (const wallet::WalletUtxo& utxo : held->utxos) EXPECT_TRUE(utxo.coinbase);
}

TEST_F(WalletScanTest, WithoutAWalletTheScansFailAndTheReportPathSkipsTheWallet) {
    for (const bool enabled : {true, false}) {
        auto bare = MakeServer({enabled, false});
        const std::string expected = enabled ? "wallet not loaded" : "wallet disabled";
        primitives::CBlock block;
        block.vtx.push_back(CoinbaseShaped({{1, std::vector<uint8_t>(34, 0)}}));
        try {
            // The block pays no wallet address and the call still throws, so the wallet check does
            // not depend on a match. Both cases share one error code and differ only in the
            // message.
            bare->ScanBlockIntoWallet(block, true);
            ADD_FAILURE() << "no error";
        } catch (const RpcError& e) {
            EXPECT_EQ(e.code, kRpcMethodNotFound);
            EXPECT_EQ(std::string(e.what()), expected);
        }
        try {
            bare->RescanWallet(0, true);
            ADD_FAILURE() << "no error";
        } catch (const RpcError& e) {
            EXPECT_EQ(e.code, kRpcMethodNotFound);
            EXPECT_EQ(std::string(e.what()), expected);
        }
        // These two calls take the same block without a wallet and return quietly, so a node that
        // has none can still report its blocks through them.
        EXPECT_NO_THROW(bare->ScanBlockIfWalletLoaded(block, true));
        EXPECT_NO_THROW(bare->OnBlockConnected(block, 1));
    }
}

TEST_F(WalletScanTest, EveryBlockThatJoinsTheActiveChainIsCreditedOnceInHeightOrder) {
    test::ChainFixture main_branch;
    main_branch.MineBlocks(1);
    test::ChainFixture side_branch;
    // The side branch pays the wallet at heights 1 and 2, the main branch not at all, so each
    // credited output shows which branch was scanned.
    side_branch.MineBlocks(1, {Script(0)});
    side_branch.MineBlocks(1, {Script(1)});

    EXPECT_EQ(Call("submitblock", Json::array({BlockHex(main_branch.Blocks()[1])}))["status"], "accepted");
    // This block ties with the active tip at height 1, and the block that arrived first stays
    // active.
    EXPECT_EQ(Call("submitblock_brv", Json{{"block_hex", BlockHex(side_branch.Blocks()[1])}})["reject_reason"],
              "stale tip");
    EXPECT_TRUE(held->utxos.empty()) << "a block beside the active chain is not credited";

    EXPECT_EQ(Call("submitblock_brv", Json{{"block_hex", BlockHex(side_branch.Blocks()[2])}})["status"],
              "accepted");
    // One submission makes two blocks active: the stored one at height 1 and the new one at height
    // 2. Scanning only the submitted block would miss the first coin.
    ASSERT_EQ(held->utxos.size(), 2U);
    EXPECT_EQ(held->utxos[0].txid, side_branch.Blocks()[1].vtx[0].GetTxid());
    EXPECT_EQ(held->utxos[1].txid, side_branch.Blocks()[2].vtx[0].GetTxid());
    EXPECT_EQ(Labels(), (std::vector<std::string>{"Mined", "Mined"}));
    // The balance includes coinbases at once, even the one in the tip block.
    EXPECT_EQ(held->GetBalance(), side_branch.CoinbaseValue(1) + side_branch.CoinbaseValue(2));

    // A block handed over by block synchronisation is credited the same way.
    side_branch.MineBlocks(1, {Script(2)});
    std::string error;
    bool connected = false;
    ASSERT_TRUE(chain->ProcessBlock(side_branch.Tip(), &error, &connected)) << error;
    // ProcessBlock goes straight to the chain and bypasses the RPC calls, so the wallet has to be
    // told separately, after the block has connected and with its height, 3.
    server->OnBlockConnected(side_branch.Tip(), 3);
    // The wallet follows a peer's block on its own thread; its next use has followed it first.
    Call("getwalletinfo");
    EXPECT_EQ(held->utxos.size(), 3U);
    auto reloaded = wallet::HDWallet::Load(wallet_path, "pw");
    ASSERT_NE(reloaded, nullptr);
    EXPECT_EQ(reloaded->utxos.size(), 3U) << "each credited block is saved";
}

TEST_F(WalletScanTest, GenerateWithoutAMiningAddressPaysAFreshWalletAddressPerBlock) {
    const Json hashes = Call("generate", Json::array({2}));
    ASSERT_EQ(hashes.size(), 2U);
    ASSERT_EQ(held->utxos.size(), 2U);
    // Payouts skip the addresses the wallet already had in its pool: the first block takes the
    // index just past the gap, the second the one after, and next_key_index ends 2 beyond it.
    EXPECT_EQ(held->utxos[0].key_index, wallet::kAddressPoolGap);
    EXPECT_EQ(held->utxos[1].key_index, wallet::kAddressPoolGap + 1);
    EXPECT_TRUE(held->utxos[0].coinbase && held->utxos[1].coinbase);
    EXPECT_EQ(held->next_key_index, wallet::kAddressPoolGap + 2);

    // A locked wallet cannot save a new address, so it cannot take a payout.
    held->Lock();
    EXPECT_EQ(CallError("generate", Json::array({1}))["message"], "invalid P2BH address");
    // The refused call mined nothing, so the height is still that of the two earlier blocks.
    EXPECT_EQ(chain->GetHeight(), 2U);
}

}  // namespace
}  // namespace brivane::rpc
