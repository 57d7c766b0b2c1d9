// A follower whose only header supplier stops in the middle of the download reaches the tip
// through a peer added afterwards, as real brivod processes on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/brivod_process.h"
#include "daemon/e2e_util.h"
#include "daemon/node_rpc.h"
#include "rpc/http_test_util.h"

namespace brivane::test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Long enough that the follower is still downloading when the supplier is gone, within one
// batch of headers so that the supplier alone holds them all.
constexpr uint64_t kBlocks = 300;
// A follower that is downloading moves on well within this.
constexpr auto kStallLimit = 20s;

uint64_t Count(RpcNode& node) {
    const Json count = NodeResult(node, "getblockcount");
    return count.is_number_unsigned() ? count.get<uint64_t>() : 0;
}

long long MillisSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

uint64_t Headers(RpcNode& node) { return NodeResult(node, "getblockchaininfo").value("headers", uint64_t{0}); }

std::string Endpoint(const RpcNode& node) { return "127.0.0.1:" + std::to_string(node.p2p_port()); }

TEST(SyncResumeEndToEnd, AFollowerWhoseHeaderSupplierStopsReachesTheTipThroughAnAddedPeer) {
    const auto started = std::chrono::steady_clock::now();
    RpcNode a({"--disable-wallet", "--allow-generate"});
    for (uint64_t mined = 0; mined < kBlocks; mined += 100) {
        const Json hashes = NodeResult(a, "generatetoaddress", Json::array({100, RegtestAddress(7)}));
        ASSERT_TRUE(hashes.is_array() && hashes.size() == 100) << hashes.dump();
    }
    const long long mined_ms = MillisSince(started);
    RpcNode b({"--disable-wallet", "--connect-peer", Endpoint(a)});
    ASSERT_TRUE(WaitForProgress([&] { return Count(b) == kBlocks; }, [&] { return Count(b); }, kStallLimit))
        << "b=" << Count(b);
    const long long b_synced_ms = MillisSince(started);

    // The follower takes every header from A. A is frozen at once, before the follower is far
    // into the blocks, so that the follower is sure to be in the middle of its download.
    RpcNode f({"--disable-wallet", "--connect-peer", Endpoint(a)});
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (Headers(f) < kBlocks && std::chrono::steady_clock::now() < deadline) {
    }
    a.process().Signal(SIGSTOP);
    ASSERT_EQ(Headers(f), kBlocks);

    // B, which has the chain, is added; then A stops for good.
    EXPECT_EQ(NodeResult(f, "addnode", {{"address", Endpoint(b)}}), Json(true));
    a.process().Signal(SIGTERM);
    a.process().Signal(SIGCONT);
    ASSERT_TRUE(a.process().WaitForExit(30s));
    const uint64_t at_stop = Count(f);
    const auto resumed = std::chrono::steady_clock::now();
    ASSERT_LT(at_stop, kBlocks) << "the follower finished before A stopped";

    EXPECT_TRUE(WaitForProgress([&] { return Count(f) == kBlocks; }, [&] { return Count(f); }, kStallLimit))
        << "f stayed at " << Count(f) << " of " << kBlocks << " (" << at_stop << " when A stopped): "
        << NodeResult(f, "getblockchaininfo").dump();
    EXPECT_EQ(NodeResult(f, "getbestblockhash"), NodeResult(b, "getbestblockhash"));
    std::cerr << kBlocks << " blocks mined by " << mined_ms << " ms, synced by B by " << b_synced_ms << " ms; "
              << kBlocks - at_stop << " fetched through B in " << MillisSince(resumed) << " ms\n";
    EXPECT_EQ(f.Stop(), 0) << f.process().err();
    EXPECT_EQ(b.Stop(), 0) << b.process().err();
}

}  // namespace
}  // namespace brivane::test
