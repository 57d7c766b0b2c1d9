// What an outbound connect reports when it does not come about, and how two nodes that dial each
// other at once settle on one session between them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/connect_failure.h"
#include "net/peer_manager.h"
#include "net/peer_test_util.h"
#include "net/socket.h"
#include "test_util/manual_clock.h"

namespace brivane::net {
namespace {

using namespace std::chrono_literals;
using test::LoopbackConfig;
using test::ReceiveThreads;
using test::WaitFor;

TEST(PeerConnectOutcome, EachFailureNamesItsReason) {
    PeerManager target(LoopbackConfig(true));
    ASSERT_TRUE(target.Start());
    ReceiveThreads target_peers(target);
    const uint16_t port = PeerManagerTestAccess::ListenPort(target);

    // A port nobody listens on.
    const test::RefusingPort refusing;
    const uint16_t closed_port = refusing.Port();
    ASSERT_NE(closed_port, 0);
    // A port that accepts connections (the kernel completes them) but never says a word.
    Socket mute;
    ASSERT_TRUE(mute.Listen("127.0.0.1", 0, 4));
    const uint16_t mute_port = mute.GetLocalPort();

    PeerManager dialler(LoopbackConfig(true));
    ReceiveThreads dialler_peers(dialler);
    ASSERT_TRUE(dialler.Connect("127.0.0.1", port, nullptr, false));

    PeerManager banning(LoopbackConfig(true));
    banning.MisbehavingHost("127.0.0.1", 100);

    const struct {
        const char* name;
        PeerManager& from;
        const char* host;
        uint16_t port;
        ConnectFailure expected;
        const char* described;
    } cases[] = {
        {"already connected", dialler, "127.0.0.1", port, ConnectFailure::kAlreadyConnected,
         "already connected to that endpoint or identity key"},
        {"banned", banning, "127.0.0.1", port, ConnectFailure::kBanned, "banned"},
        {"refused", dialler, "127.0.0.1", closed_port, ConnectFailure::kRefused, "refused by the remote"},
        {"timed out", dialler, "127.0.0.1", mute_port, ConnectFailure::kTimedOut, "timed out"},
        // The reserved top-level name never resolves: nobody was asked, so nobody refused.
        {"unresolved", dialler, "no-such-peer.invalid", port, ConnectFailure::kUnresolved,
         "host name does not resolve (no connection was tried)"},
        // TCP has no route to a multicast group: the kernel says so at once, without a packet.
        {"network unreachable", dialler, "224.0.0.1", port, ConnectFailure::kNetworkUnreachable,
         "network unreachable"},
    };
    testing::internal::CaptureStderr();
    for (const auto& attempt : cases) {
        SCOPED_TRACE(attempt.name);
        ConnectFailure failure = ConnectFailure::kNone;
        std::string error;
        EXPECT_FALSE(attempt.from.Connect(attempt.host, attempt.port, &error, false, &failure));
        EXPECT_EQ(failure, attempt.expected);
        EXPECT_STREQ(DescribeConnectFailure(failure), attempt.described);
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(target_peers.connected_events(), 1u) << "the banned target was dialled";
    dialler.Stop();
    target.Stop();
}

// Both nodes keep the session that the node with the smaller identity key dialled, so each ends
// with one peer, and they are the two ends of the same connection.
TEST(PeerConnectOutcome, NodesThatDialEachOtherKeepOneSession) {
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        test::TempDir dir_a;
        test::TempDir dir_b;
        PeerManager a(LoopbackConfig(false, dir_a.path()));
        PeerManager b(LoopbackConfig(false, dir_b.path()));
        ASSERT_TRUE(a.Start());
        ASSERT_TRUE(b.Start());
        ReceiveThreads a_peers(a);
        ReceiveThreads b_peers(b);
        const uint16_t a_port = PeerManagerTestAccess::ListenPort(a);
        const uint16_t b_port = PeerManagerTestAccess::ListenPort(b);

        testing::internal::CaptureStderr();
        std::thread a_dials([&] { a.Connect("127.0.0.1", b_port, nullptr, true); });
        b.Connect("127.0.0.1", a_port, nullptr, true);
        a_dials.join();
        const bool settled = WaitFor([&] {
            const auto at_a = a.GetPeers();
            const auto at_b = b.GetPeers();
            return at_a.size() == 1 && at_b.size() == 1 && at_a[0].inbound != at_b[0].inbound;
        });
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(settled) << "a holds " << a.GetPeers().size() << ", b holds " << b.GetPeers().size();
        // Asking again changes nothing.
        ConnectFailure failure = ConnectFailure::kNone;
        EXPECT_FALSE(a.Connect("127.0.0.1", b_port, nullptr, true, &failure));
        EXPECT_EQ(failure, ConnectFailure::kAlreadyConnected);
        EXPECT_EQ(a.GetPeers().size(), 1u);
        b.Stop();
        a.Stop();
    }
}

// A plain TCP forwarder: listens on 127.0.0.3 and relays each connection, byte for byte both
// ways, to 127.0.0.1:target_port from the source address 127.0.0.2. The sessions through it
// prove the target's identity key from addresses the target's direct sessions do not have.
class TcpRelay {
public:
    explicit TcpRelay(uint16_t target_port) : target_port_(target_port) {
        EXPECT_TRUE(listener_.Listen("127.0.0.3", 0, 4));
        port_ = listener_.GetLocalPort();
        acceptor_ = std::thread([this] { AcceptLoop(); });
    }
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;
    ~TcpRelay() {
        stop_.store(true);
        acceptor_.join();
        std::lock_guard lock(mutex_);
        for (const auto& socket : sockets_) socket->Shutdown();
        for (std::thread& pump : pumps_) pump.join();
    }
    [[nodiscard]] uint16_t port() const { return port_; }

private:
    void AcceptLoop() {
        while (!stop_.load()) {
            Socket in = listener_.Accept(50);
            if (!in.IsValid()) continue;
            auto inside = std::make_shared<Socket>(std::move(in));
            auto outside = std::make_shared<Socket>(test::ConnectFrom("127.0.0.2", target_port_));
            std::lock_guard lock(mutex_);
            sockets_.insert(sockets_.end(), {inside, outside});
            pumps_.emplace_back([inside, outside] { Pump(*inside, *outside); });
            pumps_.emplace_back([inside, outside] { Pump(*outside, *inside); });
        }
    }
    // Copies until either side ends, then ends both.
    static void Pump(Socket& from, Socket& to) {
        std::vector<uint8_t> buffer(16 * 1024);
        for (;;) {
            const int64_t n = from.Recv(buffer.data(), buffer.size());
            if (n <= 0 || !to.SendAll(buffer.data(), static_cast<std::size_t>(n))) break;
        }
        from.Shutdown();
        to.Shutdown();
    }

