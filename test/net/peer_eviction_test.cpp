// A full inbound side is no lock-out: a newcomer that completes its handshake takes the place of
// the inbound peer that has delivered nothing useful for the longest time, while the only peer
// of a /24 group and peers that delivered recently are spared; with nobody to evict, the
// newcomer is refused as before.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "net/peer_manager.h"
#include "net/peer_test_util.h"

namespace brivane::net {
namespace {

using test::LoopbackConfig;
using test::WaitFor;

bool HasPeer(const PeerManager& manager, const std::string& address) {
    const auto peers = manager.GetPeers();
    return std::any_of(peers.begin(), peers.end(),
                       [&](const PeerManager::PeerInfo& peer) { return peer.address == address; });
}

TEST(PeerEviction, ANewcomerReplacesTheLongestUselessInboundPeer) {
    PeerManager manager(LoopbackConfig(true));
    ASSERT_TRUE(manager.Start());
    test::ReceiveThreads threads(manager);
    const uint16_t port = PeerManagerTestAccess::ListenPort(manager);
    const auto config = LoopbackConfig(true);

    // 32 inbound peers, in this order: the only one of its group (never useful), two that never
    // deliver anything useful (the older first), and 29 that deliver, from groups of up to seven.
    std::vector<std::string> sources = {"127.0.9.1", "127.0.1.1", "127.0.1.2"};
    for (int group = 1; group <= 5 && sources.size() < 32; ++group) {
        // Eight per group at most (the first two of group 1 are above).
        for (int host = group == 1 ? 3 : 1; host <= (group == 1 ? 8 : 7) && sources.size() < 32; ++host) {
            sources.push_back("127.0." + std::to_string(group) + "." + std::to_string(host));
        }
    }
    std::vector<std::shared_ptr<PeerSession>> clients;
    for (const std::string& source : sources) {
        clients.push_back(test::HandshakeFrom(source, port, config));
        ASSERT_NE(clients.back(), nullptr) << source;
        ASSERT_TRUE(WaitFor([&] { return HasPeer(manager, source); })) << source;
    }
    for (const auto& peer : manager.GetPeers()) {
        if (peer.address != "127.0.9.1" && peer.address != "127.0.1.1" && peer.address != "127.0.1.2") {
            manager.NoteUsefulDelivery(peer.id);
        }
    }

    const struct {
        const char* newcomer;
        const char* evicted;  // nullptr: the newcomer is refused
    } steps[] = {
        {"127.0.7.1", "127.0.1.1"},
        {"127.0.7.2", "127.0.1.2"},
        {"127.0.8.1", nullptr},  // the rest are recent or alone in their group; the newcomers are new
    };
    std::size_t evictions = 0;
    for (const auto& step : steps) {
        testing::internal::CaptureStderr();
        auto newcomer = test::HandshakeFrom(step.newcomer, port, config);
        if (step.evicted != nullptr) {
            ASSERT_NE(newcomer, nullptr) << step.newcomer;
            // The evicted peer's disconnected handler runs after the eviction's line.
            ++evictions;
            ASSERT_TRUE(WaitFor([&] {
                return HasPeer(manager, step.newcomer) && !HasPeer(manager, step.evicted) &&
                       threads.disconnected_events() == evictions;
            })) << step.newcomer;
            const std::string output = testing::internal::GetCapturedStderr();
            EXPECT_EQ(output.rfind("[net] evicting inbound peer ", 0), 0u) << output;
            EXPECT_NE(output.find("(" + std::string(step.evicted) + ") for new inbound peer "), std::string::npos)
                << output;
            EXPECT_NE(output.find("inbound slots full, nothing useful delivered for "), std::string::npos) << output;
            // The new peer would be spared for a while only by delivering: keep it useful.
            for (const auto& peer : manager.GetPeers()) {
                if (peer.address == step.newcomer) manager.NoteUsefulDelivery(peer.id);
            }
        } else {
            if (newcomer != nullptr) {
                Message message;
                EXPECT_FALSE(newcomer->Receive(&message));  // closed once its handshake was done
            }
            testing::internal::GetCapturedStderr();
            EXPECT_FALSE(HasPeer(manager, step.newcomer));
        }
        EXPECT_EQ(manager.GetPeers().size(), 32u);
        EXPECT_TRUE(HasPeer(manager, "127.0.9.1"));
    }
    manager.Stop();
}

}  // namespace
}  // namespace brivane::net
