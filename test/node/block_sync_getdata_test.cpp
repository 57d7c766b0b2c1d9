// GETDATA from a peer that never reads its answers: the node cuts it off and says why. One
// that reads slowly but steadily is served and stays.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "node/block_sync_test_util.h"
#include "primitives/block_serialize.h"
#include "test_util/manual_clock.h"
#include "test_util/time_scale.h"

namespace brivane::node {
namespace {

using namespace std::chrono_literals;
using brivane::test::Scaled;
using sync_test::FakePeer;
using sync_test::SyncNode;

// This one runs on real time, and must: the requester is idle only once the node has stopped
// writing to it, and the node spreads these answers over its connection's frame windows, which
// (like the socket buffers filling and the send queue's stall watchdog) keep the steady clock by
// design, so it writes for seconds of real time. A test clock moved while those writes go on
// would stamp them as fresh activity, and nothing tells the test when they have ended.
TEST(BlockSyncGetData, ARequesterThatNeverReadsIsCutOffWithALoggedReason) {
    net::PeerManager::Timings timings;
    timings.maintenance_period = 100ms;
    timings.ping_interval = Scaled(300ms);
    timings.idle_limit = Scaled(1000ms);
    SyncNode node(timings);
    const primitives::Hash256 genesis = node.Tip().GetHash();
    FakePeer peer(node);
    (void)node.OnlyPeerId();
    const std::vector<net::InvItem> items(16, net::InvItem{static_cast<uint32_t>(net::InvType::Block), genesis});
    testing::internal::CaptureStderr();
    // Forty requests of sixteen blocks: more answers than one frame window lets go, which the
    // node spreads over windows rather than break its own send limit. Once it has written what
    // the socket buffers take, the requester, which neither reads nor sends, is idle.
    for (int i = 0; i < 40; ++i) peer.Send(net::MakeGetDataMessage(items));
    const bool gone = sync_test::WaitFor([&] { return node.sync.GetPeerStats().empty(); }, Scaled(10s));
    // The maintenance pass that cut the peer says why just after; stopping the node waits for it.
    node.sync.Stop();
    node.peers.Stop();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(gone);
    EXPECT_NE(err.find("[net] disconnecting peer 127.0.0.1: it is idle (nothing received from it, and no answer "
                       "written to it, for "),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("send rate limit exceeded"), std::string::npos) << err;
}

// Three requests of sixteen copies of a block of some 860 kB, 41 MB in all, far more than the
// socket buffers and the answers the node holds unsent. The requester reads one message per
// 60 ms and answers the node's pings; the idle limit is shortened to a fraction of the
// reading time. It gets every block and is never cut: the node goes on reading it, and the
// answers it takes are a sign of life. The reading pace is on the node's clock, which the test
// moves by 60 ms per message read, running the peer manager's maintenance pass every 100 ms of
// it: how slowly the machine writes and reads changes nothing the idle rule sees.
TEST(BlockSyncGetData, ASlowButSteadyReaderGetsEveryBlockAndIsNotCut) {
    constexpr std::chrono::milliseconds kReadEvery{60};
    constexpr std::chrono::milliseconds kMaintenanceEvery{100};
    net::PeerManager::Timings timings;
    timings.ping_interval = 300ms;
    timings.idle_limit = 1000ms;
    test::ManualClock clock;
    SyncNode node(clock, timings);
    const primitives::CBlock genesis = node.Tip();
    // Eight outputs of large scripts: cheap to read and write back, unlike many small ones.
    primitives::CBlock big = test::BlockOn(genesis.GetHash(), genesis.time, 1, 7, 8);
    for (primitives::CTxOut& out : big.vtx[0].vout) out.script_pubkey.assign(107'000, 0x51);
    test::FinalizeBlock(big);
    std::string error;
    ASSERT_TRUE(node.chain.ProcessBlock(big, &error)) << error;
    std::vector<uint8_t> bytes;
    primitives::SerializeBlock(big, bytes);
    FakePeer peer(node);
    (void)node.OnlyPeerId();
    const std::vector<net::InvItem> items(16,
                                          net::InvItem{static_cast<uint32_t>(net::InvType::Block), big.GetHash()});
    constexpr int kRequests = 3;
    testing::internal::CaptureStderr();
    for (int i = 0; i < kRequests; ++i) peer.Send(net::MakeGetDataMessage(items));
    int blocks = 0;
    int64_t next_pass = clock.NowNanos() + std::chrono::nanoseconds(kMaintenanceEvery).count();
    while (blocks < 16 * kRequests) {
        // Waits for the node's writes only; a cut peer's session ends the wait at once.
        const std::optional<net::Message> message = peer.NextAny();
        if (!message) break;
        uint64_t nonce = 0;
        if (message->type == static_cast<uint16_t>(net::MessageType::Block)) {
            EXPECT_EQ(message->payload, bytes);
            ++blocks;
        } else if (net::ParsePingMessage(*message, &nonce)) {
            peer.Send(net::MakePongMessage(nonce));
        }
        clock.Advance(kReadEvery);
        if (clock.NowNanos() >= next_pass) {
            next_pass += std::chrono::nanoseconds(kMaintenanceEvery).count();
            net::PeerManagerTestAccess::MaintenancePass(node.peers, clock.NowNanos());
        }
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(blocks, 16 * kRequests);
    EXPECT_EQ(node.sync.GetPeerStats().size(), 1u);
    EXPECT_EQ(err.find("[net] disconnecting peer"), std::string::npos) << err;
}

}  // namespace
}  // namespace brivane::node
