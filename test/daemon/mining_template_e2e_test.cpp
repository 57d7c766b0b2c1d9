// External mining against the real brivod on regtest, on one node without a wallet: a pool
// transaction shown by "getrawtransaction" and "getblocktemplate", a block built by a small
// miner from "getblocktemplate_brv" that "submitblock" accepts, the confirmations that follow,
// and a long poll that SIGTERM ends promptly.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/network_config.h"
#include "consensus/coins.h"
#include "consensus/subsidy.h"
#include "crypto/address.h"
#include "crypto/reveal_payload.h"
#include "daemon/brivod_process.h"
#include "daemon/e2e_util.h"
#include "daemon/node_rpc.h"
#include "primitives/block_serialize.h"
#include "primitives/merkle.h"
#include "primitives/serialize.h"
#include "primitives/transaction_serialize.h"
#include "test_util/chain_fixture.h"
#include "util/hex.h"
#include "test_util/time_bound.h"

namespace brivane::test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

std::vector<uint8_t> Unhex(const std::string& hex) {
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(util::HexDecode(hex, &bytes)) << hex;
    return bytes;
}

primitives::CTransaction TxFromHex(const std::string& hex) {
    const std::vector<uint8_t> bytes = Unhex(hex);
    primitives::CTransaction tx;
    std::size_t offset = 0;
    EXPECT_TRUE(primitives::DeserializeTransaction(bytes, offset, &tx, true, false, false));
    return tx;
}

primitives::Hash256 HashFromHex(const std::string& hex) {
    primitives::Hash256 hash;
    const std::vector<uint8_t> bytes = Unhex(hex);
    if (bytes.size() == hash.size()) std::copy(bytes.begin(), bytes.end(), hash.begin());
    return hash;
}

// What an external miner does with "getblocktemplate_brv": a coinbase of the described layout
// (canonical height, extra nonce, tag, witness root of the final list) paying subsidy and fees
// to the payout script, the listed transactions, the header fields, and a nonce search.
primitives::CBlock MineFromBrvTemplate(const Json& tmpl) {
    const Json& description = tmpl.at("coinbase");
    const auto height = tmpl.at("height").get<uint32_t>();
    primitives::CTransaction coinbase;
    primitives::CTxIn in;
    in.prevout.SetNull();
    primitives::WriteCompactSize(in.unlocking_descriptor, height);
    primitives::WriteU64(in.unlocking_descriptor, 0x0102030405060708ULL);  // any extra nonce
    const std::vector<uint8_t> tag = Unhex(description.at("witness_commitment_tag").get<std::string>());
    in.unlocking_descriptor.insert(in.unlocking_descriptor.end(), tag.begin(), tag.end());
    coinbase.vin.push_back(std::move(in));
    coinbase.vout.push_back(primitives::CTxOut{
        description.at("subsidy_dovs").get<uint64_t>() + description.at("total_fees_dovs").get<uint64_t>(),
        Unhex(description.at("payout_script").get<std::string>())});

    primitives::CBlock block;
    block.version = tmpl.at("version").get<uint32_t>();
    block.prev_block_hash = HashFromHex(tmpl.at("prev_block_hash").get<std::string>());
    block.time = tmpl.at("curtime").get<uint64_t>();
    block.bits = tmpl.at("difficulty_bits").get<uint32_t>();
    block.vtx.push_back(std::move(coinbase));
    for (const Json& entry : tmpl.at("transactions")) block.vtx.push_back(TxFromHex(entry.at("data")));
    const primitives::Hash256 witness_root = primitives::ComputeWitnessMerkleRoot(block.vtx);
    std::vector<uint8_t>& descriptor = block.vtx[0].vin[0].unlocking_descriptor;
    descriptor.insert(descriptor.end(), witness_root.begin(), witness_root.end());
    block.merkle_root = primitives::ComputeMerkleRoot(block.vtx);
    MineHeader(block);
    return block;
}

