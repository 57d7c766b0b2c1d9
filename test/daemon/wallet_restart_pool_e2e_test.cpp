// A real brivod that keeps no pool file: the wallet pays twice, the second payment spending the
// change of the first, and the node is stopped and started, so that both payments leave the
// pool. At once after the start the wallet holds what the chain and the (empty) pool give it and
// pays from that; when the first payment comes back, the wallet follows it as any arrival.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "daemon/amount_text.h"
#include "daemon/brivod_process.h"
#include "daemon/e2e_util.h"
#include "daemon/node_rpc.h"
#include "test_util/time_scale.h"

namespace brivane::test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

uint64_t Balance(const RpcNode& node) {
    return Dovs(NodeResult(node, "getwalletinfo")["balance"].get<std::string>());
}

TEST(WalletRestartPoolEndToEnd, AfterARestartThatLostItsPaymentsTheWalletPaysFromWhatTheChainAndThePoolGive) {
    RpcNode node({"--allow-generate", "--no-mempool-persist"}, {}, 60s);
    // One coin for the wallet, matured by blocks paying elsewhere (which cost no wallet save).
    ASSERT_EQ(NodeResult(node, "generate", Json::array({1})).size(), 1U);
    ASSERT_EQ(NodeResult(node, "generatetoaddress", Json::array({100, RegtestAddress(9)})).size(), 100U);
    const uint64_t funded = Balance(node);

    const Json x1 = NodeResult(node, "sendtoaddress", {{"address", RegtestAddress(9)}, {"amount", "1"}});
    ASSERT_EQ(x1.value("accepted_to_mempool", false), true) << x1.dump();
    const Json x2 = NodeResult(node, "sendtoaddress", {{"address", RegtestAddress(9)}, {"amount", "1"}});
    ASSERT_EQ(x2.value("accepted_to_mempool", false), true) << x2.dump();
    ASSERT_EQ(x2["metadata"]["vin"][0]["txid"], x1["txid"]) << "the second payment spends the first one's change";
    const uint64_t x1_change = Dovs(x1["metadata"]["vout"].back()["value"].get<std::string>());

    ASSERT_EQ(node.Stop(), 0) << node.process().err();
    node.Restart();
    ASSERT_TRUE(NodeResult(node, "getrawmempool").empty());
    EXPECT_EQ(Balance(node), funded) << "the coin that neither payment spends any more is back";

    ASSERT_EQ(NodeResult(node, "sendrawtransaction", {{"hex", x1["hex"]}}), x1["txid"]);
    EXPECT_EQ(Balance(node), x1_change) << "the first payment's change, spent by nothing that exists";
    const Json paid = CallNode(node, "sendtoaddress", {{"address", RegtestAddress(9)}, {"amount", "40"}});
    EXPECT_EQ(paid.value("result", Json::object()).value("accepted_to_mempool", false), true) << paid.dump();
    EXPECT_EQ(node.Stop(), 0) << node.process().err();
}

}  // namespace
}  // namespace brivane::test
