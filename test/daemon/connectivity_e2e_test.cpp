// A node keeps the peer its operator named: after that peer restarts on the same ports, the node
// dials it again on its own (a few seconds after the loss, backing off while the peer is down)
// and lists it among its peers. Two nodes named to each other hold one session between them, and
// a named peer that cannot be reached is reported with the reason.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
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

TEST(ConnectivityEndToEnd, NodesNamedToEachOtherHoldOneSession) {
    // Ports first: each node is then started naming the other.
    RpcNode a({"--disable-wallet"});
    RpcNode b({"--disable-wallet"});
    ASSERT_EQ(a.Stop(), 0) << a.process().err();
    ASSERT_EQ(b.Stop(), 0) << b.process().err();
    // a cannot reach b yet and says why; b then reaches a, and a's redial of b, a few seconds on,
    // finds a session it cannot tell from a new node's until both handshakes are done.
    a.RestartOnSamePorts({"--connect-peer", "127.0.0.1:" + std::to_string(b.p2p_port())});
    b.RestartOnSamePorts({"--connect-peer", "127.0.0.1:" + std::to_string(a.p2p_port())});
    // Start-up prints it after the RPC server is up: waited for.
    EXPECT_TRUE(a.process().WaitForText(a.dir() / "stdout.txt",
                                        "[brivod] warn: connect-peer 127.0.0.1:" + std::to_string(b.p2p_port()) +
                                            " failed: refused by the remote\n",
                                        20s))
        << a.process().out();

    const auto one_each = [&] {
        const Json at_a = NodeResult(a, "getpeerinfo");
        const Json at_b = NodeResult(b, "getpeerinfo");
        return at_a.is_array() && at_b.is_array() && at_a.size() == 1 && at_b.size() == 1 &&
               at_a[0].value("inbound", false) != at_b[0].value("inbound", false);
    };
    const auto dump = [&] {
        return "a: " + NodeResult(a, "getpeerinfo").dump() + "\nb: " + NodeResult(b, "getpeerinfo").dump();
    };
    // The pair was there (one side closed one of its sessions), and one session is left.
    const auto paired = [&] {
        const std::string closing = "is a session with the same node, dialled the other way";
        const std::string refusing = "a session with the same node, dialled the other way, is kept";
        for (const std::string& err : {a.process().err(), b.process().err()}) {
            if (err.find(closing) != std::string::npos || err.find(refusing) != std::string::npos) return true;
        }
        return false;
    };
    ASSERT_TRUE(WaitUntil([&] { return paired() && one_each(); }, 30s)) << dump();
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(one_each()) << dump();
    EXPECT_EQ(b.Stop(), 0) << b.process().err();
    EXPECT_EQ(a.Stop(), 0) << a.process().err();
}

}  // namespace
}  // namespace brivane::test
