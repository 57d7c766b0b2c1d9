// Block synchronisation between real brivod processes on loopback: a long chain reaching two
// followers, blocks mined while peers are connected, a stopped peer whose requests another peer
// takes over, and a fork resolved by a restart. Every wait for a download fails only when the
// download stops moving, so a busy machine makes these tests slower, not failing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/brivod_process.h"
#include "daemon/e2e_util.h"

namespace brivane::test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// A block request that a peer leaves unanswered is taken back after 30 to 35 s (the stall
// timeout and the pass that finds it), and nothing moves meanwhile; a follower that connects no
// block for this long is stuck, however busy the machine.
constexpr auto kSyncStall = 90s;

// A regtest node without a wallet (synchronisation does not need one, and creating it costs a
// slow key derivation at every start) whose data directory outlives its process, so that it
// can be restarted on the same chain.
class SyncNode {
public:
    explicit SyncNode(const std::vector<std::string>& extra) : node_(WithoutWallet(extra)) {}

    // Starts the node again on its chain, with the first run's arguments and then `more`.
    void Restart(const std::vector<std::string>& more) { node_.Restart(more); }
    // SIGTERM; the exit status, or -1 when the process did not end in an orderly way.
    int Stop() { return node_.Stop(); }

    Json Call(const std::string& method, const Json& params = Json::array()) const {
        return CallRpc(node_.rpc_port(), node_.CookieCredentials(), method, params);
    }
    Json Result(const std::string& method, const Json& params = Json::array()) const {
        const Json reply = Call(method, params);
        EXPECT_TRUE(reply.is_object() && reply.contains("result")) << method << " -> " << reply.dump();
        return reply.is_object() ? reply.value("result", Json()) : Json();
    }
    uint64_t Count() const {
        const Json count = Result("getblockcount");
        return count.is_number_unsigned() ? count.get<uint64_t>() : 0;
    }
    Json SyncFigures() const { return Result("getblockchaininfo").value("block_sync", Json::object()); }
    // Anything that moves while the node works towards a tip: its height and its sync counters
    // (headers, blocks, orphans, reorganisations).
    Json Progress() const { return Json::array({Count(), SyncFigures()}); }
    // Mines `blocks` blocks, at most 100 per call.
    void Mine(uint64_t blocks, uint8_t payee = 7) const {
        for (uint64_t done = 0; done < blocks;) {
            const uint64_t step = std::min<uint64_t>(100, blocks - done);
            const Json hashes = Result("generatetoaddress", Json::array({step, RegtestAddress(payee)}));
            ASSERT_TRUE(hashes.is_array()) << hashes.dump();
            ASSERT_EQ(hashes.size(), step);
            done += step;
        }
    }
    // A connected peer is asked for headers at once, so a first GETHEADERS marks the first peer.
    bool AskedForHeaders() const { return SyncFigures().value("getheaders_sent", 0) > 0; }

    std::string ConnectArgument() const { return "127.0.0.1:" + std::to_string(node_.p2p_port()); }
    BrivodProcess& process() { return node_.process(); }

private:
    static std::vector<std::string> WithoutWallet(std::vector<std::string> extra) {
        extra.insert(extra.begin(), "--disable-wallet");
        return extra;
    }

    RpcNode node_;
};

bool SameTip(const SyncNode& a, const SyncNode& b, uint64_t count) {
    return a.Count() == count && b.Count() == count && a.Result("getbestblockhash") == b.Result("getbestblockhash");
}

// Lines no honest exchange between nodes of this kind may produce.
void ExpectNoPenalties(SyncNode& node) {
    const std::string err = node.process().err();
    EXPECT_EQ(err.find(" sent unsolicited HEADERS"), std::string::npos) << err;
    EXPECT_EQ(err.find("banning address"), std::string::npos) << err;
    EXPECT_EQ(err.find("rate limit"), std::string::npos) << err;
}

