// A wallet brought to a node whose chain is behind it: the wallet file and its scan record come
// from a node that mined the wallet's payments, and a node that lacks those blocks (no chain, or
// a shorter one) loads them. Until its chain gets to the wallet's scan tip the node drops
// nothing, releases no spend or key and rewrites neither file; the block that gets there runs the
// catch-up that reconciles the wallet as it does today. A chain that passes the wallet's height
// on another branch is such a chain too, and the wallet is rescanned from the start.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "consensus/script.h"
#include "crypto/address.h"
#include "primitives/transaction_serialize.h"
#include "rpc/http/rate_limit.h"
#include "rpc/mining_test_util.h"
#include "test_util/files.h"
#include "test_util/regtest_text.h"
#include "util/hex.h"
#include "wallet/hd_wallet.h"
#include "wallet/scan_record.h"

namespace brivane::test {
namespace {

using Json = nlohmann::json;
using Access = rpc::RpcServerTestAccess;

constexpr char kAheadSeedHex[] = "0b1c2d3e4f5061728394a5b6c7d8e9fa0b1c2d3e4f5061728394a5b6c7d8e9fa";

// What the wallet holds: every own output (outpoint text -> spent), the burned keys, the balance.
struct AheadCoins {
    std::map<std::string, bool> outputs;
    std::vector<uint32_t> burned;
    primitives::Amount balance = 0;
    friend bool operator==(const AheadCoins&, const AheadCoins&) = default;
};

std::ostream& operator<<(std::ostream& out, const AheadCoins& coins) {
    out << "{outputs:";
    for (const auto& [outpoint, spent] : coins.outputs) out << " " << outpoint << (spent ? " spent," : " unspent,");
    out << " burned:";
    for (const uint32_t key : coins.burned) out << " " << key;
    return out << ", balance: " << coins.balance << "}";
}

std::string AheadOutPoint(const primitives::Hash256& txid, uint32_t index) {
    return util::HexEncode(txid.span()) + ":" + std::to_string(index);
}

AheadCoins AheadCoinsOf(const wallet::HDWallet& held) {
    AheadCoins coins{.outputs = {}, .burned = held.burned_key_indices, .balance = held.GetBalance()};
    for (const wallet::WalletUtxo& utxo : held.utxos)
        if (!utxo.watch_only) coins.outputs[AheadOutPoint(utxo.txid, utxo.vout)] = utxo.spent;
    return coins;
}

// The wallet's own node: block 1 pays the wallet, 100 more mature it (block 50 pays the watched
// address, which the wallet does not watch yet); payment X1 spends the coin (change C1), X2
// spends C1 (change C2), and block 102 mines both. X3 spends C2 and stays in this node's pool
// only: no other node will ever hold it. The wallet file and its record are saved at block 102.
struct PaidWallet {
    std::string path;
    std::optional<ChainFixture> funded;  // up to block 101
    ChainFixture mined;   // up to block 102
    primitives::CTransaction x1, x2, x3;
    AheadCoins original;  // what the wallet holds at block 102
    AheadCoins reconciled;  // what it holds once the chain holds block 102 and X3 is nowhere
    std::vector<uint8_t> file_bytes, record_bytes;
};

std::string WatchedAddress() {
    crypto::Destination watched;
    watched.commitment.bytes.fill(0x66);
    return crypto::EncodeAddress(watched, config::CurrentNetworkConfig().hrp);
}

class WalletAheadOfChainTest : public RpcChainTest {
protected:
    void SetUp() override {
        RpcChainTest::SetUp();
        rpc::SetRpcRateLimits(0, 0);
    }
    void TearDown() override {
        rpc::SetRpcRateLimits(5, 10);
        RpcChainTest::TearDown();
    }

    void Serve(std::unique_ptr<wallet::HDWallet> owned) {
        held = owned.get();
        server.reset();
        server = std::make_unique<rpc::RpcServer>(std::move(owned), true, *chain, nullptr, nullptr, nullptr, nullptr,
                                                  false, std::string(), false, false, uint64_t{300} * 1'048'576,
                                                  std::string(), 0, 0, 0);
    }

