// What an outbound connect reports when it does not come about, and how two nodes that dial each
// other at once settle on one session between them.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "net/connect_failure.h"
#include "net/peer_manager.h"
#include "net/peer_test_util.h"
#include "net/socket.h"

namespace brivane::net {
namespace {

using test::LoopbackConfig;
using test::ReceiveThreads;
using test::WaitFor;

TEST(PeerConnectOutcome, EachFailureNamesItsReason) {
    PeerManager target(LoopbackConfig(true));
    ASSERT_TRUE(target.Start());
    ReceiveThreads target_peers(target);
    const uint16_t port = PeerManagerTestAccess::ListenPort(target);

    // A port nobody listens on: a listener of our own, closed again.
    uint16_t closed_port = 0;
    {
        Socket probe;
        ASSERT_TRUE(probe.Listen("127.0.0.1", 0, 1));
        closed_port = probe.GetLocalPort();
    }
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
        uint16_t port;
        ConnectFailure expected;
    } cases[] = {
        {"already connected", dialler, port, ConnectFailure::kAlreadyConnected},
        {"banned", banning, port, ConnectFailure::kBanned},
        {"refused", dialler, closed_port, ConnectFailure::kRefused},
        {"timed out", dialler, mute_port, ConnectFailure::kTimedOut},
    };
    testing::internal::CaptureStderr();
    for (const auto& attempt : cases) {
        SCOPED_TRACE(attempt.name);
        ConnectFailure failure = ConnectFailure::kNone;
        std::string error;
        EXPECT_FALSE(attempt.from.Connect("127.0.0.1", attempt.port, &error, false, &failure));
        EXPECT_EQ(failure, attempt.expected);
        EXPECT_NE(DescribeConnectFailure(failure), nullptr);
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

}  // namespace
}  // namespace brivane::net
