// Restoring a wallet from its 24-word phrase on real regtest brivod processes: the same phrase
// gives the same addresses on two nodes, an existing wallet file is never replaced, and a node
// that restores the phrase of a wallet which has mined, spent and received change finds exactly
// that wallet's unspent outputs and hands out none of its addresses again.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "brivod_process.h"
#include "config/current_network.h"
#include "crypto/sha3.h"
#include "daemon/e2e_util.h"
#include "daemon/node_rpc.h"
#include "test_util/files.h"
#include "test_util/regtest_test.h"
#include "wallet/hd_wallet.h"
#include "wallet/mnemonic.h"

namespace brivane::test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

std::string Words(const std::string& word, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += (i == 0 ? "" : " ") + word;
    return out;
}

const std::string kPhrase = Words("abandon", 23) + " art";

// One request; a wallet creation (several Argon2id saves) takes its time, within CallRpc's limit.

std::string ErrorMessage(RpcNode& node, const std::string& method, const Json& params) {
    const Json reply = CallNode(node, method, params);
    EXPECT_TRUE(reply.is_object() && reply.contains("error")) << method << " -> " << reply.dump();
    return reply.is_object() && reply.contains("error") ? reply["error"].value("message", "") : "";
}

Json Restore(const std::filesystem::path& path, const std::string& phrase) {
    return {{"wallet_path", path.string()}, {"passphrase", "pw"}, {"mnemonic", phrase}};
}

std::vector<std::string> AddressTexts(const Json& list) {
    std::vector<std::string> out;
    for (const Json& entry : list) out.push_back(entry.value("address", ""));
    return out;
}

// The (txid, vout) of every listed output, or only of those not marked spent.
std::set<std::pair<std::string, uint64_t>> Outpoints(const Json& utxos, bool unspent_only) {
    std::set<std::pair<std::string, uint64_t>> out;
    for (const Json& u : utxos) {
        if (unspent_only && u.value("spent", true)) continue;
        out.emplace(u.value("txid", ""), u.value("vout", uint64_t{0}));
    }
    return out;
}

class WalletRestoreEndToEnd : public RegtestTest {};

TEST_F(WalletRestoreEndToEnd, SamePhraseSameWalletAndTheOldCoinsFound) {
    RpcNode a({"--no-wallet-autoload", "--allow-generate"});
    RpcNode c({"--no-wallet-autoload", "--connect-peer", "127.0.0.1:" + std::to_string(a.p2p_port())});

    // A restores without a loaded wallet, from the phrase in capitals with odd spacing.
    const std::filesystem::path a_path = a.dir() / "w" / "a" / "wallet.dat";
    const std::string shouted = "  " + Words("ABANDON", 23) + "\t Art\n";
    EXPECT_EQ(NodeResult(a, "createwallet", Restore(a_path, shouted)),
              Json({{"default_policy", "DIL"}, {"path", a_path.string()}, {"status", "created"}, {"wallet_name", "a"}}));

    // C: a phrase with a bad checksum is refused, then the phrase restores over the wallet that
    // the failed attempt left loaded.
    EXPECT_EQ(ErrorMessage(c, "createwallet", Restore(c.dir() / "bad.dat", Words("abandon", 24))),
              "failed to create wallet from mnemonic: invalid 24-word mnemonic: mnemonic checksum mismatch");
    NodeResult(c, "createwallet", Restore(c.dir() / "c1.dat", kPhrase));

    // Both hold the 20 pool addresses of the phrase's seed.
    const Json a_addresses = NodeResult(a, "listaddresses");
    EXPECT_EQ(NodeResult(c, "listaddresses"), a_addresses);
    const wallet::Seed seed = crypto::Sha3_256(wallet::MnemonicToSeed(kPhrase, "")).bytes;
    EXPECT_EQ(AddressTexts(a_addresses), wallet::HDWallet::CreateInMemory(seed, 0)->ListAddresses());

    // An existing wallet file is never replaced.
    const std::vector<uint8_t> a_file = ReadFileBytes(a_path);
    EXPECT_EQ(ErrorMessage(a, "createwallet", Restore(a_path, kPhrase)),
              "failed to create wallet from mnemonic: wallet file already exists");
    EXPECT_EQ(ReadFileBytes(a_path), a_file);

    // A mines to three of its addresses, lets them mature, pays a stranger twice (two keys
    // spent, two change outputs) and mines once more to a fourth address.
    const std::string stranger = RegtestAddress(0x5B);
    for (int i = 0; i < 3; ++i) {
        const std::string own = NodeResult(a, "getnewaddress").value("address", "");
        NodeResult(a, "generatetoaddress", Json::array({1, own}));
    }
    NodeResult(a, "generatetoaddress", Json::array({100, stranger}));
    for (const char* amount : {"1.5", "2.25"}) {
        const Json sent = NodeResult(a, "sendtoaddress", {{"address", stranger}, {"amount", amount}});
        ASSERT_TRUE(sent.is_object()) << sent.dump();
    }
    const std::string last_payout = NodeResult(a, "getnewaddress").value("address", "");
    NodeResult(a, "generatetoaddress", Json::array({1, last_payout}));

    const Json a_utxos = NodeResult(a, "listutxos");
    // Three mined and two change outputs, two of them spent by the payments, and the last mined.
    ASSERT_EQ(Outpoints(a_utxos, true).size(), 4U) << a_utxos.dump();
    const Json tip = NodeResult(a, "getbestblockhash");
    const auto height = [&] { return NodeResult(c, "getblockcount"); };
    ASSERT_TRUE(WaitForProgress([&] { return NodeResult(c, "getbestblockhash") == tip; }, height, 60s))
        << height() << " " << NodeResult(c, "getpeerinfo").dump() << "\n" << c.process().err();
    EXPECT_EQ(NodeResult(c, "waitforblock", {{"hash", tip}, {"timeout", 1'000}}).value("found", false), true);

    // C restores the phrase at a new path: exactly A's unspent outputs, A's balance, and a new
    // address that A never had.
    NodeResult(c, "createwallet", Restore(c.dir() / "c2.dat", kPhrase));
    EXPECT_EQ(Outpoints(NodeResult(c, "listutxos"), false), Outpoints(a_utxos, true));
    EXPECT_EQ(NodeResult(c, "getwalletinfo").value("balance", "c"), NodeResult(a, "getwalletinfo").value("balance", "a"));
    const std::vector<std::string> a_list = AddressTexts(NodeResult(a, "listaddresses"));
    const std::string fresh = NodeResult(c, "getnewaddress").value("address", "");
    ASSERT_FALSE(fresh.empty());
    EXPECT_EQ(std::find(a_list.begin(), a_list.end(), fresh), a_list.end());
    EXPECT_NE(std::find(a_list.begin(), a_list.end(), last_payout), a_list.end());

    ExpectStopsOnSigterm(c.process());
    ExpectStopsOnSigterm(a.process());
}

}  // namespace
}  // namespace brivane::test
