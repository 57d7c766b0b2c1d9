// A node added with "addnode" is a manual peer: once its link is lost, the peer manager dials it
// again (here with a short redial interval instead of the node's minute).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/peer_manager.h"
#include "net/peer_test_util.h"
#include "rpc/rpc_test_util.h"

namespace brivane::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

net::PeerManager::Timings QuickRedial() {
    net::PeerManager::Timings timings;
    timings.manual_redial_interval = 200ms;
    return timings;
}

class AddNodeRedial : public RpcChainTest {
protected:
    void SetUp() override {
        RpcChainTest::SetUp();
        server = std::make_unique<rpc::RpcServer>(nullptr, false, *chain, &peers, nullptr, nullptr, nullptr, false,
                                                  std::string(), false, false, uint64_t{300} * 1'048'576,
                                                  std::string(), 0, 0, 0);
        ASSERT_TRUE(remote.Start());
        remote_threads = std::make_unique<net::test::ReceiveThreads>(remote);
        address = "127.0.0.1:" + std::to_string(net::PeerManagerTestAccess::ListenPort(remote));
    }

    void TearDown() override {
        server.reset();
        peers.Stop();
        remote.Stop();
        RpcChainTest::TearDown();
    }

    // The node "addnode" names, listening on loopback.
    net::PeerManager remote{net::test::LoopbackConfig(true)};
    std::unique_ptr<net::test::ReceiveThreads> remote_threads;
    std::string address;
    // Never started: it dials out only, as "addnode" needs.
    net::PeerManager peers{net::test::LoopbackConfig(true), QuickRedial()};
    net::test::ReceiveThreads peer_threads{peers};
};

TEST_F(AddNodeRedial, LostAddedNodeIsDialledAgain) {
    EXPECT_EQ(Call("addnode", {{"address", address}}), true);
    ASSERT_EQ(peers.GetPeers().size(), 1u);
    // Lost (as when its receive loop ends), not let go by the operator.
    EXPECT_TRUE(peers.Disconnect(peers.GetPeers().front().id));
    EXPECT_EQ(Call("getaddednodeinfo"), json::array({{{"address", address}, {"connected", false}}}));

    EXPECT_TRUE(net::test::WaitFor([&] {
        peers.RedialManualPeer();
        return peers.GetPeers().size() == 1;
    }));
    EXPECT_EQ(Call("getaddednodeinfo"), json::array({{{"address", address}, {"connected", true}}}));
}

// "disconnectnode" of a manual peer lets it go: it stays away, however long the main loop keeps
// redialling, until "addnode" names it again.
TEST_F(AddNodeRedial, DisconnectedAddedNodeStaysAwayUntilAddedAgain) {
    EXPECT_EQ(Call("addnode", {{"address", address}}), true);
    ASSERT_EQ(peers.GetPeers().size(), 1u);
    EXPECT_EQ(Call("disconnectnode", {{"id", peers.GetPeers().front().id}}), true);
    // Ten redial intervals of a main loop that asks every 20 ms.
    const auto until = std::chrono::steady_clock::now() + 10 * QuickRedial().manual_redial_interval;
    while (std::chrono::steady_clock::now() < until) {
        EXPECT_FALSE(peers.RedialManualPeer());
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(peers.GetPeers().empty());
    EXPECT_EQ(remote_threads->connected_events(), 1u);

    EXPECT_EQ(Call("addnode", {{"address", address}}), true);
    ASSERT_EQ(peers.GetPeers().size(), 1u);
    // Kept again: a loss is redialled.
    EXPECT_TRUE(peers.Disconnect(peers.GetPeers().front().id));
    EXPECT_TRUE(net::test::WaitFor([&] {
        peers.RedialManualPeer();
        return peers.GetPeers().size() == 1;
    }));
}

// "addnode" does one thing; a request that asks for more (or for something else) is refused
// whole instead of answered with true.
TEST_F(AddNodeRedial, AnExtraMemberIsRefusedAndNothingIsDone) {
    const std::vector<std::pair<json, std::string>> cases = {
        {{{"address", address}, {"command", "remove"}}, "addnode takes only params.address; unknown member \"command\""},
        {{{"address", address}, {"adress", address}}, "addnode takes only params.address; unknown member \"adress\""},
    };
    for (const auto& [params, message] : cases) {
        const json error = CallError("addnode", params);
        EXPECT_EQ(error.value("message", ""), message) << params.dump();
    }
    EXPECT_TRUE(peers.GetPeers().empty());
    EXPECT_EQ(Call("getaddednodeinfo"), json::array());
    EXPECT_EQ(remote_threads->connected_events(), 0u);

    // Named twice: the second "addnode" finds the session and dials nothing.
    EXPECT_EQ(Call("addnode", {{"address", address}}), true);
    EXPECT_EQ(Call("addnode", {{"address", address}}), true);
    EXPECT_EQ(peers.GetPeers().size(), 1u);
    EXPECT_EQ(Call("getaddednodeinfo"), json::array({{{"address", address}, {"connected", true}}}));
}

}  // namespace
}  // namespace brivane::test
