// A wallet file and its scan record copied to a node whose chain is behind them, real brivod
// processes: the wallet's node A (which keeps no pool file) pays X1 and X2, X2 spending X1's
// change C1, mines both, pays X3 from X2's change C2 and stops, so that X3 is gone for good. A
// node that never saw those blocks (one with no chain, one with the chain up to just before them)
// starts with a copy of the files: it drops nothing, releases no spend and rewrites neither file
// until its chain has reached the wallet's scan tip; once it has synced from A, its wallet holds
// what A's own holds after A's restart lost X3: C1 spent, C2 a coin again.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/brivod_process.h"
#include "daemon/e2e_util.h"
#include "daemon/node_rpc.h"
#include "test_util/files.h"
#include "test_util/regtest_test.h"
#include "test_util/temp_dir.h"
#include "util/hex.h"
#include "wallet/hd_wallet.h"
#include "wallet/scan_record.h"

namespace brivane::test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// What a node's wallet answers: its info and its outputs (without "mature", which depends on the
// node's chain rather than on the wallet).
Json AnsweredWallet(const RpcNode& node) {
    Json utxos = NodeResult(node, "listutxos");
    for (Json& utxo : utxos) utxo.erase("mature");
    return Json{{"info", NodeResult(node, "getwalletinfo")}, {"utxos", utxos}};
}

// What a wallet file holds of outputs (outpoint text -> spent) and burned keys.
struct FiledWallet {
    std::map<std::string, bool> outputs;
    std::vector<uint32_t> burned;
    friend bool operator==(const FiledWallet&, const FiledWallet&) = default;
};

FiledWallet ReadFiledWallet(const std::filesystem::path& path) {
    FiledWallet filed;
    const std::unique_ptr<wallet::HDWallet> loaded = wallet::HDWallet::Load(path.string(), "");
    EXPECT_NE(loaded, nullptr) << path;
    if (loaded == nullptr) return filed;
    for (const wallet::WalletUtxo& utxo : loaded->utxos)
        filed.outputs[util::HexEncode(utxo.txid.span()) + ":" + std::to_string(utxo.vout)] = utxo.spent;
    filed.burned = loaded->burned_key_indices;
    return filed;
}

uint64_t BlockCount(const RpcNode& node) { return NodeResult(node, "getblockcount").get<uint64_t>(); }

std::string PeerAddress(const RpcNode& node) { return "127.0.0.1:" + std::to_string(node.p2p_port()); }

class WalletAheadOfChainEndToEnd : public RegtestTest {};

