// A real brivod faced with peers that misuse it: one that floods GETHEADERS and never reads
// the answers, several that send garbage BLOCKs, one that sends one PING more than a second
// allows. The node must keep answering RPC promptly, keep its memory, drop the peer that does
// not read, and still deliver what it had accepted to send before it closes a connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/network_config.h"
#include "consensus/chain_params.h"
#include "daemon/brivod_process.h"
#include "daemon/e2e_util.h"
#include "net/message.h"
#include "net/peer_session.h"
#include "primitives/block_serialize.h"
#include "primitives/serialize.h"
#include "rpc/http_test_util.h"
#include "test_util/sanitized.h"
#include "test_util/time_bound.h"

namespace brivane::test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Resident memory of a process in KiB (VmRSS), 0 when it cannot be read.
uint64_t ResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            std::istringstream fields(line.substr(6));
            uint64_t kib = 0;
            fields >> kib;
            return kib;
        }
    }
    return 0;
}

// JSON-RPC over the node's cookie; a null value when the call failed or timed out.
Json ResultOverHttp(RpcNode& node, const std::string& method, const Json& params = Json::array()) {
    const Json request = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
    const std::string headers =
        "Content-Type: application/json\r\n" + rpc::test::BasicAuthorization(node.CookieCredentials());
    const rpc::test::ParsedReply reply = rpc::test::Exchange(node.rpc_port(), rpc::test::Post(request.dump(), headers));
    const Json parsed = Json::parse(reply.body, nullptr, false);
    return parsed.is_object() ? parsed.value("result", Json()) : Json();
}

// The number of connected peers; -1 when the node did not answer.
int PeerCount(RpcNode& node) {
    const Json peers = ResultOverHttp(node, "getpeerinfo");
    return peers.is_array() ? static_cast<int>(peers.size()) : -1;
}

void Mine(RpcNode& node, uint64_t blocks) {
    for (uint64_t done = 0; done < blocks;) {
        const uint64_t step = std::min<uint64_t>(100, blocks - done);
        const Json hashes = ResultOverHttp(node, "generatetoaddress", Json::array({step, RegtestAddress(7)}));
        ASSERT_TRUE(hashes.is_array() && hashes.size() == step) << hashes.dump();
        done += step;
    }
}

std::size_t Occurrences(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}

// A peer that completes the real handshake (encrypted, as the node's network record asks) and
// then does as the test says: its sends are written straight to the socket, it reads only when
// told to.
class RawPeer {
public:
    explicit RawPeer(const RpcNode& node) {
        config::NetworkConfig config = config::NetworkConfigFor(config::NetworkId::regtest);
        config.data_dir = dir_.path().string();
        config.static_seeds.clear();
        config.dns_seeds.clear();
        connected_ = session_.Connect("127.0.0.1", node.p2p_port()) &&
                     session_.PerformHandshake(config, net::kProtocolVersion);
    }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;
    ~RawPeer() { session_.Close(); }

    [[nodiscard]] bool connected() const { return connected_; }
    [[nodiscard]] std::string error() const { return session_.LastError(); }
    bool Send(const net::Message& message) { return session_.Send(message); }
    bool Receive(net::Message* message) { return session_.Receive(message); }
    void Close() { session_.Close(); }

private:
    TempDir dir_;  // the peer's own transport identity
    net::PeerSession session_;
    bool connected_ = false;
};

net::Message GetHeadersFromGenesis() {
    net::GetHeadersPayload request;
    request.locator = {consensus::GetChainParameters(config::NetworkId::regtest).genesis_hash};
    request.max_headers = 2000;
    return net::MakeGetHeadersMessage(request);
}

// A BLOCK of `size` bytes: a header, the largest transaction count the bytes after it could
// hold, then zeros, on which the first transaction fails at once.
net::Message GarbageBlock(std::size_t size) {
    std::vector<uint8_t> payload(primitives::kBlockHeaderSize, 0);
    constexpr std::size_t kCountBytes = 5;  // 0xFE and a uint32
    const std::size_t rest = size - payload.size() - kCountBytes;
    primitives::WriteCompactSize(payload, rest / 10);
    payload.resize(size, 0);
    return net::Message{static_cast<uint16_t>(net::MessageType::Block), std::move(payload)};
}

