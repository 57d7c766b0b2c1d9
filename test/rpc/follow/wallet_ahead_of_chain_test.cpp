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

    std::vector<std::unique_ptr<ChainDir>> chain_dirs;
    wallet::HDWallet* held = nullptr;
};

TEST_F(WalletAheadOfChainTest, ANodeBehindTheWalletChangesNothingUntilItsChainGetsThere) {
    // The wallet's own node: block 1 pays the wallet, 100 more mature it; payment X1 spends the
    // coin (change C1), X2 spends C1 (change C2), and block 102 mines both. X3 spends C2 and
    // stays in this node's pool only: no other node will ever hold it.
    const std::string path = dir.dir.File("wallet.dat");
    Serve(wallet::HDWallet::CreateFromSeedHex(path, "pw", kAheadSeedHex, 0));
    ChainFixture fixture;
    fixture.MineBlocks(1, {Script(0)});
    fixture.MineBlocks(100);
    Feed(fixture);
    server->RescanWallet(0, true);
    const ChainFixture funded = fixture;
    const primitives::CTransaction x1 = PayNobody("1");
    const primitives::CTransaction x2 = PayNobody("2");
    ASSERT_EQ(x2.vin.at(0).prevout.txid, x1.GetTxid());
    fixture.Mine({x1, x2});
    Submit(fixture.Tip());
    const primitives::CTransaction x3 = PayNobody("3");
    ASSERT_EQ(x3.vin.at(0).prevout.txid, x2.GetTxid());
    server->SaveWallet();
    ASSERT_EQ(held->scan_tip, (wallet::ScanTip{102, fixture.Tip().GetHash()}));
    const AheadCoins original = Coins();
    const std::vector<uint8_t> file_bytes = ReadFileBytes(path);
    const std::vector<uint8_t> record_bytes = ReadFileBytes(wallet::ScanRecordPath(path));

    // Once the chain holds block 102, the one thing to reconcile is X3, which is nowhere: it
    // goes, and C2 (spent by nothing that exists) is a coin of the wallet again.
    const primitives::Amount c2 = x2.vout.back().value;
    AheadCoins reconciled = original;
    for (uint32_t index = 0; index < x3.vout.size(); ++index) reconciled.outputs.erase(AheadOutPoint(x3.GetTxid(), index));
    reconciled.outputs[AheadOutPoint(x2.GetTxid(), static_cast<uint32_t>(x2.vout.size() - 1))] = false;
    std::erase(reconciled.burned, held->utxos[*held->utxos.Find(x3.vin[0].prevout)].key_index);
    reconciled.balance = c2;
    ASSERT_NE(reconciled, original);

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
        {"no chain, then the wallet's chain", 0, &fixture, &reconciled},
        {"a shorter chain, then the wallet's chain", 101, &fixture, &reconciled},
        {"a shorter chain, then another branch", 101, &other, &rescanned},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FreshChain(funded, row.height);
        const std::string copy = dir.dir.File("copy" + std::to_string(n++) + ".dat");
        std::filesystem::copy_file(path, copy);
        std::filesystem::copy_file(wallet::ScanRecordPath(path), wallet::ScanRecordPath(copy));
        Serve(wallet::HDWallet::Load(copy, "pw"));
        ASSERT_NE(held, nullptr);
        server->CatchUpWallet();
        EXPECT_EQ(Coins(), original) << "at start";
        // Blocks below the wallet's scan tip change nothing either.
        for (uint32_t h = row.height + 1; h <= 101; ++h) Submit(row.arrives->Blocks()[h]);
        EXPECT_EQ(Coins(), original) << "at height 101";
        EXPECT_EQ(ReadFileBytes(copy), file_bytes) << "the wallet file is not rewritten";
        EXPECT_EQ(ReadFileBytes(wallet::ScanRecordPath(copy)), record_bytes) << "nor its scan record";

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

}  // namespace
}  // namespace brivane::test
