// A real brivod whose wallet misses blocks: killed while mining to the wallet, or unable to save
// its wallet at all. Every failed save is warned about, and the next start catches up with the
// blocks the wallet file lacks, so that the wallet holds exactly what the chain pays it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/current_network.h"
#include "config/network_config.h"
#include "crypto/address.h"
#include "daemon/amount_text.h"
#include "daemon/brivod_process.h"
#include "daemon/e2e_util.h"
#include "daemon/node_rpc.h"
#include "primitives/transaction_serialize.h"
#include "rpc/http_test_util.h"
#include "util/hex.h"
#include "wallet/hd_wallet.h"

namespace brivane::test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// The commitment (P2BH program) hex of every address of the node's wallet.
std::vector<std::string> WalletPrograms(const RpcNode& node) {
    const std::string& hrp = config::NetworkConfigFor(config::NetworkId::regtest).hrp;
    std::vector<std::string> programs;
    for (const Json& entry : NodeResult(node, "listaddresses")) {
        crypto::Destination destination;
        EXPECT_TRUE(crypto::DecodeAddress(entry.value("address", std::string()), hrp, &destination)) << entry.dump();
        programs.push_back(util::HexEncode(destination.commitment.span()));
    }
    return programs;
}

// What the active chain pays the wallet, read block by block: "txid:n" -> amount text.
std::map<std::string, std::string> PaidByChain(const RpcNode& node) {
    const std::vector<std::string> programs = WalletPrograms(node);
    std::map<std::string, std::string> paid;
    const uint64_t tip = NodeResult(node, "getblockcount").get<uint64_t>();  // the tip's height
    for (uint64_t height = 0; height <= tip; ++height) {
        const Json block = NodeResult(node, "getblock", {{"height", height}});
        for (const Json& tx : block["tx"]) {
            for (const Json& out : tx["vout"]) {
                if (!out.contains("pq")) continue;
                const std::string program = out["pq"]["program"].get<std::string>();
                if (std::find(programs.begin(), programs.end(), program) == programs.end()) continue;
                paid[tx["txid"].get<std::string>() + ":" + std::to_string(out["n"].get<uint64_t>())] =
                    out["value"].get<std::string>();
            }
        }
    }
    return paid;
}

// What the wallet lists: "txid:n" -> amount text.
std::map<std::string, std::string> Listed(const RpcNode& node) {
    std::map<std::string, std::string> listed;
    for (const Json& utxo : NodeResult(node, "listutxos"))
        listed[utxo["txid"].get<std::string>() + ":" + std::to_string(utxo["vout"].get<uint64_t>())] =
            utxo["amount"].get<std::string>();
    return listed;
}

uint64_t FileSize(const std::filesystem::path& file) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    return ec ? 0 : static_cast<uint64_t>(size);
}

TEST(WalletCrashEndToEnd, AfterAKillWhileMiningToTheWalletItHoldsEveryCoinTheChainPaysIt) {
    RpcNode node({"--allow-generate"}, {}, 60s);
    const std::filesystem::path blocks = node.data_dir() / "blocks.dat";
    const uint64_t genesis_only = FileSize(blocks);
    ASSERT_EQ(NodeResult(node, "generate", Json::array({1})).size(), 1U);
    const uint64_t one_block = FileSize(blocks) - genesis_only;
    ASSERT_GT(one_block, 0U);

    // Each block of "generate" pays a fresh wallet address and is stored before the wallet
    // scans it and saves (an Argon2id save). Killed right after the third more block is
    // stored, the node has a block on disk that its wallet file does not hold.
    const uint64_t kill_at = FileSize(blocks) + 3 * one_block;
    std::thread miner([&node] { CallNode(node, "generate", Json::array({20})); });
    const bool grown = WaitForProgress([&] { return FileSize(blocks) >= kill_at; }, [&] { return FileSize(blocks); },
                                       60s);
    node.process().Signal(SIGKILL);
    miner.join();
    ASSERT_TRUE(grown) << node.process().err();
    ASSERT_TRUE(node.process().WaitForExit(10s));

    node.Restart({}, 120s);
    const std::map<std::string, std::string> paid = PaidByChain(node);
    EXPECT_GE(paid.size(), 4U);
    EXPECT_EQ(Listed(node), paid);
    // Every block paid a fresh address, so each output counts in the balance.
    uint64_t total = 0;
    for (const auto& [outpoint, amount] : paid) total += Dovs(amount);
    EXPECT_EQ(NodeResult(node, "getwalletinfo")["balance"], AmountText(total));
    EXPECT_EQ(node.Stop(), 0) << node.process().err();
}

