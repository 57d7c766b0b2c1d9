// The pool of a real brivod across restarts: a transaction signed here from a coinbase the node
// mined to a key of this test enters through "sendrawtransaction", is written to mempool.json at
// SIGTERM and comes back at the next start; a mempool.json the node cannot use is a warning.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/network_config.h"
#include "consensus/subsidy.h"
#include "crypto/address.h"
#include "daemon/brivod_process.h"
#include "daemon/e2e_util.h"
#include "primitives/transaction_serialize.h"
#include "test_util/chain_fixture.h"
#include "util/hex.h"

namespace brivane::test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// A regtest node without a wallet whose data directory outlives its process.
class PoolNode {
public:
    // Starts the node again on the same data directory.
    void Start() { node_.Restart(); }
    // SIGTERM; the exit status, or -1 when the process did not end in an orderly way.
    int Stop() { return node_.Stop(); }

    Json Call(const std::string& method, const Json& params) const {
        return CallRpc(node_.rpc_port(), node_.CookieCredentials(), method, params);
    }
    Json Result(const std::string& method, const Json& params = Json::array()) const {
        const Json reply = Call(method, params);
        EXPECT_TRUE(reply.is_object() && reply.contains("result")) << method << " -> " << reply.dump();
        return reply.is_object() ? reply.value("result", Json()) : Json();
    }

    std::string err() { return node_.process().err(); }
    std::filesystem::path data_dir() const { return node_.data_dir(); }
    std::filesystem::path pool_file() const { return data_dir() / "mempool.json"; }

private:
    RpcNode node_{{"--disable-wallet", "--allow-generate"}};
};

// Pays the coinbase of block 1 (which pays `key`) to `payee`, leaving a fee.
std::string SignedSpendOfFirstCoinbase(const PoolNode& node, const TestKey& key, const TestKey& payee) {
    const Json block = node.Result("getblock", {{"height", 1}});
    std::vector<uint8_t> txid_bytes;
    EXPECT_TRUE(util::HexDecode(block["tx"][0]["txid"].get<std::string>(), &txid_bytes));
    EXPECT_EQ(txid_bytes.size(), primitives::Hash256::kSize);
    const primitives::COutPoint coinbase{
        primitives::Hash256::FromSpan(std::span<const uint8_t, primitives::Hash256::kSize>(txid_bytes.data(),
                                                                                           txid_bytes.size())),
        0};
    const primitives::Amount value = consensus::BlockSubsidy(1);
    consensus::UTXOSet coins;
    coins.InsertOrAssign(coinbase, consensus::Coin{value, key.script, 1, true});
    const primitives::CTransaction tx = MakeSpend({{coinbase, &key}}, coins, {{value - 100'000, payee.script}});
    std::vector<uint8_t> bytes;
    primitives::SerializeTransaction(tx, bytes, true);
    return util::HexEncode(bytes);
}

TEST(MempoolEndToEnd, ThePoolSurvivesARestartAndAnUnusableFileIsOnlyAWarning) {
    const TestKey key = TestKey::Generate();
    const TestKey payee = TestKey::Generate();
    const std::string address = crypto::EncodeAddress(crypto::DestinationFromRevealPayload(key.reveal),
                                                      config::NetworkConfigFor(config::NetworkId::regtest).hrp);
    PoolNode node;
    ASSERT_EQ(node.Result("generatetoaddress", Json::array({100, address})).size(), 100U);
    ASSERT_EQ(node.Result("generatetoaddress", Json::array({1, address})).size(), 1U);

    const std::string hex = SignedSpendOfFirstCoinbase(node, key, payee);
    const Json txid = node.Result("sendrawtransaction", {{"hex", hex}});
    ASSERT_TRUE(txid.is_string());
    const Json again = node.Call("sendrawtransaction", {{"hex", hex}});
    EXPECT_EQ(again["error"]["message"], "transaction rejected: already in mempool") << again.dump();

    ASSERT_EQ(node.Stop(), 0) << node.err();
    const std::string saved = ReadFileText(node.pool_file());
    EXPECT_EQ(saved.rfind("{\"mempool\":[{\"entry_height\":", 0), 0U) << saved;
    EXPECT_EQ(saved.find('\n'), saved.size() - 1) << "one line";

    node.Start();
    EXPECT_NE(node.err().find("[mempool] loaded persisted entries accepted=1 rejected=0"), std::string::npos)
        << node.err();
    EXPECT_EQ(node.Result("getrawmempool"), Json::array({txid}));
    ASSERT_EQ(node.Stop(), 0) << node.err();

    std::ofstream(node.pool_file(), std::ios::trunc) << "{\"mempool\":[],\"version\":\"1\"}\n";
    node.Start();
    EXPECT_NE(node.err().find("[mempool] warn: failed to load persisted mempool: unsupported version"),
              std::string::npos)
        << node.err();
    EXPECT_EQ(node.Result("getrawmempool"), Json::array());
    EXPECT_EQ(node.Result("getmempoolinfo")["size"], 0);
}

}  // namespace
}  // namespace brivane::test