    const uint16_t target_port_;
    Socket listener_;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::mutex mutex_;  // guards sockets_ and pumps_
    std::vector<std::shared_ptr<Socket>> sockets_;
    std::vector<std::thread> pumps_;
};

bool HasPeer(const PeerManager& manager, bool inbound, const std::string& address) {
    const auto peers = manager.GetPeers();
    return std::any_of(peers.begin(), peers.end(), [&](const PeerManager::PeerInfo& peer) {
        return peer.inbound == inbound && peer.address == address;
    });
}

// x reaches y through a relay, then y dials x directly. Whichever node has the smaller key (the
// rounds swap the roles), the direct session is kept on both sides: a key from another address
// proves nothing about the path, so the relayed session neither replaces it nor is taken for
// its mirror image.
TEST(PeerConnectOutcome, ARelayedSessionNeverReplacesADirectOne) {
    test::TempDir dir_a;
    test::TempDir dir_b;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        PeerManager x(LoopbackConfig(false, round == 0 ? dir_a.path() : dir_b.path()));
        PeerManager y(LoopbackConfig(false, round == 0 ? dir_b.path() : dir_a.path()));
        ASSERT_TRUE(x.Start());
        ASSERT_TRUE(y.Start());
        ReceiveThreads x_peers(x);
        ReceiveThreads y_peers(y);
        TcpRelay relay(PeerManagerTestAccess::ListenPort(y));

        testing::internal::CaptureStderr();
        ASSERT_TRUE(x.Connect("127.0.0.3", relay.port(), nullptr, true));
        ASSERT_TRUE(WaitFor([&] { return HasPeer(y, true, "127.0.0.2"); }));
        EXPECT_TRUE(y.Connect("127.0.0.1", PeerManagerTestAccess::ListenPort(x), nullptr, true));
        const bool both = WaitFor([&] { return HasPeer(x, true, "127.0.0.1") && HasPeer(y, false, "127.0.0.1"); });
        std::this_thread::sleep_for(200ms);  // room for a wrong close to show
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(both) << err;
        EXPECT_TRUE(HasPeer(x, true, "127.0.0.1")) << err;
        EXPECT_TRUE(HasPeer(y, false, "127.0.0.1")) << err;
        EXPECT_EQ(err.find("dialled the other way"), std::string::npos) << err;
        y.Stop();
        x.Stop();
    }
}

// A manual peer that is reachable only through a relay at the moment is still dialled at its own
// endpoint: the relayed session does not stand in for it. x's clock moves only when the test
// moves it, so the dial falls due exactly when the first delay has passed on it.
TEST(PeerConnectOutcome, ARelayedSessionDoesNotStandInForAManualPeer) {
    test::TempDir dir_x;
    test::TempDir dir_y;
    brivane::test::ManualClock clock;
    PeerManager::Timings timings = test::PassesByTheTest();
    timings.manual_redial_first_delay = 50ms;
    PeerManager x(LoopbackConfig(false, dir_x.path()), timings, clock);
    PeerManager y(LoopbackConfig(false, dir_y.path()));
    ASSERT_TRUE(y.Start());
    ReceiveThreads x_peers(x);
    ReceiveThreads y_peers(y);
    const uint16_t y_port = PeerManagerTestAccess::ListenPort(y);
    TcpRelay relay(y_port);

    // x learns y's key at y's endpoint, then holds only the relayed session.
    ASSERT_TRUE(x.Connect("127.0.0.1", y_port, nullptr, true));
    ASSERT_TRUE(x.Disconnect(x.GetPeers().at(0).id));
    ASSERT_TRUE(x.Connect("127.0.0.3", relay.port(), nullptr, true));
    x.AddManualPeer("127.0.0.1", y_port);

    clock.Advance(timings.manual_redial_first_delay - 1ms);
    EXPECT_FALSE(x.RedialManualPeer());
    clock.Advance(1ms);
    EXPECT_TRUE(x.RedialManualPeer());
    EXPECT_TRUE(HasPeer(x, false, "127.0.0.1"));
    EXPECT_TRUE(HasPeer(x, false, "127.0.0.3"));
    x.Stop();
    y.Stop();
}

}  // namespace
}  // namespace brivane::net
