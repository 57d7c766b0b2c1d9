// A full inbound side is no lock-out: a newcomer that completes its handshake takes the place of
// an inbound peer chosen by the eviction rule, even when every peer is alone in its /24 group,
// and the peers that have been connected longest are not the ones to go.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "net/peer_manager.h"
#include "net/peer_test_util.h"
#include "test_util/manual_clock.h"

namespace brivane::net {
namespace {

using test::LoopbackConfig;
using test::WaitFor;

bool HasPeer(const PeerManager& manager, const std::string& address) {
    const auto peers = manager.GetPeers();
    return std::any_of(peers.begin(), peers.end(),
                       [&](const PeerManager::PeerInfo& peer) { return peer.address == address; });
}

std::string Source(int group) { return "127.0." + std::to_string(group) + ".1"; }

// The manager's clock moves a second after each arrival, so the order of connection times is the
// order the test made, and no maintenance pass runs meanwhile to measure round trips.
TEST(PeerEviction, NewcomersGetInWhileTheLongestConnectedStay) {
    brivane::test::ManualClock clock;
    PeerManager manager(LoopbackConfig(true), test::PassesByTheTest(), clock);
    ASSERT_TRUE(manager.Start());
    test::ReceiveThreads threads(manager);
    const uint16_t port = PeerManagerTestAccess::ListenPort(manager);
    const auto config = LoopbackConfig(true);

    // 32 inbound peers, each alone in its /24 group; the first three stand for honest followers
    // that only download from us.
    std::vector<std::shared_ptr<PeerSession>> clients;
    for (int group = 1; group <= 32; ++group) {
        clients.push_back(test::HandshakeFrom(Source(group), port, config));
        ASSERT_NE(clients.back(), nullptr) << Source(group);
        ASSERT_TRUE(WaitFor([&] { return HasPeer(manager, Source(group)); })) << Source(group);
        clock.Advance(std::chrono::seconds(1));
    }

    // Newcomers keep arriving: each one gets in, someone else goes with the usual line, and the
    // first three stay throughout.
    for (int group = 33; group <= 40; ++group) {
        testing::internal::CaptureStderr();
        auto newcomer = test::HandshakeFrom(Source(group), port, config);
        ASSERT_NE(newcomer, nullptr) << Source(group);
        const std::size_t evictions = static_cast<std::size_t>(group - 32);
        // The evicted peer's disconnected handler runs after the eviction's line.
        ASSERT_TRUE(WaitFor([&] {
            return HasPeer(manager, Source(group)) && threads.disconnected_events() == evictions;
        })) << Source(group);
        const std::string output = testing::internal::GetCapturedStderr();
        EXPECT_EQ(output.rfind("[net] evicting inbound peer ", 0), 0u) << output;
        EXPECT_NE(output.find(") for new inbound peer "), std::string::npos) << output;
        EXPECT_NE(output.find("(" + Source(group) + "): inbound slots full, nothing useful delivered for "),
                  std::string::npos)
            << output;
        EXPECT_EQ(manager.GetPeers().size(), 32u);
        for (int honest = 1; honest <= 3; ++honest) EXPECT_TRUE(HasPeer(manager, Source(honest))) << honest;
        clients.push_back(std::move(newcomer));
        clock.Advance(std::chrono::seconds(1));
    }
    manager.Stop();
}

}  // namespace
}  // namespace brivane::net