    // The node starts again on a chain of its own that holds `blocks`' blocks up to `height`.
    void FreshChain(const ChainFixture& blocks, uint32_t height) {
        Serve(nullptr);
        server.reset();
        chain.reset();
        chain_dirs.push_back(std::make_unique<ChainDir>());
        chain = std::make_unique<node::ChainState>(chain_dirs.back()->blocks, chain_dirs.back()->utxo);
        std::string error;
        ASSERT_TRUE(chain->Initialize(&error)) << error;
        for (uint32_t h = 1; h <= height; ++h) {
            bool connected = false;
            ASSERT_TRUE(chain->ProcessBlock(blocks.Blocks()[h], &error, &connected)) << h << ": " << error;
            ASSERT_TRUE(connected) << h;
        }
    }

    std::vector<uint8_t> Script(std::size_t address) const {
        return consensus::MakeP2BHScript(held->addresses.at(address).destination);
    }

    // A payment to nobody through "sendtoaddress" that the pool must accept.
    primitives::CTransaction PayNobody(const std::string& amount) {
        crypto::Destination nobody;
        nobody.commitment.bytes.fill(0x77);
        const Json result = Call("sendtoaddress", {{"address", crypto::EncodeAddress(nobody, config::CurrentNetworkConfig().hrp)},
                                                   {"amount", amount}});
        EXPECT_EQ(result.value("accepted_to_mempool", false), true) << result.dump();
        std::vector<uint8_t> bytes;
        EXPECT_TRUE(util::HexDecode(result.value("hex", std::string()), &bytes));
        primitives::CTransaction tx;
        std::size_t offset = 0;
        EXPECT_TRUE(primitives::DeserializeTransaction(bytes, offset, &tx, true, false, false));
        return tx;
    }

    AheadCoins Coins() {
        Call("getwalletinfo");  // follows whatever waits for the wallet
        std::lock_guard<std::mutex> lock(Access::WalletMutex(*server));
        return AheadCoinsOf(*held);
    }

    void Submit(const primitives::CBlock& block) {
        EXPECT_EQ(Call("submitblock", Json::array({BlockHex(block)}))["status"], "accepted");
    }

    PaidWallet MakePaidWallet() {
        PaidWallet paid;
        paid.path = dir.dir.File("wallet.dat");
        Serve(wallet::HDWallet::CreateFromSeedHex(paid.path, "pw", kAheadSeedHex, 0));
        ChainFixture& fixture = paid.mined;
        crypto::Destination watched;
        EXPECT_TRUE(crypto::DecodeAddress(WatchedAddress(), config::CurrentNetworkConfig().hrp, &watched));
        fixture.MineBlocks(1, {Script(0)});
        fixture.MineBlocks(48);
        fixture.MineBlocks(1, {consensus::MakeP2BHScript(watched)});
        fixture.MineBlocks(51);
        Feed(fixture);
        server->RescanWallet(0, true);
        paid.funded.emplace(fixture);
        paid.x1 = PayNobody("1");
        paid.x2 = PayNobody("2");
        EXPECT_EQ(paid.x2.vin.at(0).prevout.txid, paid.x1.GetTxid());
        fixture.Mine({paid.x1, paid.x2});
        Submit(fixture.Tip());
        paid.x3 = PayNobody("3");
        EXPECT_EQ(paid.x3.vin.at(0).prevout.txid, paid.x2.GetTxid());
        server->SaveWallet();
        EXPECT_EQ(held->scan_tip, (wallet::ScanTip{102, fixture.Tip().GetHash()}));
        paid.original = Coins();
        paid.file_bytes = ReadFileBytes(paid.path);
        paid.record_bytes = ReadFileBytes(wallet::ScanRecordPath(paid.path));

        // Once the chain holds block 102, the one thing to reconcile is X3, which is nowhere: it
        // goes, and C2 (spent by nothing that exists) is a coin of the wallet again.
        paid.reconciled = paid.original;
        for (uint32_t index = 0; index < paid.x3.vout.size(); ++index)
            paid.reconciled.outputs.erase(AheadOutPoint(paid.x3.GetTxid(), index));
        paid.reconciled.outputs[AheadOutPoint(paid.x2.GetTxid(), static_cast<uint32_t>(paid.x2.vout.size() - 1))] = false;
        std::erase(paid.reconciled.burned, held->utxos[*held->utxos.Find(paid.x3.vin[0].prevout)].key_index);
        paid.reconciled.balance = paid.x2.vout.back().value;
        EXPECT_NE(paid.reconciled, paid.original);
        return paid;
    }

