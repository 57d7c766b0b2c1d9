// Payments between real brivod processes with wallets on loopback: a payment relayed to two
// peers and mined by one of them, then a hundred chained payments relayed and mined in one block.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/brivod_process.h"
#include "daemon/e2e_util.h"
#include "daemon/node_rpc.h"

namespace brivane::test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// A payment, and a block mined by "generate", save the wallet twice (the new address and the
// outputs), each save an Argon2id derivation: CallRpc's limit is meant for such calls.

uint64_t Count(const RpcNode& node) {
    const Json count = NodeResult(node, "getblockcount");
    return count.is_number_unsigned() ? count.get<uint64_t>() : 0;
}

bool PoolHolds(const RpcNode& node, const std::string& txid) {
    const Json pool = NodeResult(node, "getrawmempool");
    if (!pool.is_array()) return false;
    for (const Json& id : pool)
        if (id == txid) return true;
    return false;
}

uint64_t PoolSize(const RpcNode& node) { return NodeResult(node, "getmempoolinfo").value("size", uint64_t{0}); }

// What moves while blocks or transactions spread to the two followers.
std::pair<uint64_t, uint64_t> Heights(const RpcNode& x, const RpcNode& y) { return {Count(x), Count(y)}; }
std::pair<uint64_t, uint64_t> PoolSizes(const RpcNode& x, const RpcNode& y) { return {PoolSize(x), PoolSize(y)}; }

void ExpectPoolEmpty(const RpcNode& node) {
    const Json info = NodeResult(node, "getmempoolinfo");
    EXPECT_EQ(info.value("size", uint64_t{1}), 0U) << info.dump();
    EXPECT_EQ(info.value("bytes", uint64_t{1}), 0U) << info.dump();
}

void ExpectCleanLog(RpcNode& node) {
    const std::string err = node.process().err();
    EXPECT_EQ(err.find("rate limit"), std::string::npos) << err;
    EXPECT_EQ(err.find("banning address"), std::string::npos) << err;
}

TEST(PaymentsEndToEnd, PaymentsAreRelayedMinedAndReachTheirWallet) {
    RpcNode a({"--allow-generate"});
    const std::string to_a = "127.0.0.1:" + std::to_string(a.p2p_port());
    RpcNode b({"--allow-generate", "--connect-peer", to_a});
    RpcNode c({"--connect-peer", to_a});
    RpcNode* const all[] = {&a, &b, &c};

    // One mature coinbase output for A's wallet; the 100 blocks that mature it pay no wallet,
    // since every block that pays one costs two Argon2id wallet saves.
    const std::string a_address = NodeResult(a, "getnewaddress").value("address", "");
    ASSERT_TRUE(NodeResult(a, "generatetoaddress", Json::array({1, a_address})).is_array());
    const Json mined = NodeResult(a, "generatetoaddress", Json::array({100, RegtestAddress(7)}));
    ASSERT_TRUE(mined.is_array() && mined.size() == 100) << mined.dump();
    ASSERT_TRUE(WaitForProgress([&] { return Count(b) == 101 && Count(c) == 101; }, [&] { return Heights(b, c); },
                                kRelayStall))
        << "b=" << Count(b) << " c=" << Count(c);

    const std::string b_address = NodeResult(b, "getnewaddress").value("address", "");
    ASSERT_FALSE(b_address.empty());
    const Json paid = NodeResult(a, "sendtoaddress", {{"address", b_address}, {"amount", 1.5}});
    ASSERT_EQ(paid.value("accepted_to_mempool", false), true) << paid.dump();
    const std::string txid = paid.value("txid", "");
    const std::string hex = paid.value("hex", "");
    ASSERT_FALSE(hex.empty());
    EXPECT_TRUE(a.process().WaitForText(a.dir() / "stderr.txt", "[relay] tx announced " + txid + " peers=2", 60s))
        << a.process().err();
    EXPECT_TRUE(WaitForProgress([&] { return PoolHolds(b, txid) && PoolHolds(c, txid); },
                                [&] { return PoolSizes(b, c); }, kRelayStall));

    const Json again = CallNode(a, "sendrawtransaction", {{"hex", hex}});
    EXPECT_EQ(again.value("error", Json::object()).value("message", ""), "transaction rejected: already in mempool")
        << again.dump();

    ASSERT_TRUE(NodeResult(b, "generate", Json::array({1})).is_array());
    ASSERT_TRUE(WaitForProgress([&] { return Count(a) == 102 && Count(c) == 102; }, [&] { return Heights(a, c); },
                                kRelayStall));
    // A node that received the block reports its new height a moment before its pool has let
    // go of what the block confirmed; on a busy machine that moment can be long.
    EXPECT_TRUE(WaitForProgress([&] { return PoolSize(a) == 0 && PoolSize(c) == 0; },
                                [&] { return PoolSizes(a, c); }, kRelayStall));
    for (RpcNode* node : all) ExpectPoolEmpty(*node);
    bool received = false;
    for (const Json& utxo : NodeResult(b, "listutxos"))
        received = received || (utxo.value("address", "") == b_address && utxo.value("amount", "") == "1.50000000");
    EXPECT_TRUE(received) << NodeResult(b, "listutxos").dump();

    // A hundred payments in a row, each spending the change of the one before (change is
    // tried before A's many coinbase outputs). The blocks in between pay no wallet.
    ASSERT_TRUE(NodeResult(a, "generatetoaddress", Json::array({110, RegtestAddress(7)})).is_array());
    ASSERT_TRUE(WaitForProgress([&] { return Count(b) == 212 && Count(c) == 212; }, [&] { return Heights(b, c); },
                                kRelayStall));
    std::string previous = txid;
    for (int i = 0; i < 100; ++i) {
        const Json sent = NodeResult(a, "sendtoaddress", {{"address", b_address}, {"amount", "0.01"}});
        ASSERT_EQ(sent.value("accepted_to_mempool", false), true) << i << ": " << sent.dump();
        const Json inputs = sent["metadata"]["vin"];
        ASSERT_EQ(inputs.size(), 1U) << sent["metadata"].dump();
        EXPECT_EQ(inputs[0].value("txid", ""), previous) << i;
        previous = sent.value("txid", "");
    }
    EXPECT_TRUE(WaitForProgress([&] { return PoolSize(b) == 100 && PoolSize(c) == 100; },
                                [&] { return PoolSizes(b, c); }, kRelayStall))
        << "b=" << PoolSize(b) << " c=" << PoolSize(c);
    EXPECT_EQ(NodeResult(a, "getpeerinfo").size(), 2U);
    for (RpcNode* node : all) ExpectCleanLog(*node);

    ASSERT_TRUE(NodeResult(a, "generate", Json::array({1})).is_array());
    ASSERT_TRUE(WaitForProgress([&] { return Count(b) == 213 && Count(c) == 213; }, [&] { return Heights(b, c); },
                                kRelayStall));
    EXPECT_EQ(PoolSize(a), 0U);
    EXPECT_TRUE(WaitForProgress([&] { return PoolSize(b) == 0 && PoolSize(c) == 0; },
                                [&] { return PoolSizes(b, c); }, kRelayStall));
    for (RpcNode* node : all) ExpectPoolEmpty(*node);

    for (RpcNode* node : {&c, &b, &a}) EXPECT_EQ(node->Stop(), 0) << node->process().err();
}

}  // namespace
}  // namespace brivane::test
