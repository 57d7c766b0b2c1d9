// The wallet learning of its coins in a real regtest brivod, driven through brivo-cli: mined
// blocks credited and kept over a restart, a payment mined by a peer, and a reorganisation
// that makes a submitted side branch active.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "brivod_process.h"
#include "cli/cli_process.h"
#include "config/current_network.h"
#include "consensus/script.h"
#include "crypto/address.h"
#include "daemon/e2e_util.h"
#include "primitives/block_serialize.h"
#include "test_util/chain_fixture.h"
#include "test_util/regtest_test.h"
#include "util/hex.h"

namespace brivane::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Addresses are decoded and blocks built for the node's network.
class WalletScanEndToEnd : public RegtestTest {
protected:
    // The printed result of a brivo-cli command that must succeed.
    static json Result(RpcNode& node, const std::vector<std::string>& command) {
        CliRun run;
        run.words = {"--network", "regtest", "--data-dir", node.data_dir().string(), "--rpc-port",
                     std::to_string(node.rpc_port())};
        run.words.insert(run.words.end(), command.begin(), command.end());
        run.timeout = kRpcReplyLimit;  // every wallet payout is an Argon2id save
        const CliResult done = RunCli(run);
        EXPECT_EQ(done.exit_code, 0) << command.front() << ": " << done.err;
        EXPECT_EQ(done.err, "") << command.front();
        return json::parse(done.out, nullptr, /*allow_exceptions=*/false);
    }

    static uint64_t Height(RpcNode& node) {
        const json count = Result(node, {"getblockcount"});
        return count.is_number_unsigned() ? count.get<uint64_t>() : 0;
    }
};

std::vector<uint8_t> ScriptOf(const std::string& address) {
    crypto::Destination destination;
    EXPECT_TRUE(crypto::DecodeAddress(address, config::CurrentNetworkConfig().hrp, &destination)) << address;
    return consensus::MakeP2BHScript(destination);
}

primitives::Hash256 HashOf(const std::string& hex) {
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(util::HexDecode(hex, &bytes)) << hex;
    primitives::Hash256 hash;
    if (bytes.size() == hash.bytes.size()) std::copy(bytes.begin(), bytes.end(), hash.bytes.begin());
    return hash;
}

// A coinbase-only block at `height` on `parent` paying the whole subsidy to `script`.
primitives::CBlock BranchBlock(const primitives::Hash256& parent, uint64_t parent_time, uint32_t height,
                               const std::vector<uint8_t>& script) {
    const auto& params = consensus::GetChainParameters(config::NetworkId::regtest);
    primitives::CBlock block;
    block.version = 1;
    block.prev_block_hash = parent;
    block.time = parent_time + 1;
    block.bits = params.pow_limit_bits;
    block.vtx.push_back(MakeCoinbase(height, {primitives::CTxOut{consensus::BlockSubsidy(height), script}}));
    FinalizeBlock(block);
    return block;
}

std::string HexOf(const primitives::CBlock& block) {
    std::vector<uint8_t> bytes;
    primitives::SerializeBlock(block, bytes);
    return util::HexEncode(bytes);
}