    // A copy of the paid wallet's file and record under `name`, loaded and caught up as a start
    // does.
    std::string StartWithCopy(const PaidWallet& paid, const std::string& name) {
        const std::string copy = dir.dir.File(name + ".dat");
        std::filesystem::copy_file(paid.path, copy);
        std::filesystem::copy_file(wallet::ScanRecordPath(paid.path), wallet::ScanRecordPath(copy));
        Serve(wallet::HDWallet::Load(copy, "pw"));
        EXPECT_NE(held, nullptr);
        if (held != nullptr) server->CatchUpWallet();
        return copy;
    }

    std::vector<std::unique_ptr<ChainDir>> chain_dirs;
    wallet::HDWallet* held = nullptr;
};

TEST_F(WalletAheadOfChainTest, ANodeBehindTheWalletChangesNothingUntilItsChainGetsThere) {
    const PaidWallet paid = MakePaidWallet();
    const ChainFixture& funded = *paid.funded;
    const ChainFixture& fixture = paid.mined;
    const AheadCoins& original = paid.original;

    // Another block 102: the chain passes the wallet's height without its scan tip. Rescanned
    // from the start, the wallet holds what that chain gives: the coin, spent by nothing.
    ChainFixture other = funded;
    other.MineBlocks(1);
    const AheadCoins rescanned{
        .outputs = {{AheadOutPoint(funded.Blocks()[1].vtx[0].GetTxid(), 0), false}},
        .burned = {},
        .balance = funded.CoinbaseValue(1),
    };

    const struct {
        const char* name;
        uint32_t height;                  // the fresh node's chain
        const ChainFixture* arrives;      // the blocks that reach it next, up to height 102
        const AheadCoins* then;
    } rows[] = {
        {"no chain, then the wallet's chain", 0, &fixture, &paid.reconciled},
        {"a shorter chain, then the wallet's chain", 101, &fixture, &paid.reconciled},
        {"a shorter chain, then another branch", 101, &other, &rescanned},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FreshChain(funded, row.height);
        const std::string copy = StartWithCopy(paid, "copy" + std::to_string(n++));
        ASSERT_NE(held, nullptr);
        EXPECT_EQ(Coins(), original) << "at start";
        // Blocks below the wallet's scan tip change nothing either.
        for (uint32_t h = row.height + 1; h <= 101; ++h) Submit(row.arrives->Blocks()[h]);
        EXPECT_EQ(Coins(), original) << "at height 101";
        EXPECT_EQ(ReadFileBytes(copy), paid.file_bytes) << "the wallet file is not rewritten";
        EXPECT_EQ(ReadFileBytes(wallet::ScanRecordPath(copy)), paid.record_bytes) << "nor its scan record";

        Submit(row.arrives->Blocks()[102]);
        EXPECT_EQ(Coins(), *row.then) << "at height 102";
        {
            std::lock_guard<std::mutex> lock(Access::WalletMutex(*server));
            EXPECT_FALSE(held->awaiting_chain);
            EXPECT_TRUE(held->unmined_payments.empty()) << "every payment left is in the chain";
        }
        // What the catch-up changed is in the file.
        Serve(nullptr);
        Serve(wallet::HDWallet::Load(copy, "pw"));
        ASSERT_NE(held, nullptr);
        server->CatchUpWallet();
        EXPECT_EQ(Coins(), *row.then) << "after a restart";
    }
}

// A rescan asked for while the wallet waits for the chain ("importaddress") still reads the
// blocks the chain has into the wallet, which adds only; the scan progress stays, and the block
// that gets to it still runs the catch-up.
TEST_F(WalletAheadOfChainTest, AnImportWhileTheWalletWaitsAddsWhatTheChainHasAndChangesNothingElse) {
    const PaidWallet paid = MakePaidWallet();
    FreshChain(*paid.funded, 101);
    StartWithCopy(paid, "importing");
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(Call("importaddress", {{"address", WatchedAddress()}})["added"], true);
    EXPECT_EQ(Coins(), paid.original);
    EXPECT_EQ(held->GetWatchOnlyBalance(), paid.funded->CoinbaseValue(50));
    EXPECT_EQ(held->scan_tip, (wallet::ScanTip{102, paid.mined.Tip().GetHash()}));

    Submit(paid.mined.Tip());
    EXPECT_EQ(Coins(), paid.reconciled);
    EXPECT_EQ(held->GetWatchOnlyBalance(), paid.funded->CoinbaseValue(50));
    EXPECT_FALSE(held->awaiting_chain);
}

}  // namespace
}  // namespace brivane::test
