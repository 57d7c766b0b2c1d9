// Block synchronisation between real brivod processes on loopback: a long chain reaching two
// followers, blocks mined while peers are connected, a stalled peer, and a fork resolved by a
// restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/network_config.h"
#include "crypto/address.h"
#include "daemon/brivod_process.h"
#include "daemon/e2e_util.h"
#include "rpc/http_test_util.h"

namespace brivane::test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// A regtest node on free loopback ports whose data directory and P2P port outlive its process,
// so that it can be restarted on the same chain and peers can dial it again.
class SyncNode {
public:
    explicit SyncNode(std::vector<std::string> extra) : extra_(std::move(extra)) { Start(); }
    ~SyncNode() {
        if (process_ && !process_->WaitForExit(0ms)) {
            process_->Signal(SIGCONT);
            Stop(SIGTERM);
        }
    }
    SyncNode(const SyncNode&) = delete;
    SyncNode& operator=(const SyncNode&) = delete;

    void Start(const std::vector<std::string>& more = {}) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            rpc_port_ = FreeLoopbackPort();
            if (p2p_port_ == 0 || attempt > 0) p2p_port_ = FreeLoopbackPort();
            // No wallet: synchronisation does not need one, and creating it costs a slow key
            // derivation at every start.
            std::vector<std::string> arguments = {"--network",   "regtest",
                                                  "--data-dir",  data_dir().string(),
                                                  "--rpc-port",  std::to_string(rpc_port_),
                                                  "--p2p-port",  std::to_string(p2p_port_),
                                                  "--disable-wallet"};
            arguments.insert(arguments.end(), extra_.begin(), extra_.end());
            arguments.insert(arguments.end(), more.begin(), more.end());
            process_ = std::make_unique<BrivodProcess>(arguments, std::vector<std::string>{}, dir_.path());
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            while (std::chrono::steady_clock::now() < deadline && !process_->WaitForExit(0ms)) {
                if (HttpAnswersOn(rpc_port_)) return;
                std::this_thread::sleep_for(20ms);
            }
            if (process_->WaitForExit(0ms) && process_->err().find("failed to bind") != std::string::npos) continue;
            break;
        }
        throw std::runtime_error("brivod did not answer on its RPC port: " + process_->err());
    }

    // Sends `signal_number`; the exit status, or -1 when the process did not end within 15 s.
    int Stop(int signal_number = SIGINT) {
        process_->Signal(signal_number);
        if (!process_->WaitForExit(15s)) {
            process_->Signal(SIGKILL);
            process_->WaitForExit(5s);
            return -1;
        }
        return process_->exited_normally() ? process_->exit_code() : -1;
    }

    Json Call(const std::string& method, const Json& params = Json::array()) const {
        const Json request = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
        const std::string headers = "Content-Type: application/json\r\n" + rpc::test::BasicAuthorization(Cookie());
        const rpc::test::ParsedReply reply = rpc::test::Exchange(rpc_port_, rpc::test::Post(request.dump(), headers));
        return Json::parse(reply.body, nullptr, false);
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
    // Mines `blocks` blocks, at most 100 per call so that each call answers well within the
    // client's time limit.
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

    std::string ConnectArgument() const { return "127.0.0.1:" + std::to_string(p2p_port_); }
    BrivodProcess& process() { return *process_; }
    std::filesystem::path data_dir() const { return dir_.path() / "node"; }

private:
    std::string Cookie() const {
        std::string line = ReadFileText(data_dir() / "rpc.cookie");
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        return line;
    }

    TempDir dir_;
    std::vector<std::string> extra_;
    uint16_t rpc_port_ = 0;
    uint16_t p2p_port_ = 0;
    std::unique_ptr<BrivodProcess> process_;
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
    ASSERT_TRUE(WaitUntil([&] { return SameTip(a, b, 2100) && SameTip(a, c, 2100); }, 240s))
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
    EXPECT_TRUE(WaitUntil([&] { return SameTip(a, b, 2200) && SameTip(a, c, 2200); }, 60s))
        << "b=" << b.Count() << " c=" << c.Count();
    const auto followed = std::chrono::steady_clock::now() - mining;
    std::cerr << "100 announced blocks mined and followed in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(followed).count() << " ms\n";
    for (SyncNode* node : {&a, &b, &c}) ExpectNoPenalties(*node);
    for (SyncNode* node : {&a, &b, &c}) EXPECT_EQ(node->Stop(SIGINT), 0) << node->process().err();
}