TEST_F(WalletScanEndToEnd, MinedCoinsSurviveARestartAndAReorganisationCreditsTheNewBranch) {
    RpcNode node({"--allow-generate"});
    const json mined = Result(node, {"generate", "3"});
    ASSERT_TRUE(mined.is_array() && mined.size() == 3) << mined.dump();

    const json info = Result(node, {"getwalletinfo"});
    EXPECT_EQ(info, (json{{"balance", "150.00000000"},
                          {"locked", false},
                          {"pending", "0.00000000"},
                          {"total", "150.00000000"},
                          {"wallet_default_policy", "DIL"},
                          {"watch_only_balance", "0.00000000"}}));
    const json utxos = Result(node, {"listutxos"});
    ASSERT_TRUE(utxos.is_array() && utxos.size() == 3) << utxos.dump();
    std::vector<std::string> payees;
    for (const json& utxo : utxos) {
        EXPECT_EQ(utxo["coinbase"], true);
        EXPECT_EQ(utxo["mature"], false);
        EXPECT_EQ(utxo["amount"], "50.00000000");
        payees.push_back(utxo["address"].get<std::string>());
    }
    std::sort(payees.begin(), payees.end());
    EXPECT_EQ(std::unique(payees.begin(), payees.end()), payees.end()) << "each block pays a fresh address";
    const json history = Result(node, {"listtransactions"});
    ASSERT_TRUE(history.is_array() && history.size() == 3) << history.dump();
    for (const json& line : history) {
        EXPECT_EQ(line["label"], "Mined");
        EXPECT_EQ(line["amount"], "50.00000000");
    }

    ASSERT_EQ(node.Stop(), 0) << node.process().err();
    node.Restart();
    EXPECT_EQ(Result(node, {"getwalletinfo"}), info);
    EXPECT_EQ(Result(node, {"listutxos"}), utxos);
    // The history is kept in memory only: a loaded wallet starts without one.
    EXPECT_EQ(Result(node, {"listtransactions"}), json::array());

    // A branch from height 2 paying two new wallet addresses: its first block only joins the
    // index beside the tip, its second makes both blocks active.
    const json fork_point = Result(node, {"getblock", "2"});
    const std::string first_payee = Result(node, {"getnewaddress"})["address"].get<std::string>();
    const std::string second_payee = Result(node, {"getnewaddress"})["address"].get<std::string>();
    const primitives::CBlock side = BranchBlock(HashOf(fork_point["hash"].get<std::string>()),
                                                fork_point["timestamp"].get<uint64_t>(), 3, ScriptOf(first_payee));
    const primitives::CBlock longer = BranchBlock(side.GetHash(), side.time, 4, ScriptOf(second_payee));
    EXPECT_EQ(Result(node, {"submitblock", HexOf(side)})["status"], "accepted");
    EXPECT_EQ(Result(node, {"listutxos"}).size(), 3U) << "a block beside the active chain is not credited";
    EXPECT_EQ(Result(node, {"submitblock", HexOf(longer)})["height"], 4);

    // The coin of the block the branch took off the chain (height 3) is gone with it.
    const json after = Result(node, {"listutxos"});
    ASSERT_EQ(after.size(), 4U) << after.dump();
    EXPECT_EQ(after[0], utxos[0]);
    EXPECT_EQ(after[1], utxos[1]);
    EXPECT_EQ(after[2]["txid"], util::HexEncode(side.vtx[0].GetTxid().span()));
    EXPECT_EQ(after[2]["address"], first_payee);
    EXPECT_EQ(after[3]["txid"], util::HexEncode(longer.vtx[0].GetTxid().span()));
    EXPECT_EQ(after[3]["address"], second_payee);
    const json lines = Result(node, {"listtransactions"});
    ASSERT_EQ(lines.size(), 2U) << lines.dump();
    EXPECT_EQ(lines[0]["txid"], after[2]["txid"]);
    EXPECT_EQ(lines[1]["txid"], after[3]["txid"]);
    EXPECT_EQ(node.Stop(), 0) << node.process().err();
}

TEST_F(WalletScanEndToEnd, APeersBlockPayingTheWalletIsCredited) {
    RpcNode miner({"--allow-generate", "--disable-wallet"});
    // The receiver first catches up with one block, so that its opening header request is
    // answered and the next announcement is followed at once.
    const json first = Result(miner, {"generatetoaddress", "1", RegtestAddress(7)});
    ASSERT_TRUE(first.is_array() && first.size() == 1) << first.dump();
    RpcNode receiver({"--connect-peer", "127.0.0.1:" + std::to_string(miner.p2p_port())});
    ASSERT_TRUE(WaitForProgress([&] { return Height(receiver) == 1; }, [&] { return Height(receiver); }, 60s))
        << receiver.process().err();
    const std::string address = Result(receiver, {"getnewaddress"})["address"].get<std::string>();
    const json mined = Result(miner, {"generatetoaddress", "1", address});
    ASSERT_TRUE(mined.is_array() && mined.size() == 1) << mined.dump();

    // The block arrives, then its scan saves the wallet (an Argon2id derivation).
    ASSERT_TRUE(WaitForProgress([&] { return Height(receiver) == 2; }, [&] { return Height(receiver); }, 60s))
        << receiver.process().err();
    json utxos;
    EXPECT_TRUE(WaitUntil(
        [&] {
            utxos = Result(receiver, {"listutxos"});
            return utxos.size() == 1;
        },
        120s))
        << utxos.dump() << receiver.process().err();
    ASSERT_EQ(utxos.size(), 1U);
    EXPECT_EQ(utxos[0]["address"], address);
    EXPECT_EQ(utxos[0]["amount"], "50.00000000");
    EXPECT_EQ(utxos[0]["coinbase"], true);
    EXPECT_EQ(receiver.Stop(), 0) << receiver.process().err();
    EXPECT_EQ(miner.Stop(), 0) << miner.process().err();

}

}  // namespace
}  // namespace brivane::test
