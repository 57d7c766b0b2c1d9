// The per-peer limit of 500 messages in a one-second window: the 501st message of a window is
// not handled, costs the peer 10 and ends its connection, while a message after the window has
// passed opens a new one. The window is on the node's clock, which the test moves past a window
// between bursts once the node has handled the burst before.
//
// Two bursts also wait a real second apart, and must: beneath the rule checked, each connection
// lets at most 512 frames a second through in either direction, a flood guard that keeps the steady
// clock by design, and 1,000 messages in one real second would trip it. That wait checks nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "node/block_sync_test_util.h"
#include "test_util/manual_clock.h"

namespace brivane::node {
namespace {

using namespace std::chrono_literals;
using sync_test::FakePeer;
using sync_test::PingAnswered;
using sync_test::SyncNode;

// An INV of one transaction: with no pool installed, handling it only counts the item, so the
// count tells how many were handled. Answers the node sends might not all leave before it cuts
// the connection, which makes replies a poor count.
net::Message TxInv(uint32_t n) {
    primitives::Hash256 txid;
    for (std::size_t i = 0; i < 4; ++i) txid[i] = static_cast<uint8_t>(n >> (8 * i));
    return net::MakeInvMessage({net::InvItem{static_cast<uint32_t>(net::InvType::Tx), txid}});
}

// A pause between two bursts: longer than the one-second window.
constexpr std::chrono::milliseconds kPastAWindow{1100};

TEST(BlockSyncReceiveLimits, TheFiveHundredAndFirstMessageOfAWindowEndsTheConnection) {
    const struct {
        const char* name;
        // Messages sent back to back; a pause longer than a window lies between two bursts.
        std::vector<uint32_t> bursts;
        uint64_t handled;
        bool cut;
    } cases[] = {
        {"501 in one window", {501}, 500, true},
        {"500, then 499 and a PING in the next window", {500, 499}, 999, false},
    };
    for (const auto& c : cases) {
        test::ManualClock clock;
        SyncNode node(clock);
        FakePeer peer(node);
        ASSERT_TRUE(peer.Next(net::MessageType::GetHeaders).has_value()) << c.name;
        const uint64_t id = node.OnlyPeerId();
        // The receive window opened when the loop started; past it, the first message opens the
        // window that the burst fills.
        clock.Advance(kPastAWindow);

        testing::internal::CaptureStderr();
        uint32_t sent = 0;
        for (std::size_t burst = 0; burst < c.bursts.size(); ++burst) {
            if (burst > 0) {
                // Every message of the burst before was read in its window before the clock moves.
                ASSERT_TRUE(sync_test::WaitFor([&] { return node.sync.GetStats().inventories_received == sent; }))
                    << c.name;
                // For the connection's own frame windows (see the top of the file).
                std::this_thread::sleep_for(kPastAWindow);
                clock.Advance(kPastAWindow);
            }
            for (uint32_t i = 0; i < c.bursts[burst]; ++i) peer.Send(TxInv(sent++));
        }
        if (c.cut) {
            EXPECT_TRUE(sync_test::WaitFor([&] { return node.sync.GetPeerStats().empty(); })) << c.name;
        } else {
            // The 500th message of the second window is handled: the peer is still served.
            EXPECT_TRUE(PingAnswered(peer, 1)) << c.name;
            EXPECT_EQ(node.sync.GetPeerStats().size(), 1U) << c.name;
        }
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(node.sync.GetStats().inventories_received, c.handled) << c.name;
        const std::string line = "[sync] peer " + std::to_string(id) + " exceeded message rate limit\n";
        EXPECT_EQ(log.find(line) != std::string::npos, c.cut) << c.name << ": " << log;
        EXPECT_EQ(node.Score(), c.cut ? 10 : 0) << c.name;
    }
}

}  // namespace
}  // namespace brivane::node