TEST(SyncEndToEnd, AStalledPeerIsCountedAndTheTipIsReachedThroughAnother) {
    SyncNode a({"--allow-generate"});
    a.Mine(1900);
    SyncNode c({"--connect-peer", a.ConnectArgument()});
    ASSERT_TRUE(WaitUntil([&] { return SameTip(a, c, 1900); }, 120s)) << "c=" << c.Count();
    SyncNode b({"--connect-peer", a.ConnectArgument(), "--connect-peer", c.ConnectArgument()});
    // Blocks are requested parent first, so one peer at a time carries B's requests: the one
    // that delivered the block before. The peer stopped is the one with a request in flight
    // once the first blocks are in; B dials A first, so A has the lower peer id. Polled
    // closely: B downloads the whole chain in seconds, and a stop after it has finished would
    // test nothing.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    Json figures;
    Json peers;
    std::optional<uint64_t> serving;
    do {
        figures = b.SyncFigures();
        if (figures.value("blocks_connected", 0) >= 1) {
            peers = b.Result("getpeerinfo");
            for (const Json& peer : peers) {
                if (peers.size() == 2 && peer.value("in_flight_count", 0) > 0) serving = peer.value("id", uint64_t{0});
            }
            if (serving) break;
        }
        std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < deadline);
    ASSERT_TRUE(serving.has_value()) << figures.dump() << " " << peers.dump();
    const uint64_t first_id = std::min(peers[0].value("id", uint64_t{0}), peers[1].value("id", uint64_t{0}));
    SyncNode& stalled = *serving == first_id ? a : c;
    SyncNode& other = &stalled == &a ? c : a;
    stalled.process().Signal(SIGSTOP);
    ASSERT_LT(b.SyncFigures().value("blocks_connected", 0), 1900) << "B finished before its peer was stopped";
    EXPECT_TRUE(WaitUntil([&] { return b.SyncFigures().value("stalls_detected", 0) >= 1; }, 40s))
        << b.SyncFigures().dump();
    EXPECT_TRUE(WaitUntil([&] { return b.Count() == 1900 && b.Result("getbestblockhash") == other.Result("getbestblockhash"); },
                          120s))
        << "b=" << b.Count();
    stalled.process().Signal(SIGCONT);
    for (SyncNode* node : {&a, &b, &c}) EXPECT_EQ(node->Stop(SIGINT), 0) << node->process().err();
}

TEST(SyncEndToEnd, ARestartedNodeTakesTheLongerBranchOfItsPeer) {
    SyncNode a({"--allow-generate"});
    SyncNode b({"--allow-generate"});
    // Different payees, so the two branches differ from their first block on.
    a.Mine(30, 1);
    b.Mine(20, 2);
    const Json a_tip = a.Result("getbestblockhash");
    const Json b_old_tip = b.Result("getbestblockhash");
    ASSERT_EQ(b.Stop(SIGINT), 0) << b.process().err();
    b.Start({"--connect-peer", a.ConnectArgument()});

    ASSERT_TRUE(WaitUntil([&] { return b.Result("getbestblockhash") == a_tip; }, 60s)) << b.process().err();
    EXPECT_EQ(b.Count(), 30U);
    EXPECT_EQ(b.SyncFigures().value("reorg_events", 0), 1);
    bool old_branch_listed = false;
    for (const Json& tip : b.Result("getchaintips")) {
        if (tip.value("hash", "") == b_old_tip) old_branch_listed = !tip.value("in_active_chain", true);
    }
    EXPECT_TRUE(old_branch_listed) << b.Result("getchaintips").dump();
    ExpectNoPenalties(b);
    for (SyncNode* node : {&a, &b}) EXPECT_EQ(node->Stop(SIGINT), 0) << node->process().err();
}

}  // namespace
}  // namespace brivane::test