TEST(HostilePeerTest, PeerThatFloodsGetHeadersWithoutReadingNeitherFreezesNorFillsTheNode) {
    RpcNode node({"--disable-wallet", "--allow-generate"});
    // Each answer from genesis then carries 300 headers (24 kB).
    ASSERT_NO_FATAL_FAILURE(Mine(node, 300));
    const uint64_t idle_kib = ResidentKiB(node.process().pid());

    RawPeer peer(node);
    ASSERT_TRUE(peer.connected()) << peer.error();
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        const net::Message request = GetHeadersFromGenesis();
        // Some 300 a second, below the node's 500-message window.
        while (!stop.load() && peer.Send(request)) std::this_thread::sleep_for(3ms);
    });

    // RPC stays prompt while the flood runs, block announcements included, until the node has
    // dropped the peer; a minimum of 5 s so that the flood can show its effect.
    const auto started = std::chrono::steady_clock::now();
    const auto give_up = started + Scaled(60s);
    std::chrono::steady_clock::duration slowest_count{};
    std::chrono::steady_clock::duration slowest_generate{};
    // Runs one call and keeps the longest it took in `slowest`.
    const auto timed = [&](std::chrono::steady_clock::duration& slowest, const std::string& method,
                           const Json& params) {
        const auto before = std::chrono::steady_clock::now();
        const Json result = ResultOverHttp(node, method, params);
        slowest = std::max(slowest, std::chrono::steady_clock::now() - before);
        return result;
    };
    uint64_t peak_kib = idle_kib;
    bool dropped = false;
    for (int round = 0; std::chrono::steady_clock::now() < give_up; ++round) {
        EXPECT_TRUE(timed(slowest_count, "getblockcount", Json::array()).is_number());
        if (round % 10 == 0) {
            EXPECT_TRUE(timed(slowest_generate, "generatetoaddress", Json::array({1, RegtestAddress(7)})).is_array());
        }
        peak_kib = std::max(peak_kib, ResidentKiB(node.process().pid()));
        dropped = PeerCount(node) == 0;
        if (dropped && std::chrono::steady_clock::now() - started >= 5s) break;
        std::this_thread::sleep_for(100ms);
    }
    stop.store(true);
    peer.Close();
    flood.join();

    EXPECT_TRUE(dropped) << "the peer that does not read is still connected";
    // Cut for not reading its answers, not for some other rule.
    EXPECT_NE(node.process().err().find("[net] disconnecting peer 127.0.0.1: it does not read ("), std::string::npos)
        << node.process().err();
    EXPECT_TRUE(WithinStated(slowest_count, 1000ms));
    // Mining one block takes milliseconds; a frozen announcement took minutes.
    EXPECT_TRUE(WithinStated(slowest_generate, 5000ms));
    if (!kSanitized) {
        EXPECT_LT(peak_kib, idle_kib + 24 * 1024) << "idle " << idle_kib << " KiB";
    }
    EXPECT_EQ(node.Stop(), 0);
}

TEST(HostilePeerTest, GarbageBlocksFromSeveralPeersLeaveMemoryNearTheIdleFigure) {
    RpcNode node({"--disable-wallet"});
    const uint64_t idle_kib = ResidentKiB(node.process().pid());

    // Eight peers (the most one address may hold inbound) each send 50 garbage BLOCKs of about
    // a megabyte, each costing the node a parse and a log line. The node runs two handshakes
    // of one address at a time: the peers connect one after another, then send together. A
    // sanitizer build, whose memory figures mean nothing, sends a fifth of that.
    constexpr int kPeers = 8;
    constexpr int kBlocksPerPeer = kSanitized ? 10 : 50;
    const std::string parse_failure = "[sync] failed to parse block payload from peer ";
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (int p = 0; p < kPeers; ++p) {
        peers.push_back(std::make_unique<RawPeer>(node));
        ASSERT_TRUE(peers.back()->connected()) << peers.back()->error();
    }
    const net::Message block = GarbageBlock(1'000'000);
    std::atomic<int> sent{0};
    std::vector<std::thread> senders;
    for (auto& peer : peers) {
        senders.emplace_back([&, raw = peer.get()] {
            for (int i = 0; i < kBlocksPerPeer && raw->Send(block); ++i) ++sent;
        });
    }
    for (std::thread& sender : senders) sender.join();
    EXPECT_EQ(sent.load(), kPeers * kBlocksPerPeer);
    // The peers stay until their blocks are handled: a close could cut the last ones off.
    const auto handled = [&] { return Occurrences(node.process().err(), parse_failure); };
    EXPECT_TRUE(WaitForProgress([&] { return handled() >= kPeers * kBlocksPerPeer; }, handled, 20s));
    EXPECT_EQ(handled(), static_cast<std::size_t>(kPeers * kBlocksPerPeer));
    peers.clear();
    ASSERT_TRUE(WaitForProgress([&] { return PeerCount(node) == 0; }, [&] { return PeerCount(node); }, 20s));

    const uint64_t after_kib = ResidentKiB(node.process().pid());
    if (!kSanitized) {
        EXPECT_LT(after_kib, idle_kib + 40 * 1024) << "idle " << idle_kib << " KiB";
    }
    EXPECT_EQ(node.Stop(), 0);
}

TEST(HostilePeerTest, PongsAcceptedBeforeTheRateLimitBreakReachThePeer) {
    RpcNode node({"--disable-wallet"});
    RawPeer peer(node);
    ASSERT_TRUE(peer.connected()) << peer.error();

    // 500 messages a second are allowed; the 501st ends the connection. Every PING before it
    // was answered, so every PONG must arrive before the close.
    constexpr uint64_t kAllowed = 500;
    for (uint64_t nonce = 1; nonce <= kAllowed + 1; ++nonce) ASSERT_TRUE(peer.Send(net::MakePingMessage(nonce)));

    // A node that never closes would leave the reads below waiting: close our end at the latest
    // after 30 s.
    std::atomic<bool> done{false};
    std::thread guard([&] {
        const auto limit = std::chrono::steady_clock::now() + Scaled(30s);
        while (!done.load() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(10ms);
        peer.Close();
    });
    std::vector<uint64_t> pongs;
    net::Message message;
    while (peer.Receive(&message)) {
        uint64_t nonce = 0;
        if (net::ParsePongMessage(message, &nonce)) pongs.push_back(nonce);
    }
    done.store(true);
    guard.join();
    ASSERT_EQ(pongs.size(), kAllowed);
    for (uint64_t i = 0; i < kAllowed; ++i) EXPECT_EQ(pongs[i], i + 1);
    EXPECT_NE(node.process().err().find(" exceeded message rate limit\n"), std::string::npos);
    EXPECT_EQ(node.Stop(), 0);
}

}  // namespace
}  // namespace brivane::test
