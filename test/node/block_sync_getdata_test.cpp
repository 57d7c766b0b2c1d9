// GETDATA from a peer that never reads its answers: the node cuts it off and says why.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node/block_sync_test_util.h"

namespace brivane::node {
namespace {

using sync_test::FakePeer;
using sync_test::SyncNode;

TEST(BlockSyncGetData, ARequesterThatNeverReadsIsCutOffWithALoggedReason) {
    SyncNode node;
    const primitives::Hash256 genesis = node.Tip().GetHash();
    FakePeer peer(node);
    (void)node.OnlyPeerId();
    const std::vector<net::InvItem> items(16, net::InvItem{static_cast<uint32_t>(net::InvType::Block), genesis});
    testing::internal::CaptureStderr();
    // Forty requests of sixteen blocks: more answers than the node sends to one peer in a
    // second, all of which the socket buffers would take.
    for (int i = 0; i < 40; ++i) peer.Send(net::MakeGetDataMessage(items));
    const bool gone = net::test::WaitFor([&] { return node.sync.GetPeerStats().empty(); });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(gone);
    // The answers go faster than the frame layer lets one connection send.
    const std::string line = "[net] disconnecting peer 127.0.0.1: a write failed (send rate limit exceeded)\n";
    EXPECT_NE(err.find(line), std::string::npos) << err;
}

}  // namespace
}  // namespace brivane::node
