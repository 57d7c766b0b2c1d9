// A real brivod's wallet follows its pool while it runs: a payment that expires from the pool
// gives its coin back at once, without a restart or a block.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "daemon/brivod_process.h"
#include "daemon/e2e_util.h"
#include "daemon/node_rpc.h"
#include "test_util/time_scale.h"

namespace brivane::test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

TEST(WalletPoolFollowEndToEnd, AnExpiredPaymentGivesItsCoinBackAtOnce) {
    RpcNode node({"--allow-generate", "--mempool-expiry-seconds", "2"}, {}, 60s);
    // One coin for the wallet, matured by blocks paying elsewhere (which cost no wallet save).
    ASSERT_EQ(NodeResult(node, "generate", Json::array({1})).size(), 1U);
    ASSERT_EQ(NodeResult(node, "generatetoaddress", Json::array({100, RegtestAddress(9)})).size(), 100U);
    const Json before = NodeResult(node, "getwalletinfo")["balance"];

    const Json paid = NodeResult(node, "sendtoaddress", {{"address", RegtestAddress(9)}, {"amount", "1"}});
    ASSERT_EQ(paid.value("accepted_to_mempool", false), true) << paid.dump();
    EXPECT_NE(NodeResult(node, "getwalletinfo")["balance"], before);

    const auto pool_size = [&node] { return NodeResult(node, "getmempoolinfo").value("size", uint64_t{1}); };
    ASSERT_TRUE(WaitForProgress([&] { return pool_size() == 0; }, pool_size, brivane::test::Scaled(30s)))
        << "the payment never expired";
    EXPECT_EQ(NodeResult(node, "getwalletinfo")["balance"], before) << "the coin is spendable again";
    const Json again = NodeResult(node, "sendtoaddress", {{"address", RegtestAddress(9)}, {"amount", "1"}});
    EXPECT_EQ(again.value("accepted_to_mempool", false), true) << again.dump();
    EXPECT_EQ(node.Stop(), 0);
}

}  // namespace
}  // namespace brivane::test
