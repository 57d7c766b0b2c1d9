// Quiet links between two whole node stacks (chain state, peer manager, block synchronisation)
// over real loopback sockets: the maintenance thread pings a peer that has gone quiet and the
// peer's receive loop answers, so two nodes with nothing to say stay connected past the idle
// limit, while a peer that answers nothing is still dropped. The intervals are shortened so
// that "past the idle limit" takes seconds.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/current_network.h"
#include "net/peer_manager.h"
#include "net/peer_test_util.h"
#include "node/block_sync.h"
#include "node/chain_processing_util.h"
#include "node/chain_state.h"

namespace brivane::node {
namespace {

using namespace std::chrono_literals;

net::PeerManager::Timings ShortTimings() {
    net::PeerManager::Timings timings;
    timings.maintenance_period = 100ms;
    timings.ping_interval = 500ms;
    timings.idle_limit = 1500ms;
    return timings;
}

// One node: its chain at genesis, a listening peer manager with short intervals, and the sync
// manager whose receive loops answer PING with PONG.
class QuietNode {
public:
    QuietNode() {
        config::SelectNetwork(config::NetworkId::regtest);
        std::string error;
        if (!chain.Initialize(&error)) throw std::runtime_error(error);
        if (!peers.Start()) throw std::runtime_error("peer manager did not start");
        sync.Start();
    }
    ~QuietNode() {
        sync.Stop();
        peers.Stop();
    }
    QuietNode(const QuietNode&) = delete;
    QuietNode& operator=(const QuietNode&) = delete;

    uint16_t Port() { return net::PeerManagerTestAccess::ListenPort(peers); }
    std::vector<uint64_t> PeerIds() const {
        std::vector<uint64_t> ids;
        for (const net::PeerManager::PeerInfo& info : peers.GetPeers()) ids.push_back(info.id);
        return ids;
    }

    test::ChainDir dir;
    ChainState chain{dir.blocks, dir.utxo};
    net::PeerManager peers{net::test::LoopbackConfig(true), ShortTimings()};
    BlockSyncManager sync{chain, &peers};
};

TEST(PeerKeepalive, IdleNodesStayConnectedWhileASilentPeerIsDropped) {
    QuietNode a;
    QuietNode b;
    ASSERT_TRUE(b.peers.Connect("127.0.0.1", a.Port(), nullptr, /*pin_identity=*/false));
    ASSERT_TRUE(net::test::WaitFor([&] { return a.PeerIds().size() == 1; }));
    const std::vector<uint64_t> a_peers = a.PeerIds();
    const std::vector<uint64_t> b_peers = b.PeerIds();
    ASSERT_EQ(b_peers.size(), 1u);

    // Completes its handshake with A, then never reads or sends again: A's pings go unanswered.
    const std::shared_ptr<net::PeerSession> silent =
        net::test::HandshakeFrom("127.0.0.2", a.Port(), net::test::LoopbackConfig(true));
    ASSERT_NE(silent, nullptr);
    ASSERT_TRUE(net::test::WaitFor([&] { return a.PeerIds().size() == 2; }));

    // Three idle limits with nothing to exchange: the pair keeps its one link (the same peer on
    // either side, not a new connection), while the silent peer is gone from A's table.
    std::this_thread::sleep_for(3 * ShortTimings().idle_limit);
    EXPECT_EQ(a.PeerIds(), a_peers);
    EXPECT_EQ(b.PeerIds(), b_peers);
}

}  // namespace
}  // namespace brivane::node
