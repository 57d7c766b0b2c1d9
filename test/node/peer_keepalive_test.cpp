// Quiet links between two whole node stacks (chain state, peer manager, block synchronisation)
// over real loopback sockets: the maintenance thread pings a peer that has gone quiet and the
// peer's receive loop answers, so two nodes with nothing to say stay connected past the idle
// limit, while a peer that answers nothing is still dropped. Both nodes run on one clock that the
// test moves, and the test runs the maintenance passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/current_network.h"
#include "net/peer_manager.h"
#include "net/peer_test_util.h"
#include "node/block_sync.h"
#include "node/block_sync_test_util.h"
#include "node/chain_processing_util.h"
#include "node/chain_state.h"
#include "test_util/manual_clock.h"

namespace brivane::node {
namespace {

using namespace std::chrono_literals;

// The maintenance thread's own period stays long: the test runs a pass every 100 ms of its clock.
constexpr auto kPassEvery = 100ms;

net::PeerManager::Timings ShortTimings() {
    net::PeerManager::Timings timings;
    timings.maintenance_period = std::chrono::hours(24);
    timings.ping_interval = 500ms;
    timings.idle_limit = 1500ms;
    return timings;
}

// One node: its chain at genesis, a listening peer manager with short intervals, and the sync
// manager whose receive loops answer PING with PONG.
class QuietNode {
public:
    explicit QuietNode(const net::Clock& clock) : peers{net::test::LoopbackConfig(true), ShortTimings(), clock} {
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
    net::PeerManager peers;
    BlockSyncManager sync{chain, &peers};
};

TEST(PeerKeepalive, IdleNodesStayConnectedWhileASilentPeerIsDropped) {
    test::ManualClock clock;
    QuietNode a(clock);
    QuietNode b(clock);
    ASSERT_TRUE(b.peers.Connect("127.0.0.1", a.Port(), nullptr, /*pin_identity=*/false));
    ASSERT_TRUE(sync_test::WaitFor([&] { return a.PeerIds().size() == 1; }));
    const std::vector<uint64_t> a_peers = a.PeerIds();
    const std::vector<uint64_t> b_peers = b.PeerIds();
    ASSERT_EQ(b_peers.size(), 1u);

    // Completes its handshake with A, then never reads or sends again: A's pings go unanswered.
    const std::shared_ptr<net::PeerSession> silent =
        net::test::HandshakeFrom("127.0.0.2", a.Port(), net::test::LoopbackConfig(true));
    ASSERT_NE(silent, nullptr);
    ASSERT_TRUE(sync_test::WaitFor([&] { return a.PeerIds().size() == 2; }));

    // Three idle limits with nothing to exchange: the pair keeps its one link (the same peer on
    // either side, not a new connection), while the silent peer is gone from A's table.
    const std::shared_ptr<net::PeerSession> a_to_b = BlockSyncTestAccess::SessionOf(a.sync, a_peers.front());
    const std::shared_ptr<net::PeerSession> b_to_a = BlockSyncTestAccess::SessionOf(b.sync, b_peers.front());
    ASSERT_NE(a_to_b, nullptr);
    ASSERT_NE(b_to_a, nullptr);
    const int64_t ping_interval = std::chrono::nanoseconds(ShortTimings().ping_interval).count();
    for (auto waited = 0ms; waited < 3 * ShortTimings().idle_limit; waited += kPassEvery) {
        clock.Advance(kPassEvery);
        const int64_t now = clock.NowNanos();
        // A side that finds the link quiet pings it now; the other side's receive loop answers at
        // once, and the answer arrives before the clock moves on.
        std::vector<std::shared_ptr<net::PeerSession>> pinged;
        for (const auto& session : {a_to_b, b_to_a}) {
            if (now - std::max(session->LastReceive(), session->LastAnswerWritten()) > ping_interval) {
                pinged.push_back(session);
            }
        }
        net::PeerManagerTestAccess::MaintenancePass(a.peers, now);
        net::PeerManagerTestAccess::MaintenancePass(b.peers, now);
        for (const auto& session : pinged) {
            ASSERT_TRUE(sync_test::WaitFor([&] { return session->LastReceive() >= now; })) << "no PONG";
        }
    }
    EXPECT_EQ(a.PeerIds(), a_peers);
    EXPECT_EQ(b.PeerIds(), b_peers);
}

}  // namespace
}  // namespace brivane::node