TEST_F(WalletAheadOfChainEndToEnd, ANodeBehindACopiedWalletLosesNothingAndReconcilesOnceSynced) {
    RpcNode a({"--allow-generate", "--no-mempool-persist"}, {}, 60s);
    ASSERT_EQ(NodeResult(a, "generate", Json::array({1})).size(), 1U);
    ASSERT_EQ(NodeResult(a, "generatetoaddress", Json::array({100, RegtestAddress(9)})).size(), 100U);

    // The shorter chain: a node that synced from A up to here, then stopped.
    RpcNode shorter;
    NodeResult(shorter, "addnode", {{"address", PeerAddress(a)}});
    ASSERT_TRUE(WaitForProgress([&] { return BlockCount(shorter) == 101; }, [&] { return BlockCount(shorter); },
                                kRelayStall));
    ASSERT_EQ(shorter.Stop(), 0) << shorter.process().err();

    const auto pay = [&a](const std::string& amount) {
        const Json paid = NodeResult(a, "sendtoaddress", {{"address", RegtestAddress(9)}, {"amount", amount}});
        EXPECT_EQ(paid.value("accepted_to_mempool", false), true) << paid.dump();
        return paid;
    };
    const Json x1 = pay("1");
    const Json x2 = pay("2");
    ASSERT_EQ(x2["metadata"]["vin"][0]["txid"], x1["txid"]) << "X2 spends C1";
    ASSERT_EQ(NodeResult(a, "generatetoaddress", Json::array({1, RegtestAddress(9)})).size(), 1U);
    ASSERT_TRUE(NodeResult(a, "getrawmempool").empty()) << "block 102 mined X1 and X2";
    const Json x3 = pay("3");
    ASSERT_EQ(x3["metadata"]["vin"][0]["txid"], x2["txid"]) << "X3 spends C2";
    const Json original = AnsweredWallet(a);

    // A's files as its shutdown save left them, copied for the two other nodes.
    ASSERT_EQ(a.Stop(), 0) << a.process().err();
    const std::filesystem::path wallet_file = a.data_dir() / "wallet.dat";
    const std::filesystem::path record_file = wallet::ScanRecordPath(wallet_file.string());
    const std::vector<uint8_t> wallet_bytes = ReadFileBytes(wallet_file);
    const std::vector<uint8_t> record_bytes = ReadFileBytes(record_file);
    ASSERT_FALSE(wallet_bytes.empty() || record_bytes.empty());
    TempDir copies;
    const auto copy_for = [&](const std::string& name) {
        const std::filesystem::path copy = copies.File(name + ".dat");
        std::filesystem::copy_file(wallet_file, copy);
        std::filesystem::copy_file(record_file, wallet::ScanRecordPath(copy.string()));
        return copy;
    };
    const std::filesystem::path fresh_wallet = copy_for("fresh");
    const std::filesystem::path shorter_wallet = copy_for("shorter");

    // A starts again without X3: its own wallet lets X3 go at once, and C2 is a coin again.
    a.Restart();
    const Json reconciled = AnsweredWallet(a);
    ASSERT_NE(reconciled, original);
    ASSERT_EQ(reconciled["info"]["balance"], x2["metadata"]["vout"].back()["value"]);

    RpcNode fresh({"--wallet", fresh_wallet.string()});
    shorter.Restart({"--wallet", shorter_wallet.string()});
    const struct {
        const char* name;
        RpcNode& node;
        std::filesystem::path wallet;
        uint64_t blocks;
    } nodes[] = {{"no chain", fresh, fresh_wallet, 1}, {"a shorter chain", shorter, shorter_wallet, 102}};
    for (const auto& row : nodes) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(BlockCount(row.node), row.blocks - 1);
        EXPECT_EQ(AnsweredWallet(row.node), original) << "nothing dropped or released at start";
        EXPECT_EQ(ReadFileBytes(row.wallet), wallet_bytes) << "the wallet file is not rewritten";
        EXPECT_EQ(ReadFileBytes(wallet::ScanRecordPath(row.wallet.string())), record_bytes) << "nor its record";
        EXPECT_NE(row.node.process().err().find("[wallet] the wallet has scanned 103 blocks, this node's chain holds " +
                                                std::to_string(row.blocks)),
                  std::string::npos)
            << row.node.process().err();
    }

    for (const auto& row : nodes) {
        SCOPED_TRACE(row.name);
        NodeResult(row.node, "addnode", {{"address", PeerAddress(a)}});
        EXPECT_TRUE(WaitForProgress([&] { return BlockCount(row.node) == 102; }, [&] { return BlockCount(row.node); },
                                    kRelayStall));
        // The wallet follows a peer's block on its own thread, a moment after the chain.
        EXPECT_TRUE(WaitForProgress([&] { return AnsweredWallet(row.node) == reconciled; },
                                    [&] { return AnsweredWallet(row.node); }, kRelayStall))
            << "A holds " << reconciled.dump();
    }

    // What each file holds after the nodes stop: A's outputs and burned keys, C1's key among
    // them, C2's not.
    ASSERT_EQ(a.Stop(), 0) << a.process().err();
    const FiledWallet expected = ReadFiledWallet(wallet_file);
    for (const auto& row : nodes) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(row.node.Stop(), 0) << row.node.process().err();
        EXPECT_EQ(ReadFiledWallet(row.wallet), expected);
    }
}

}  // namespace
}  // namespace brivane::test
