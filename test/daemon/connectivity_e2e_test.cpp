// A node keeps the peer its operator named: after that peer restarts on the same ports, the node
// dials it again on its own (a few seconds after the loss, backing off while the peer is down)
// and lists it among its peers.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/brivod_process.h"
#include "daemon/e2e_util.h"
#include "daemon/node_rpc.h"
#include "rpc/http_test_util.h"

namespace brivane::test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// The longest back-off between two dials of a lost manual peer is a minute; the rest is room for
// a busy machine.
constexpr auto kRedialDeadline = 60s + 40s;

// Whether the node's only peer is one it dialled (true) or one that dialled it (false).
bool HasOnlyPeer(RpcNode& node, bool outbound) {
    const Json peers = NodeResult(node, "getpeerinfo");
    return peers.is_array() && peers.size() == 1 && peers[0].value("inbound", outbound) == !outbound;
}

TEST(ConnectivityEndToEnd, ConnectPeerIsDialledAgainAfterItRestarts) {
    RpcNode a({"--disable-wallet"});
    RpcNode b({"--disable-wallet", "--connect-peer", "127.0.0.1:" + std::to_string(a.p2p_port())});
    ASSERT_TRUE(WaitUntil([&] { return HasOnlyPeer(b, /*outbound=*/true) && HasOnlyPeer(a, false); }, 20s));

    ASSERT_EQ(a.Stop(), 0) << a.process().err();
    ASSERT_TRUE(WaitUntil([&] { return NodeResult(b, "getpeerinfo") == Json::array(); }, 20s));
    a.RestartOnSamePorts();

    EXPECT_TRUE(WaitUntil([&] { return HasOnlyPeer(b, /*outbound=*/true) && HasOnlyPeer(a, false); },
                          kRedialDeadline))
        << "b: " << NodeResult(b, "getpeerinfo").dump() << "\na: " << NodeResult(a, "getpeerinfo").dump();
    EXPECT_EQ(b.Stop(), 0) << b.process().err();
    EXPECT_EQ(a.Stop(), 0) << a.process().err();
}

}  // namespace
}  // namespace brivane::test