TEST(WalletCrashEndToEnd, FailedSavesAreWarnedAndTheNextStartCatchesUp) {
    RpcNode node({"--allow-generate", "--debug-log", "debug.log"}, {}, 60s);
    const std::filesystem::path wallet = node.data_dir() / "wallet.dat";
    const std::filesystem::path kept = node.dir() / "wallet.kept";
    const std::string first = NodeResult(node, "getnewaddress")["address"].get<std::string>();
    const std::string second = NodeResult(node, "getnewaddress")["address"].get<std::string>();

    // From here on no save can replace the wallet file: a directory stands at its path (as a
    // full disk refuses the new file). Both blocks pay the wallet; each save fails, and so
    // does the shutdown save.
    std::filesystem::rename(wallet, kept);
    std::filesystem::create_directories(wallet / "in-the-way");
    for (const std::string& address : {first, second})
        ASSERT_EQ(NodeResult(node, "generatetoaddress", Json::array({1, address})).size(), 1U);
    EXPECT_EQ(Listed(node).size(), 2U) << "the wallet holds the coins in memory";
    EXPECT_EQ(node.Stop(), 0) << node.process().err();

    const std::string warning = "[wallet] warn: failed to save wallet " + wallet.string() + ": rename failed: ";
    const auto count_lines = [&warning](const std::string& text) {
        std::size_t lines = 0;
        for (std::size_t at = text.find(warning); at != std::string::npos; at = text.find(warning, at + 1)) ++lines;
        return lines;
    };
    EXPECT_EQ(count_lines(node.process().err()), 3U) << node.process().err();
    EXPECT_EQ(count_lines(ReadFileText(node.dir() / "debug.log")), 3U);

    // The file as it was last saved comes back; the next start finds the two coins again.
    std::filesystem::remove_all(wallet);
    std::filesystem::rename(kept, wallet);
    node.Restart({}, 120s);
    const std::map<std::string, std::string> listed = Listed(node);
    EXPECT_EQ(listed.size(), 2U);
    EXPECT_EQ(listed, PaidByChain(node));
    EXPECT_EQ(NodeResult(node, "getwalletinfo")["balance"], "100.00000000");
    EXPECT_EQ(count_lines(node.process().err()), 0U) << node.process().err();
    EXPECT_EQ(node.Stop(), 0) << node.process().err();
}

// What the active chain leaves the wallet unspent: the outputs paying it that no chain input
// spends, as a rescan from the first block would find them: "txid:n" -> amount text.
std::map<std::string, std::string> UnspentByChain(const RpcNode& node) {
    std::map<std::string, std::string> unspent = PaidByChain(node);
    const uint64_t tip = NodeResult(node, "getblockcount").get<uint64_t>();
    for (uint64_t height = 0; height <= tip; ++height) {
        const Json block = NodeResult(node, "getblock", {{"height", height}});
        for (const Json& tx : block["tx"]) {
            if (tx["is_coinbase"].get<bool>()) continue;
            for (const Json& in : tx["vin"])
                unspent.erase(in["txid"].get<std::string>() + ":" + std::to_string(in["vout"].get<uint64_t>()));
        }
    }
    return unspent;
}

std::map<std::string, std::string> ListedUnspent(const RpcNode& node) {
    std::map<std::string, std::string> listed;
    for (const Json& utxo : NodeResult(node, "listutxos"))
        if (!utxo["spent"].get<bool>())
            listed[utxo["txid"].get<std::string>() + ":" + std::to_string(utxo["vout"].get<uint64_t>())] =
                utxo["amount"].get<std::string>();
    return listed;
}

TEST(WalletCrashEndToEnd, ASpendLearntFromThePoolIsNeverLostToAKillAfterTheBlocksThatConfirmIt) {
    config::SelectNetwork(config::NetworkId::regtest);  // the copy signs here with regtest addresses
    RpcNode node({"--allow-generate"}, {}, 60s);
    // One coin for the wallet, matured by blocks that pay elsewhere.
    ASSERT_EQ(NodeResult(node, "generate", Json::array({1})).size(), 1U);
    ASSERT_EQ(NodeResult(node, "generatetoaddress", Json::array({100, RegtestAddress(7)})).size(), 100U);

    // Another copy of the same wallet pays from that coin; the node learns the payment only
    // from its pool.
    const std::filesystem::path copy = node.dir() / "elsewhere.dat";
    std::filesystem::copy_file(node.data_dir() / "wallet.dat", copy);
    std::string error;
    const std::unique_ptr<wallet::HDWallet> elsewhere = wallet::HDWallet::Load(copy.string(), "", &error);
    ASSERT_NE(elsewhere, nullptr) << error;
    const std::optional<wallet::CreatedTransaction> payment =
        elsewhere->CreateTransaction({wallet::Recipient{RegtestAddress(7), 100'000'000}}, 2, &error);
    config::SelectNetwork(config::NetworkId::mainnet);
    ASSERT_TRUE(payment.has_value()) << error;
    std::vector<uint8_t> raw;
    primitives::SerializeTransaction(payment->tx, raw, true);
    NodeResult(node, "sendrawtransaction", {{"hex", util::HexEncode(raw)}});
    ASSERT_EQ(NodeResult(node, "getwalletinfo")["balance"], "0.00000000") << "the pool's spend is learnt";

    // The first block confirms the spend and brings the wallet nothing new; the second, more
    // than a second later, moves the scan record past it (blocks that change nothing move only
    // the record, at most once a second). A kill now must not lose the spend.
    ASSERT_EQ(NodeResult(node, "generatetoaddress", Json::array({1, RegtestAddress(7)})).size(), 1U);
    ASSERT_EQ(NodeResult(node, "getmempoolinfo")["size"], 0);
    std::this_thread::sleep_for(1500ms);
    ASSERT_EQ(NodeResult(node, "generatetoaddress", Json::array({1, RegtestAddress(7)})).size(), 1U);
    node.process().Signal(SIGKILL);
    ASSERT_TRUE(node.process().WaitForExit(10s));

    node.Restart({}, 120s);
    const std::map<std::string, std::string> unspent = UnspentByChain(node);
    EXPECT_TRUE(unspent.empty());
    EXPECT_EQ(ListedUnspent(node), unspent);
    EXPECT_EQ(NodeResult(node, "getwalletinfo")["balance"], "0.00000000");
    EXPECT_EQ(node.Stop(), 0) << node.process().err();
}

}  // namespace
}  // namespace brivane::test