TEST(SyncEndToEnd, FollowersReachALongChainAndKeepUpWithNewBlocks) {
    SyncNode a({"--allow-generate"});
    a.Mine(2100);
    const auto started = std::chrono::steady_clock::now();
    SyncNode b({"--connect-peer", a.ConnectArgument()});
    SyncNode c({"--connect-peer", a.ConnectArgument()});
    const auto heights = [&] { return std::pair{b.Count(), c.Count()}; };
    ASSERT_TRUE(WaitForProgress([&] { return SameTip(a, b, 2100) && SameTip(a, c, 2100); }, heights, kSyncStall))
        << "b=" << b.Count() << " c=" << c.Count() << "\n" << b.process().err();
    const auto elapsed = std::chrono::steady_clock::now() - started;
    std::cerr << "2100 blocks synced in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms\n";
    const Json info = b.Result("getblockchaininfo");
    EXPECT_EQ(info["headers"], 2100);
    EXPECT_EQ(info["block_sync"]["blocks_connected"], 2100);
    EXPECT_EQ(info["initial_block_download"], false);

    // 100 blocks in one call while everyone is connected reach the followers through
    // announcements, so the followers still have A as a peer (they never dial it again).
    ASSERT_TRUE(b.AskedForHeaders() && c.AskedForHeaders());
    const auto mining = std::chrono::steady_clock::now();
    const Json hundred = a.Result("generatetoaddress", Json::array({100, RegtestAddress(7)}));
    ASSERT_TRUE(hundred.is_array() && hundred.size() == 100) << hundred.dump();
    EXPECT_TRUE(WaitForProgress([&] { return SameTip(a, b, 2200) && SameTip(a, c, 2200); }, heights, kSyncStall))
        << "b=" << b.Count() << " c=" << c.Count();
    const auto followed = std::chrono::steady_clock::now() - mining;
    std::cerr << "100 announced blocks mined and followed in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(followed).count() << " ms\n";
    for (SyncNode* node : {&a, &b, &c}) ExpectNoPenalties(*node);
    for (SyncNode* node : {&a, &b, &c}) EXPECT_EQ(node->Stop(), 0) << node->process().err();
}

// Blocks per second over a stretch of a download.
double BlocksPerSecond(uint64_t blocks, std::chrono::steady_clock::duration took) {
    return static_cast<double>(blocks) / std::max(std::chrono::duration<double>(took).count(), 1e-3);
}

