// Two real brivod nodes mine apart and meet again: the wallet node P, whose branch loses, ends
// with the outputs, spent flags and balance that the winning chain and its pool give it, and its
// payments that are still valid on the winning chain are back in its pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/current_network.h"
#include "crypto/address.h"
#include "daemon/amount_text.h"
#include "daemon/brivod_process.h"
#include "daemon/e2e_util.h"
#include "daemon/node_rpc.h"
#include "primitives/transaction_serialize.h"
#include "rpc/http_test_util.h"
#include "test_util/regtest_test.h"
#include "test_util/time_scale.h"
#include "util/hex.h"
#include "wallet/hd_wallet.h"

namespace brivane::test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

std::string OutPoint(const Json& txid, const Json& index) {
    return txid.get<std::string>() + ":" + std::to_string(index.get<uint64_t>());
}

// A payment from P's wallet to an address of nobody; the pool must take it.
Json Pay(const RpcNode& node, const std::string& amount) {
    const Json paid = NodeResult(node, "sendtoaddress", {{"address", RegtestAddress(9)}, {"amount", amount}});
    EXPECT_EQ(paid.value("accepted_to_mempool", false), true) << paid.dump();
    return paid;
}

std::string SpentTxid(const Json& payment, std::size_t input) {
    return payment["metadata"]["vin"].at(input)["txid"].get<std::string>();
}

// Every transaction of the node's active chain and pool, in chain order, the pool's last.
std::vector<Json> ChainAndPoolTxs(const RpcNode& node) {
    std::vector<Json> txs;
    const uint64_t tip = NodeResult(node, "getblockcount").get<uint64_t>();  // the tip's height
    for (uint64_t height = 0; height <= tip; ++height) {
        const Json block = NodeResult(node, "getblock", {{"height", height}});
        for (const Json& tx : block["tx"]) txs.push_back(tx);
    }
    for (const Json& txid : NodeResult(node, "getrawmempool"))
        txs.push_back(NodeResult(node, "getrawtransaction", {{"txid", txid}, {"verbose", true}}));
    return txs;
}

// What the active chain and the pool give the wallet whose programs are `programs`: the
// outputs paying it that nothing spends ("txid:n" -> dovs, and the program each pays), the
// programs whose keys a spend there has signed with, and every transaction id seen.
struct Expected {
    std::map<std::string, uint64_t> unspent;
    std::map<std::string, std::string> program_of;
    std::set<std::string> signed_programs;
    std::set<std::string> txids;
};

Expected FromChainAndPool(const RpcNode& node, const std::set<std::string>& programs) {
    const std::vector<Json> txs = ChainAndPoolTxs(node);
    Expected expected;
    std::set<std::string> spent;
    for (const Json& tx : txs) {
        expected.txids.insert(tx["txid"].get<std::string>());
        if (!tx["is_coinbase"].get<bool>())
            for (const Json& in : tx["vin"]) spent.insert(OutPoint(in["txid"], in["vout"]));
        for (const Json& out : tx["vout"])
            if (out.contains("pq") && programs.contains(out["pq"]["program"].get<std::string>())) {
                const std::string outpoint = OutPoint(tx["txid"], out["n"]);
                expected.unspent[outpoint] = Dovs(out["value"].get<std::string>());
                expected.program_of[outpoint] = out["pq"]["program"].get<std::string>();
            }
    }
    for (const std::string& outpoint : spent) {
        if (const auto paid = expected.program_of.find(outpoint); paid != expected.program_of.end())
            expected.signed_programs.insert(paid->second);
        expected.unspent.erase(outpoint);
    }
    return expected;
}

// The outside wallet kept in this process decodes and encodes regtest addresses.
class ReorgWalletEndToEnd : public RegtestTest {};

