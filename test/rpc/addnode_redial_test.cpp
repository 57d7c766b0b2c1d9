// A node added with "addnode" is a manual peer: once its link is lost, the peer manager dials it
// again (here with a short redial interval instead of the node's minute).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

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
    }

    // Never started: it dials out only, as "addnode" needs.
    net::PeerManager peers{net::test::LoopbackConfig(true), QuickRedial()};
    net::test::ReceiveThreads peer_threads{peers};
};

TEST_F(AddNodeRedial, LostAddedNodeIsDialledAgain) {
    net::PeerManager remote(net::test::LoopbackConfig(true));
    ASSERT_TRUE(remote.Start());
    net::test::ReceiveThreads remote_threads(remote);
    const std::string address = "127.0.0.1:" + std::to_string(net::PeerManagerTestAccess::ListenPort(remote));

    EXPECT_EQ(Call("addnode", {{"address", address}}), true);
    ASSERT_EQ(peers.GetPeers().size(), 1u);
    EXPECT_EQ(Call("disconnectnode", {{"id", peers.GetPeers().front().id}}), true);
    EXPECT_EQ(Call("getaddednodeinfo"), json::array({{{"address", address}, {"connected", false}}}));

    EXPECT_TRUE(net::test::WaitFor([&] {
        peers.RedialManualPeer();
        return peers.GetPeers().size() == 1;
    }));
    EXPECT_EQ(Call("getaddednodeinfo"), json::array({{{"address", address}, {"connected", true}}}));
    server.reset();
    peers.Stop();
    remote.Stop();
}

}  // namespace
}  // namespace brivane::test
