// Sessions that connect to the node, show it the whole chain by their headers and never answer a
// block request, there before the honest peers at the start of a catch-up: the catch-up takes at
// most 1.2x as long as from the honest peers alone. The node runs on a clock the test moves, so
// the figures are exact and do not depend on the machine's load.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "node/block_sync_test_util.h"
#include "node/scripted_peer.h"
#include "test_util/manual_clock.h"

namespace brivane::node {
namespace {

using namespace std::chrono_literals;
using sync_test::Chain;
using sync_test::FakePeer;
using sync_test::ScriptedPeer;
using sync_test::SyncNode;

// A scripted peer on a connection of its own (the connection is made first and closed last).
// The node's first GETHEADERS is read before the scripted peer reads the session, so that the
// peer shows the chain by the HEADERS it sends itself (ShowChain), as a node answering that
// GETHEADERS does, whatever the order of the threads.
struct AtStartConnection {
    AtStartConnection(SyncNode& node, const std::string& source) : peer(node, source) {
        EXPECT_TRUE(peer.Next(net::MessageType::GetHeaders).has_value());
    }
    FakePeer peer;
};
class AtStartPeer : private AtStartConnection, public ScriptedPeer {
public:
    AtStartPeer(SyncNode& node, const test::ManualClock& clock, const std::string& source,
                std::chrono::milliseconds delay, Answers answers)
        : AtStartConnection(node, source), ScriptedPeer(peer, clock, delay, answers) {}
    // The peer has the blocks and sends the node their headers.
    void ShowChain(const std::vector<primitives::CBlock>& blocks) {
        Learn(blocks);
        std::vector<primitives::CBlockHeader> headers(blocks.begin(), blocks.end());
        peer.Send(net::MakeHeadersMessage(headers));
    }
};

void WaitForAtStartPeers(SyncNode& node, std::size_t count) {
    ASSERT_TRUE(sync_test::WaitFor([&] { return node.sync.GetPeerStats().size() == count; }))
        << "peers: " << node.sync.GetPeerStats().size() << ", wanted " << count;
}

constexpr uint32_t kAtStartBlocks = 100;
// An honest peer 200 ms away: each answer comes a round trip after the request.
constexpr std::chrono::milliseconds kAtStartRoundTrip = 400ms;
// How long the sitters have the node to themselves before the honest peers come.
constexpr int64_t kAtStartSettleNanos = BlockSyncManager::kSecondNanos;

// The seconds on the clock from the honest peers showing the chain to the node holding all of
// it; 0 when it did not within two minutes.
double CatchUpSeconds(std::size_t sitters, std::size_t honest) {
    test::ManualClock clock;
    SyncNode node(clock);
    const std::vector<primitives::CBlock> blocks = Chain(node.Tip(), kAtStartBlocks);
    std::vector<std::unique_ptr<AtStartPeer>> peers;
    const auto everyone = [&] {
        std::vector<ScriptedPeer*> all;
        for (auto& peer : peers) all.push_back(peer.get());
        return all;
    };
    // Each from a /24 of its own: the node admits a few connections per group at a time.
    for (std::size_t k = 0; k < sitters; ++k) {
        peers.push_back(std::make_unique<AtStartPeer>(node, clock, "127.0." + std::to_string(40 + k) + ".1", 0ms,
                                                      ScriptedPeer::Answers::kNever));
        WaitForAtStartPeers(node, peers.size());
        peers.back()->ShowChain(blocks);
        sync_test::SettleWithPeers(node.sync, everyone());
    }
    if (sitters != 0) {
        (void)sync_test::RunWithPeersFor(clock, node.sync, everyone(), kAtStartSettleNanos, [] { return false; });
    }
    EXPECT_EQ(node.chain.GetHeight(), 0U);
    const int64_t start = clock.NowNanos();
    for (std::size_t k = 0; k < honest; ++k) {
        peers.push_back(std::make_unique<AtStartPeer>(node, clock, "127.0." + std::to_string(70 + k) + ".1",
                                                      kAtStartRoundTrip, ScriptedPeer::Answers::kAfterDelay));
        WaitForAtStartPeers(node, peers.size());
        peers.back()->ShowChain(blocks);
    }
    const bool caught_up =
        sync_test::RunWithPeersFor(clock, node.sync, everyone(), 120 * BlockSyncManager::kSecondNanos,
                                   [&] { return node.chain.GetHeight() >= kAtStartBlocks; });
    EXPECT_TRUE(caught_up) << "height " << node.chain.GetHeight();
    const double seconds = std::chrono::duration<double>(std::chrono::nanoseconds(clock.NowNanos() - start)).count();
    std::printf("[ figures  ] %zu sitters, %zu honest peers: %u blocks in %.2f s\n", sitters, honest, kAtStartBlocks,
                seconds);
    return caught_up ? seconds : 0;
}

// The sitters come first, so the block the chain needs next is asked of one of them before any
// honest peer is there, and the honest peers' requests are all in use (blocks ahead of their
// parent) when its deadline passes: an honest peer that has delivered is then asked for it, not
// the next sitter, and each block a sitter holds ahead of its parent is asked of such a peer too
// once the sitter is overdue, not only when the chain reaches it. (Before, with two honest peers
// the catch-up took 7.4 s instead of 5.6 s: 1.32x.)
TEST(BlockSyncSittersAtStart, SessionsThatShowTheChainAndNeverAnswerBarelySlowACatchUp) {
    struct Case {
        std::size_t sitters;
        std::size_t honest;
    };
    for (const Case c : {Case{4, 4}, Case{4, 2}}) {
        const double alone = CatchUpSeconds(0, c.honest);
        const double beside = CatchUpSeconds(c.sitters, c.honest);
        ASSERT_GT(alone, 0.0);
        ASSERT_GT(beside, 0.0);
        EXPECT_LE(beside, 1.2 * alone) << c.sitters << " sitters, " << c.honest << " honest peers";
    }
}

}  // namespace
}  // namespace brivane::node