TEST(SyncEndToEnd, AStoppedPeersRequestsAreTakenOverAndTheTipIsReachedThroughAnother) {
    // Long enough that B, downloading from two peers at once, is still far from the tip when a
    // peer stops, however fast the machine.
    constexpr uint64_t kBlocks = 700;
    // B's pace is measured over its first blocks, before a peer stops.
    constexpr uint64_t kBlocksBeforeStop = 120;
    SyncNode a({"--allow-generate"});
    a.Mine(kBlocks);
    SyncNode c({"--connect-peer", a.ConnectArgument()});
    ASSERT_TRUE(WaitForProgress([&] { return SameTip(a, c, kBlocks); }, [&] { return c.Count(); }, kSyncStall))
        << "c=" << c.Count();
    SyncNode b({"--connect-peer", a.ConnectArgument(), "--connect-peer", c.ConnectArgument()});
    // Blocks are requested parent first, so B waits on every request a stopped peer holds. The
    // peer stopped is one with a request in flight once B has connected its first few hundred
    // blocks. Polled closely: on an idle machine B downloads the whole chain in seconds, and a
    // stop after it has finished would test nothing.
    using Clock = std::chrono::steady_clock;
    Json figures;
    Json peers;
    std::optional<uint64_t> serving;
    std::optional<std::pair<Clock::time_point, uint64_t>> first_blocks;  // when B had its first block, and how many
    Json last_progress;
    auto last_change = Clock::now();
    while (!serving) {
        figures = b.SyncFigures();
        const uint64_t connected = figures.value("blocks_connected", uint64_t{0});
        if (connected >= 1 && !first_blocks) first_blocks.emplace(Clock::now(), connected);
        if (connected >= kBlocksBeforeStop) {
            peers = b.Result("getpeerinfo");
            for (const Json& peer : peers) {
                if (peers.size() == 2 && peer.value("in_flight_count", 0) > 0) serving = peer.value("id", uint64_t{0});
            }
        }
        if (figures != last_progress) {
            last_progress = figures;
            last_change = Clock::now();
        }
        ASSERT_LT(Clock::now() - last_change, kSyncStall) << figures.dump() << " " << peers.dump();
        if (!serving) std::this_thread::sleep_for(5ms);
    }
    const uint64_t first_id = std::min(peers[0].value("id", uint64_t{0}), peers[1].value("id", uint64_t{0}));
    // B dials A first, so A has the lower peer id.
    SyncNode& stalled = *serving == first_id ? a : c;
    SyncNode& other = &stalled == &a ? c : a;
    stalled.process().Signal(SIGSTOP);
    const auto stopped_at = Clock::now();
    const uint64_t connected_at_stop = b.SyncFigures().value("blocks_connected", uint64_t{0});
    ASSERT_LT(connected_at_stop, kBlocks) << "B finished before its peer was stopped";

    // B does not wait for the stall limit: a request the stopped peer holds is asked of the other
    // peer once it is a few seconds overdue, and the stopped peer, overtaken, is asked after it.
    const auto detected_at = Clock::now();
    const uint64_t count_at_detection = b.Count();
    const uint64_t stalls_at_detection = b.SyncFigures().value("stalls_detected", uint64_t{0});
    // The longest stretch without a new block after the stop.
    Clock::duration longest_pause{};
    auto last_move = detected_at;
    uint64_t last_count = count_at_detection;
    const auto height = [&] {
        const uint64_t count = b.Count();
        if (count != last_count) {
            longest_pause = std::max(longest_pause, Clock::now() - last_move);
            last_move = Clock::now();
            last_count = count;
        }
        return count;
    };
    EXPECT_TRUE(WaitForProgress(
        [&] { return height() == kBlocks && b.Result("getbestblockhash") == other.Result("getbestblockhash"); },
        height, kSyncStall))
        << "b=" << b.Count();
    const auto finished_at = Clock::now();

    // Slower after the stop than before it only as far as the machine is busier and the stopped
    // peer's last requests are overdue: the other peer serves the rest.
    const double before = BlocksPerSecond(connected_at_stop - first_blocks->second, stopped_at - first_blocks->first);
    const double after = BlocksPerSecond(kBlocks - count_at_detection, finished_at - detected_at);
    std::cerr << "B connected " << connected_at_stop - first_blocks->second << " blocks before the stop at "
              << before << " blocks/s and " << kBlocks - count_at_detection << " after the stop at "
              << after << " blocks/s (ratio " << after / before << "); stalls " << stalls_at_detection
              << " at the stop, " << b.SyncFigures().value("stalls_detected", uint64_t{0})
              << " at the end; longest pause after the stop "
              << std::chrono::duration_cast<std::chrono::milliseconds>(longest_pause).count() << " ms\n";
    // No block waits on the stopped peer for the stall limit: each of its requests is taken
    // over, and it is soon no longer the one asked.
    EXPECT_LT(longest_pause, std::chrono::seconds(30)) << "a block waited on the stopped peer for the stall limit";
    stalled.process().Signal(SIGCONT);
    for (SyncNode* node : {&a, &b, &c}) EXPECT_EQ(node->Stop(), 0) << node->process().err();
}

TEST(SyncEndToEnd, ARestartedNodeTakesTheLongerBranchOfItsPeer) {
    SyncNode a({"--allow-generate"});
    SyncNode b({"--allow-generate"});
    // Different payees, so the two branches differ from their first block on.
    a.Mine(30, 1);
    b.Mine(20, 2);
    const Json a_tip = a.Result("getbestblockhash");
    const Json b_old_tip = b.Result("getbestblockhash");
    ASSERT_EQ(b.Stop(), 0) << b.process().err();
    b.Restart({"--connect-peer", a.ConnectArgument()});

    // A's first 20 blocks only join B's index beside its own chain; the 21st takes over.
    ASSERT_TRUE(WaitForProgress([&] { return b.Result("getbestblockhash") == a_tip; }, [&] { return b.Progress(); },
                                60s))
        << b.process().err();
    EXPECT_EQ(b.Count(), 30U);
    EXPECT_EQ(b.SyncFigures().value("reorg_events", 0), 1);
    bool old_branch_listed = false;
    for (const Json& tip : b.Result("getchaintips")) {
        if (tip.value("hash", "") == b_old_tip) old_branch_listed = !tip.value("in_active_chain", true);
    }
    EXPECT_TRUE(old_branch_listed) << b.Result("getchaintips").dump();
    ExpectNoPenalties(b);
    for (SyncNode* node : {&a, &b}) EXPECT_EQ(node->Stop(), 0) << node->process().err();
}

}  // namespace
}  // namespace brivane::test