TEST_F(ReorgWalletEndToEnd, TheLosingWalletMatchesTheWinningChainAndKeepsItsValidPayments) {
    // Shared start, all mature: two coinbases pay P's wallet (Ca, Cb), one pays an outside
    // wallet O held here (D), a hundred pay nobody (no wallet save).
    RpcNode p({"--allow-generate"}, {}, 60s);
    ASSERT_EQ(NodeResult(p, "generate", Json::array({2})).size(), 2U);
    wallet::Seed seed{};
    seed.fill(0x3C);
    const std::unique_ptr<wallet::HDWallet> outside = wallet::HDWallet::CreateInMemory(seed, 0);
    const std::string outside_address = outside->addresses.at(0).address;
    ASSERT_EQ(NodeResult(p, "generatetoaddress", Json::array({1, outside_address})).size(), 1U);
    ASSERT_EQ(NodeResult(p, "generatetoaddress", Json::array({100, RegtestAddress(7)})).size(), 100U);
    const Json d_coinbase = NodeResult(p, "getblock", {{"height", 3}})["tx"][0];

    RpcNode q({"--allow-generate", "--disable-wallet", "--connect-peer", "127.0.0.1:" + std::to_string(p.p2p_port())},
              {}, 60s);
    const auto height_of = [](const RpcNode& node) { return NodeResult(node, "getblockcount").get<uint64_t>(); };
    ASSERT_TRUE(WaitForProgress([&] { return height_of(q) == 103; }, [&] { return height_of(q); }, 30s));

    // Partition.
    for (const Json& peer : NodeResult(q, "getpeerinfo")) NodeResult(q, "disconnectnode", {{"id", peer["id"]}});
    ASSERT_TRUE(WaitUntil([&] { return NodeResult(p, "getpeerinfo").empty() && NodeResult(q, "getpeerinfo").empty(); }, 30s));

    // O spends D twice: X pays P 7 coins (P's branch), Y pays nobody (Q's branch).
    std::vector<uint8_t> d_script;
    ASSERT_TRUE(util::HexDecode(d_coinbase["vout"][0]["script_pubkey"].get<std::string>(), &d_script));
    std::vector<uint8_t> d_txid;
    ASSERT_TRUE(util::HexDecode(d_coinbase["txid"].get<std::string>(), &d_txid));
    ASSERT_TRUE(outside->ScanOutput(primitives::Hash256::FromSpan(std::span<const uint8_t, 32>(d_txid.data(), 32)), 0,
                                    primitives::CTxOut{Dovs(d_coinbase["vout"][0]["value"].get<std::string>()), d_script},
                                    true));
    const auto spend_d = [&outside](const std::string& to, primitives::Amount value) {
        std::string error;
        const auto created = outside->CreateTransaction({wallet::Recipient{to, value}}, 2, &error);
        EXPECT_TRUE(created) << error;
        std::vector<uint8_t> bytes;
        if (created) primitives::SerializeTransaction(created->tx, bytes, true);
        return util::HexEncode(bytes);
    };
    const std::string x = spend_d(NodeResult(p, "getnewaddress")["address"].get<std::string>(), 700'000'000);
    const std::string y = spend_d(RegtestAddress(8), 4'000'000'000);

    // P's branch: X and T1 (10 coins from one coinbase) are mined; T4 (55 coins) needs the
    // other coinbase and X's output and is mined in a block paying P; T5 spends T4's change
    // and T6 T1's change, both unmined.
    const std::string x_txid = NodeResult(p, "sendrawtransaction", {{"hex", x}}).get<std::string>();
    const Json t1 = Pay(p, "10");
    ASSERT_EQ(NodeResult(p, "generatetoaddress", Json::array({1, RegtestAddress(7)})).size(), 1U);
    const Json t4 = Pay(p, "55");
    ASSERT_EQ(t4["metadata"]["vin"].size(), 2U);
    ASSERT_EQ(NodeResult(p, "generate", Json::array({1})).size(), 1U);
    const Json t5 = Pay(p, "1");
    const Json t6 = Pay(p, "30");
    ASSERT_EQ(SpentTxid(t5, 0), t4["txid"]);
    ASSERT_EQ(SpentTxid(t6, 0), t1["txid"]);
    const std::string cb = SpentTxid(t4, 0) == x_txid ? SpentTxid(t4, 1) : SpentTxid(t4, 0);

    // Q's branch spends D elsewhere and is one block longer.
    NodeResult(q, "sendrawtransaction", {{"hex", y}});
    ASSERT_EQ(NodeResult(q, "generatetoaddress", Json::array({3, RegtestAddress(7)})).size(), 3U);
    const std::string winning_tip = NodeResult(q, "getbestblockhash").get<std::string>();

    // Reconnected, both follow Q's tip.
    NodeResult(q, "addnode", {{"address", "127.0.0.1:" + std::to_string(p.p2p_port())}});
    ASSERT_TRUE(WaitForProgress([&] { return NodeResult(p, "getbestblockhash") == winning_tip; },
                                [&] { return NodeResult(p, "getbestblockhash"); }, 60s))
        << p.process().err();
    EXPECT_EQ(NodeResult(q, "getbestblockhash"), winning_tip);

    // T1 is valid on the winning chain and back in P's pool, and T6 stays on top of it; X lost
    // D to Y, T4 lost X's output and T5 lost T4's change. The node reports the new tip a moment
    // before its pool and wallet have followed the switch, so the pool is read once it settles.
    const std::set<std::string> valid_payments{t1["txid"].get<std::string>(), t6["txid"].get<std::string>()};
    const auto pool_of_p = [&p] {
        std::set<std::string> txids;
        for (const Json& txid : NodeResult(p, "getrawmempool")) txids.insert(txid.get<std::string>());
        return txids;
    };
    WaitUntil([&] { return pool_of_p() == valid_payments; }, Scaled(30s));
    EXPECT_EQ(pool_of_p(), valid_payments);

    // P's wallet is what the winning chain and the pool give it: Cb is spendable again (only
    // T4 had spent it), and nothing of X, T4, T5 or P's losing coinbase is left.
    std::set<std::string> programs;
    for (const Json& entry : NodeResult(p, "listaddresses")) {
        crypto::Destination destination;
        ASSERT_TRUE(crypto::DecodeAddress(entry["address"].get<std::string>(), config::CurrentNetworkConfig().hrp,
                                          &destination));
        programs.insert(util::HexEncode(destination.commitment.span()));
    }
    const Expected expected = FromChainAndPool(p, programs);
    // The wallet follows the switch right after the pool does.
    const auto unspent_of_p = [&p] {
        std::map<std::string, uint64_t> outputs;
        for (const Json& utxo : NodeResult(p, "listutxos"))
            if (!utxo["spent"].get<bool>()) outputs[OutPoint(utxo["txid"], utxo["vout"])] = utxo["amount_dovs"].get<uint64_t>();
        return outputs;
    };
    WaitUntil([&] { return unspent_of_p() == expected.unspent; }, Scaled(30s));
    std::map<std::string, uint64_t> unspent;
    for (const Json& utxo : NodeResult(p, "listutxos")) {
        EXPECT_TRUE(expected.txids.contains(utxo["txid"].get<std::string>())) << "not in chain or pool: " << utxo.dump();
        if (!utxo["spent"].get<bool>()) unspent[OutPoint(utxo["txid"], utxo["vout"])] = utxo["amount_dovs"].get<uint64_t>();
    }
    EXPECT_EQ(unspent, expected.unspent);
    EXPECT_TRUE(unspent.contains(cb + ":0"));
    // The balance is what the wallet can spend: per key that has not signed on the winning
    // chain or in the pool, its largest unspent output (a key spends only one of its outputs).
    // A sum of every output would agree only while each key holds one.
    std::map<std::string, uint64_t> largest_per_key;
    for (const auto& [outpoint, dovs] : expected.unspent) {
        const std::string& program = expected.program_of.at(outpoint);
        if (expected.signed_programs.contains(program)) continue;
        largest_per_key[program] = std::max(largest_per_key[program], dovs);
    }
    uint64_t balance = 0;
    for (const auto& [program, dovs] : largest_per_key) balance += dovs;
    EXPECT_EQ(Dovs(NodeResult(p, "getwalletinfo")["balance"].get<std::string>()), balance);

    EXPECT_EQ(q.Stop(), 0) << q.process().err();
    EXPECT_EQ(p.Stop(), 0) << p.process().err();
}

}  // namespace
}  // namespace brivane::test