TEST(MiningTemplateEndToEnd, PoolTransactionTemplatesAnExternallyMinedBlockAndALongPollEndedBySigterm) {
    RpcNode node({"--disable-wallet", "--allow-generate"});
    const TestKey key = TestKey::Generate();
    const std::string key_address =
        crypto::EncodeAddress(crypto::DestinationFromRevealPayload(key.reveal),
                              config::NetworkConfigFor(config::NetworkId::regtest).hrp);

    // A mined coinbase is found in the active chain, one confirmation at the tip.
    const Json first = NodeResult(node, "generatetoaddress", Json::array({1, key_address}));
    ASSERT_EQ(first.size(), 1U);
    const Json block1 = NodeResult(node, "getblock", {{"hash", first[0]}});
    const primitives::CTransaction coinbase1 = TxFromHex(
        NodeResult(node, "getrawtransaction", {{"txid", block1["tx"][0]["txid"]}}).get<std::string>());
    const std::string coinbase_id = util::HexEncode(coinbase1.GetTxid().span());
    Json verbose = NodeResult(node, "getrawtransaction", {{"txid", coinbase_id}, {"verbose", true}});
    EXPECT_EQ(verbose["confirmations"], 1);
    EXPECT_EQ(verbose["blockhash"], first[0]);
    EXPECT_EQ(verbose["blockheight"], 1);
    EXPECT_EQ(verbose["in_mempool"], false);
    EXPECT_EQ(verbose["is_coinbase"], true);

    // Maturity, then a spend of that coinbase enters the pool.
    ASSERT_EQ(NodeResult(node, "generatetoaddress", Json::array({100, key_address})).size(), 100U);
    consensus::UTXOSet view;
    view.InsertOrAssign(primitives::COutPoint{coinbase1.GetTxid(), 0},
                        consensus::Coin{coinbase1.vout[0].value, coinbase1.vout[0].script_pubkey, 1, true});
    constexpr uint64_t kFee = 100'000;
    const primitives::CTransaction spend = MakeSpend({{primitives::COutPoint{coinbase1.GetTxid(), 0}, &key}}, view,
                                                     {primitives::CTxOut{coinbase1.vout[0].value - kFee, key.script}});
    const std::string spend_id = util::HexEncode(spend.GetTxid().span());
    std::vector<uint8_t> spend_bytes;
    primitives::SerializeTransaction(spend, spend_bytes, true);
    EXPECT_EQ(NodeResult(node, "sendrawtransaction", {{"hex", util::HexEncode(spend_bytes)}}), spend_id);
    verbose = NodeResult(node, "getrawtransaction", {{"txid", spend_id}, {"verbose", true}});
    EXPECT_EQ(verbose["in_mempool"], true);
    EXPECT_EQ(verbose["confirmations"], 0);

    const Json gbt = NodeResult(node, "getblocktemplate", {{"address", key_address}});
    ASSERT_EQ(gbt["transactions"].size(), 1U) << gbt.dump();
    const Json& entry = gbt["transactions"][0];
    EXPECT_EQ(entry["txid"], spend_id);
    EXPECT_EQ(entry["valid"], true);
    EXPECT_EQ(entry["depends"], Json::array());
    EXPECT_EQ(entry["fee"], kFee);
    EXPECT_EQ(gbt["coinbasevalue"], consensus::BlockSubsidy(102) + kFee);

    // A block mined from the node's own template format, holding the pool transaction.
    const Json brv = NodeResult(node, "getblocktemplate_brv", {{"address", key_address}});
    ASSERT_EQ(brv["transactions"].size(), 1U) << brv.dump();
    const primitives::CBlock block = MineFromBrvTemplate(brv);
    std::vector<uint8_t> block_bytes;
    primitives::SerializeBlock(block, block_bytes);
    const Json submitted = NodeResult(node, "submitblock", {{"hex", util::HexEncode(block_bytes)}});
    EXPECT_EQ(submitted, Json({{"hash", util::HexEncode(block.GetHash().span())}, {"height", 102}, {"status", "accepted"}}));
    verbose = NodeResult(node, "getrawtransaction", {{"txid", spend_id}, {"verbose", true}});
    EXPECT_EQ(verbose["in_mempool"], false);
    EXPECT_EQ(verbose["confirmations"], 1);
    EXPECT_EQ(verbose["blockheight"], 102);

    // A long poll on the current id holds the server thread until SIGTERM ends it.
    const std::string id = NodeResult(node, "getblocktemplate", {{"address", key_address}})["longpollid"];
    std::atomic<bool> answered{false};
    Json polled;
    std::thread poller([&] {
        polled = CallNode(node, "getblocktemplate", {{"address", key_address}, {"longpollid", id}, {"timeout", 600}});
        answered = true;
    });
    std::this_thread::sleep_for(700ms);
    EXPECT_FALSE(answered.load()) << "the long poll ended without a change";
    const auto sent = std::chrono::steady_clock::now();
    node.process().Signal(SIGTERM);
    // The poll's own limit is ten minutes: a node it held would not exit in this test's time.
    const bool exited = node.process().WaitForExit(brivane::test::Scaled(5s));
    const auto took = std::chrono::steady_clock::now() - sent;
    poller.join();
    ASSERT_TRUE(exited) << "still running after SIGTERM";
    EXPECT_TRUE(WithinStated(took, 3s));
    EXPECT_EQ(node.process().exit_code(), 0) << node.process().err();
    EXPECT_EQ(polled.value("result", Json()).value("longpollid", std::string()), id) << polled.dump();
}

}  // namespace
}  // namespace brivane::test
