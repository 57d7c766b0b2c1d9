// The network methods against real brivod processes on loopback: a fresh node's health and
// mining figures, brivo-cli's manual-connection errors, followers that keep their peer through
// a 100-block burst, and a follower whose block rate limit drops that peer.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/cli_process.h"
#include "config/network_config.h"
#include "crypto/address.h"
#include "daemon/brivod_process.h"
#include "daemon/e2e_util.h"
#include "daemon/node_rpc.h"

namespace brivane::test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

CliResult Cli(RpcNode& node, const std::vector<std::string>& command) {
    std::vector<std::string> words = {"--network", "regtest", "--data-dir", node.data_dir().string(),
                                      "--rpc-port", std::to_string(node.rpc_port())};
    words.insert(words.end(), command.begin(), command.end());
    return RunCli(words);
}

uint64_t Count(RpcNode& node) {
    const Json count = NodeResult(node, "getblockcount");
    return count.is_number_unsigned() ? count.get<uint64_t>() : 0;
}

// Whether the node has exactly one peer, an outbound one on the loopback address (as masked).
bool ListsOnlyItsOutboundPeer(RpcNode& node) {
    const Json peers = NodeResult(node, "getpeerinfo");
    return peers.is_array() && peers.size() == 1 && peers[0].value("address", "") == "127.0.0.0" &&
           peers[0].value("inbound", true) == false;
}

std::size_t PeerCount(RpcNode& node) { return NodeResult(node, "getpeerinfo").size(); }

int StopWithSigterm(RpcNode& node) {
    node.process().Signal(SIGTERM);
    if (!node.process().WaitForExit(kStopLimit)) return -1;
    return node.process().exited_normally() ? node.process().exit_code() : -1;
}

TEST(NetworkRpcEndToEnd, HealthLimitsAndManualConnections) {
    RpcNode a({"--allow-generate", "--disable-wallet"});

    // A fresh node: only the genesis block and nobody to talk to.
    const Json health = NodeResult(a, "gethealth");
    EXPECT_EQ(health["warnings"], Json::array({"no blocks connected yet", "no active peers"})) << health.dump();
    EXPECT_EQ(health["ok"], false);
    EXPECT_EQ(NodeResult(a, "getmininginfo")["difficulty_bits"], 545259518);

    const CliResult out_of_range = Cli(a, {"addnode", "127.0.0.1:83980"});
    EXPECT_EQ(out_of_range.exit_code, 1);
    EXPECT_EQ(out_of_range.err, "error: {\"code\":-32603,\"message\":\"port out of range\"}\n");
    const CliResult unknown_peer = Cli(a, {"disconnectnode", "999"});
    EXPECT_EQ(unknown_peer.exit_code, 1);
    EXPECT_EQ(unknown_peer.err, "error: {\"code\":-32603,\"message\":\"peer not found\"}\n");

    const std::string a_endpoint = "127.0.0.1:" + std::to_string(a.p2p_port());
    RpcNode b({"--disable-wallet", "--connect-peer", a_endpoint});
    RpcNode c({"--disable-wallet", "--connect-peer", a_endpoint});
    // The connect-peer targets are dialled once the RPC server is up.
    ASSERT_TRUE(WaitForProgress([&] { return ListsOnlyItsOutboundPeer(b) && ListsOnlyItsOutboundPeer(c); },
                                [&] { return std::pair{PeerCount(b), PeerCount(c)}; }, kRelayStall));
    ASSERT_TRUE(WaitForProgress([&] { return PeerCount(a) == 2; }, [&] { return PeerCount(a); }, kRelayStall));

    // 100 blocks in one call reach both followers, and neither drops its peer for them.
    const Json hundred = NodeResult(a, "generatetoaddress", Json::array({100, RegtestAddress(7)}));
    ASSERT_TRUE(hundred.is_array() && hundred.size() == 100) << hundred.dump();
    EXPECT_TRUE(WaitForProgress([&] { return Count(b) == 100 && Count(c) == 100; },
                                [&] { return std::pair{Count(b), Count(c)}; }, kRelayStall))
        << "b=" << Count(b) << " c=" << Count(c);
    EXPECT_TRUE(ListsOnlyItsOutboundPeer(b));
    EXPECT_TRUE(ListsOnlyItsOutboundPeer(c));

    // One block a second is less than a burst of 30 brings: B drops A.
    EXPECT_EQ(NodeResult(b, "setnetworklimits", {{"block_per_sec", 1}}),
              Json({{"block_per_sec", 1},
                    {"getdata_per_sec", 200},
                    {"headers_per_sec", 50},
                    {"inv_per_sec", 1000},
                    {"tx_per_sec", 200}}));
    const Json thirty = NodeResult(a, "generatetoaddress", Json::array({30, RegtestAddress(7)}));
    ASSERT_TRUE(thirty.is_array() && thirty.size() == 30) << thirty.dump();
    EXPECT_TRUE(b.process().WaitForText(b.dir() / "stderr.txt", " exceeded BLOCK rate limit", 120s))
        << b.process().err();
    EXPECT_TRUE(WaitUntil([&] { return NodeResult(b, "getpeerinfo") == Json::array(); }, 60s))
        << NodeResult(b, "getpeerinfo").dump();
    EXPECT_TRUE(WaitForProgress([&] { return Count(c) == 130; }, [&] { return Count(c); }, kRelayStall))
        << "c=" << Count(c);
    EXPECT_TRUE(ListsOnlyItsOutboundPeer(c));
    EXPECT_EQ(c.process().err().find("rate limit"), std::string::npos) << c.process().err();

    for (RpcNode* node : {&b, &c, &a}) EXPECT_EQ(StopWithSigterm(*node), 0) << node->process().err();
}

}  // namespace
}  // namespace brivane::test
