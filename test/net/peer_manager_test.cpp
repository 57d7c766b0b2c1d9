// Peer manager tests: group keys and the score book as tables, then whole managers over real
// loopback connections: two managers that find each other, disconnects and their handlers,
// bans (also from a peer's own receive thread), admission limits and stopping with peers.
#include "net/peer_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "consensus/chain_params.h"
#include "net/encrypted_peers.h"
#include "net/framed_connection.h"
#include "net/message.h"
#include "net/peer_manager_scores.h"
#include "net/peer_test_util.h"
#include "test_util/clock_units.h"
#include "test_util/manual_clock.h"

namespace brivane::net {
namespace {

using test::LoopbackConfig;
using test::ReceiveThreads;
using test::WaitFor;

using brivane::test::kSecond;

// A manager listening on a kernel-chosen loopback port.
struct ListeningManager {
    std::unique_ptr<PeerManager> manager;
    uint16_t port = 0;

    explicit ListeningManager(config::NetworkConfig config)
        : manager(std::make_unique<PeerManager>(std::move(config))) {
        EXPECT_TRUE(manager->Start());
        port = PeerManagerTestAccess::ListenPort(*manager);
    }
    // On a clock the test moves, with no maintenance pass of its own.
    ListeningManager(config::NetworkConfig config, const Clock& clock)
        : manager(std::make_unique<PeerManager>(std::move(config), test::PassesByTheTest(), clock)) {
        EXPECT_TRUE(manager->Start());
        port = PeerManagerTestAccess::ListenPort(*manager);
    }
};

std::size_t CountInbound(const std::vector<PeerManager::PeerInfo>& peers) {
    std::size_t n = 0;
    for (const auto& peer : peers) n += peer.inbound ? 1 : 0;
    return n;
}

TEST(PeerManagerGroupKey, Table) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"1.2.3.4:8333", "1.2.3.0/24"}, {"01.2.3.4", "1.2.3.0/24"}, {"1.2.3", "1.2.3"},
        {"1.2.3.4.5", "1.2.3.4.5"},     {"300.1.1.1", "300.1.1.1"}, {"::1", "::1"},
        {"[::1]:8", "::1"},             {"-1.2.3.4", "-1.2.3.4"},   {"1.2.3.4x", "1.2.3.0/24"},
        {"+1. 2.3.4", "1.2.3.0/24"},    {"1..3.4", "1..3.4"},       {"seed.example", "seed.example"},
        {"", ""},                       {"255.255.255.255", "255.255.255.0/24"},
        {"99999999999.1.1.1", "99999999999.1.1.1"},
    };
    for (const auto& [address, key] : cases) EXPECT_EQ(PeerManager::GetGroupKey(address), key) << address;
}

TEST(PeerManagerScores, BanThresholdExpiryAndDecay) {
    MisbehaviorScores scores;
    EXPECT_EQ(scores.Add("a", 60), 60);
    EXPECT_EQ(scores.Add("a", 39), 99);
    EXPECT_LT(scores.Add("a", 0), MisbehaviorScores::kBanThreshold);
    EXPECT_EQ(scores.Add("b", 60), 60);
    EXPECT_EQ(scores.Add("b", 40), 100);

    const int64_t now = 1000 * kSecond;
    scores.Ban("b", now);
    EXPECT_TRUE(scores.IsBanned("b", now));
    EXPECT_TRUE(scores.IsBanned("b", now + 3600 * kSecond - 1));
    scores.Decay();
    EXPECT_EQ(scores.Score("b"), 100);  // a banned host keeps its score
    EXPECT_EQ(scores.Score("a"), 98);
    EXPECT_FALSE(scores.IsBanned("b", now + 3600 * kSecond));
    EXPECT_EQ(scores.Score("b"), std::nullopt);  // the expired ban took the score with it
    EXPECT_EQ(scores.BanExpiry("b"), std::nullopt);
    EXPECT_FALSE(scores.IsBanned("never", now));

    MisbehaviorScores small;
    small.Add("h", 5);
    for (int i = 0; i < 7; ++i) small.Decay();
    EXPECT_EQ(small.Score("h"), 0);
    small.Add("n", -3);
    small.Decay();
    EXPECT_EQ(small.Score("n"), -3);  // only positive scores decay

    MisbehaviorScores saturating;
    saturating.Add("x", std::numeric_limits<int32_t>::max());
    EXPECT_EQ(saturating.Add("x", 1), std::numeric_limits<int32_t>::max());
    saturating.Add("y", std::numeric_limits<int32_t>::min());
    EXPECT_EQ(saturating.Add("y", -1), std::numeric_limits<int32_t>::min());
}

TEST(PeerManagerScores, UpnpMapsNothing) {
    std::string external = "stale";
    EXPECT_FALSE(MapUpnpPort(9375, &external));
    EXPECT_TRUE(external.empty());
    EXPECT_FALSE(MapUpnpPort(9375, nullptr));
}

// Both kinds of link: the encrypted one (every built-in network record) and plaintext.
class PeerManagerPair : public testing::TestWithParam<bool> {};

TEST_P(PeerManagerPair, TwoManagersConnectAndListEachOther) {
    const bool plaintext = GetParam();
    ListeningManager a(LoopbackConfig(plaintext));
    PeerManager b(LoopbackConfig(plaintext));
    ReceiveThreads a_peers(*a.manager);
    std::atomic<uint64_t> pings_at_b{0};
    ReceiveThreads b_peers(b, [&](uint64_t, const Message& message) {
        uint64_t nonce = 0;
        if (ParsePingMessage(message, &nonce) && nonce == 42) ++pings_at_b;
    });

    std::string error = "stale";
    ASSERT_TRUE(b.Connect("127.0.0.1", a.port, &error, true)) << error;
    EXPECT_TRUE(error.empty());

    const auto b_list = b.GetPeers();
    ASSERT_EQ(b_list.size(), 1u);
    EXPECT_FALSE(b_list[0].inbound);
    EXPECT_EQ(b_list[0].address, "127.0.0.1");
    EXPECT_EQ(b_list[0].id, 1u);
    EXPECT_EQ(b_peers.connected_events(), 1u);

    ASSERT_TRUE(WaitFor([&] { return a.manager->GetPeers().size() == 1; }));
    const auto a_list = a.manager->GetPeers();
    EXPECT_TRUE(a_list[0].inbound);
    EXPECT_EQ(a_list[0].address, "127.0.0.1");
    ASSERT_TRUE(WaitFor([&] { return a_peers.connected_events() == 1; }));

    const auto status = a.manager->GetNetworkStatus();
    EXPECT_EQ(status.peer_count, 1u);
    EXPECT_EQ(status.inbound, 1u);
    EXPECT_EQ(status.outbound, 0u);
    EXPECT_TRUE(status.listening);
    EXPECT_TRUE(status.inbound_seen);
    EXPECT_EQ(status.transport_mode, plaintext ? 1u : 0u);
    const auto b_status = b.GetNetworkStatus();
    EXPECT_EQ(b_status.outbound, 1u);
    EXPECT_FALSE(b_status.listening);
    EXPECT_FALSE(b_status.inbound_seen);

    a.manager->BroadcastPing(42);
    EXPECT_TRUE(WaitFor([&] { return pings_at_b.load() == 1; }));
    EXPECT_TRUE(a.manager->SendTo(a_list[0].id, MakePingMessage(42)));
    EXPECT_TRUE(WaitFor([&] { return pings_at_b.load() == 2; }));
    EXPECT_FALSE(a.manager->SendTo(999, MakePingMessage(42)));

    // Closing b's side ends a's receive loop; a's owner would then disconnect the peer.
    EXPECT_TRUE(b.Disconnect(b_list[0].id));
    EXPECT_TRUE(b.GetPeers().empty());
}

INSTANTIATE_TEST_SUITE_P(Transports, PeerManagerPair, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& param) {
                             return param.param ? std::string("Plaintext") : std::string("Encrypted");
                         });

TEST(PeerManagerDisconnect, HandlerSeesAClosedSessionOutsideTheTable) {
    ListeningManager a(LoopbackConfig(true));
    PeerManager b(LoopbackConfig(true));
    ReceiveThreads b_peers(b);
    std::atomic<std::size_t> table_size_in_handler{99};
    b.SetOnPeerDisconnected([&](PeerManager::PeerInfo) { table_size_in_handler = b.GetPeers().size(); });
    ASSERT_TRUE(b.Connect("127.0.0.1", a.port, nullptr, false));
    const uint64_t id = b.GetPeers().at(0).id;

    EXPECT_FALSE(b.Disconnect(id + 100));
    EXPECT_EQ(table_size_in_handler.load(), 99u);
    EXPECT_TRUE(b.Disconnect(id));
    EXPECT_EQ(table_size_in_handler.load(), 0u);
    EXPECT_FALSE(b.Disconnect(id));
    b.SetOnPeerDisconnected({});
}

TEST(PeerManagerDisconnect, DisconnectedHandlerRunsAfterCloseAndJoinsTheReader) {
    ListeningManager a(LoopbackConfig(false));
    PeerManager b(LoopbackConfig(false));
    ReceiveThreads b_peers(b);
    ASSERT_TRUE(b.Connect("127.0.0.1", a.port, nullptr, false));
    const auto info = b.GetPeers().at(0);
    ASSERT_TRUE(b.Disconnect(info.id));
    EXPECT_EQ(b_peers.disconnected_events(), 1u);
    EXPECT_TRUE(b_peers.all_closed_before_handler());
    ASSERT_EQ(b_peers.disconnected_infos().size(), 1u);
    EXPECT_EQ(b_peers.disconnected_infos()[0].id, info.id);
    EXPECT_EQ(b_peers.disconnected_infos()[0].address, "127.0.0.1");
}

TEST(PeerManagerConnect, FailedDialReportsTheSessionReason) {
    // A port nobody listens on.
    const test::RefusingPort refusing;
    const uint16_t port = refusing.Port();
    ASSERT_NE(port, 0);
    PeerManager b(LoopbackConfig(true));
    std::string error;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(b.Connect("127.0.0.1", port, &error, true));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(error, "tcp connect failed");
    EXPECT_TRUE(b.GetPeers().empty());
}

TEST(PeerManagerConnect, HandshakeFailureReportsTheSessionReason) {
    auto other_network = LoopbackConfig(true);
    other_network.network_name = "elsewhere";
    ListeningManager a(other_network);
    PeerManager b(LoopbackConfig(true));
    std::string error;
    EXPECT_FALSE(b.Connect("127.0.0.1", a.port, &error, true));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(b.GetPeers().empty());
    EXPECT_TRUE(a.manager->GetPeers().empty());
}

TEST(PeerManagerConnect, PinnedIdentityMismatchIsRefusedWithAWarning) {
    test::TempDir client_dir;
    test::TempDir first_dir;
    test::TempDir second_dir;
    ListeningManager first(LoopbackConfig(false, first_dir.path()));
    ListeningManager second(LoopbackConfig(false, second_dir.path()));  // another identity, same address
    auto config = LoopbackConfig(false, client_dir.path());
    config.require_authenticated_transport = true;
    PeerManager b(config);

    std::string error;
    ASSERT_TRUE(b.Connect("127.0.0.1", first.port, &error, true)) << error;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(b.Connect("127.0.0.1", second.port, &error, true));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[net] warn: peer identity key mismatch for outbound target 127.0.0.1; refusing connection\n");
    EXPECT_EQ(error, "peer identity key mismatch");
    EXPECT_EQ(b.GetPeers().size(), 1u);
}

// One session per endpoint: a second dial of a connected endpoint is not made, and once a
// node proved its identity key at an endpoint, its inbound session counts as that endpoint's.
TEST(PeerManagerConnect, AnEndpointWithASessionInEitherDirectionIsNotDialled) {
    test::TempDir a_dir;
    test::TempDir b_dir;
    ListeningManager a(LoopbackConfig(false, a_dir.path()));
    ListeningManager b(LoopbackConfig(false, b_dir.path()));
    ReceiveThreads a_peers(*a.manager);
    ReceiveThreads b_peers(*b.manager);

    std::string error;
    ASSERT_TRUE(b.manager->Connect("127.0.0.1", a.port, &error, true)) << error;
    EXPECT_FALSE(b.manager->Connect("127.0.0.1", a.port, &error, true));
    EXPECT_EQ(error, PeerManager::kAlreadyConnectedError);
    EXPECT_EQ(b.manager->GetPeers().size(), 1u);
    // a registers its end once its own handshake thread is done.
    ASSERT_TRUE(WaitFor([&] { return a_peers.connected_events() == 1; }));

    // Now a dials b instead: b's only session with a is inbound.
    ASSERT_TRUE(b.manager->Disconnect(b.manager->GetPeers().front().id));
    ASSERT_TRUE(a.manager->Disconnect(a.manager->GetPeers().front().id));
    ASSERT_TRUE(a.manager->Connect("127.0.0.1", b.port, &error, true)) << error;
    ASSERT_TRUE(WaitFor([&] { return b.manager->GetPeers().size() == 1; }));
    ASSERT_TRUE(b.manager->GetPeers().front().inbound);

    EXPECT_FALSE(b.manager->Connect("127.0.0.1", a.port, &error, true));
    EXPECT_EQ(error, PeerManager::kAlreadyConnectedError);
    b.manager->AddManualPeer("127.0.0.1", a.port);
    EXPECT_FALSE(b.manager->RedialManualPeer());
    EXPECT_EQ(b.manager->GetPeers().size(), 1u);
    EXPECT_EQ(a_peers.connected_events(), 2u);  // b's first session and a's own dial
}

// A node given its own listening address (its seed entry on regtest) reaches itself: both the
// outbound and the inbound end fail the handshake, neither becomes a peer and nothing is
// recorded about the link.
TEST(PeerManagerConnect, OwnListenerIsNeverAPeer) {
    test::TempDir dir;
    ListeningManager node(LoopbackConfig(false, dir.path()));
    ReceiveThreads events(*node.manager);
    testing::internal::CaptureStderr();
    std::string error;
    EXPECT_FALSE(node.manager->Connect("127.0.0.1", node.port, &error, true));
    EXPECT_EQ(error, kSelfConnectionError);
    // Give the inbound end time to finish (it fails on the same check).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(node.manager->GetPeers().empty());
    EXPECT_EQ(events.connected_events(), 0u);
    EXPECT_FALSE(node.manager->GetNetworkStatus().inbound_seen);
    EXPECT_FALSE(std::filesystem::exists(GetEncryptedPeersPath(dir.path())));

    // Another node with an identity of its own still connects.
    test::TempDir other_dir;
    PeerManager other(LoopbackConfig(false, other_dir.path()));
    EXPECT_TRUE(other.Connect("127.0.0.1", node.port, &error, true)) << error;
    EXPECT_TRUE(WaitFor([&] { return node.manager->GetPeers().size() == 1; }));
}

TEST(PeerManagerBans, ScoreOfHundredBansDisconnectsAndRefusesTheHost) {
    // Two nodes on one host.
    ListeningManager a(LoopbackConfig(true));
    ListeningManager a2(LoopbackConfig(true));
    PeerManager b(LoopbackConfig(true));
    ReceiveThreads b_peers(b);
    ASSERT_TRUE(b.Connect("127.0.0.1", a.port, nullptr, false));
    ASSERT_TRUE(b.Connect("127.0.0.1", a2.port, nullptr, false));
    const auto peers = b.GetPeers();
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_NE(peers[0].id, peers[1].id);

    b.Misbehaving(peers[0].id, 60);
    b.Misbehaving(peers[0].id, 39);
    b.Misbehaving(12345, 100);  // unknown id: ignored
    EXPECT_EQ(b.GetPeers().size(), 2u);
    EXPECT_EQ(PeerManagerTestAccess::Score(b, "127.0.0.1"), 99);

    testing::internal::CaptureStderr();
    b.Misbehaving(peers[0].id, 1);
    ASSERT_TRUE(WaitFor([&] { return b.GetPeers().size() == 1; }));
    // The other peer of the banned host stays until it is reported too.
    EXPECT_EQ(b.GetPeers()[0].id, peers[1].id);
    b.Misbehaving(peers[1].id, 1);
    ASSERT_TRUE(WaitFor([&] { return b.GetPeers().empty(); }));
    ASSERT_TRUE(WaitFor([&] { return b_peers.disconnected_events() == 2; }));

    // An outbound connect to the banned host is refused before it dials.
    std::string error = "stale";
    EXPECT_FALSE(b.Connect("127.0.0.1", a.port, &error, true));
    const std::string output = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(error.empty());
    EXPECT_NE(output.find("[net] banning address 127.0.0.1 for misbehavior\n"), std::string::npos) << output;
    EXPECT_NE(output.find("Outbound peer limit or ban reached, refusing new connection\n"), std::string::npos);
    EXPECT_TRUE(b.GetPeers().empty());
}

TEST(PeerManagerBans, MisbehavingHostBansAndDisconnectsEveryPeerOfTheHost) {
    ListeningManager a(LoopbackConfig(true));
    ListeningManager a2(LoopbackConfig(true));
    PeerManager b(LoopbackConfig(true));
    ReceiveThreads b_peers(b);
    ASSERT_TRUE(b.Connect("127.0.0.1", a.port, nullptr, false));
    ASSERT_TRUE(b.Connect("127.0.0.1", a2.port, nullptr, false));
    b.MisbehavingHost("127.0.0.1", 0);
    b.MisbehavingHost("127.0.0.1", -50);
    EXPECT_EQ(PeerManagerTestAccess::Score(b, "127.0.0.1"), std::nullopt);
    testing::internal::CaptureStderr();
    b.MisbehavingHost("127.0.0.1:9375", 100);
    EXPECT_TRUE(WaitFor([&] { return b.GetPeers().empty() && b_peers.disconnected_events() == 2; }));
    const std::string output = testing::internal::GetCapturedStderr();
    EXPECT_NE(output.find("[net] banning address 127.0.0.1 for handshake misbehavior\n"), std::string::npos)
        << output;
}

// The block synchronisation reports misbehaviour on a peer's own receive thread, and its
// disconnected handler joins that thread: the ban's disconnect must run elsewhere.
TEST(PeerManagerBans, BanFromTheReceiveThreadIsHandedOff) {
    ListeningManager a(LoopbackConfig(false));
    PeerManager b(LoopbackConfig(false));
    ReceiveThreads a_peers(*a.manager);
    std::atomic<int> reports{0};
    ReceiveThreads b_peers(b, [&](uint64_t peer_id, const Message&) {
        ++reports;
        b.Misbehaving(peer_id, 100);
    });
    testing::internal::CaptureStderr();
    ASSERT_TRUE(b.Connect("127.0.0.1", a.port, nullptr, false));
    ASSERT_TRUE(WaitFor([&] { return a.manager->GetPeers().size() == 1; }));
    a.manager->BroadcastPing(1);

    EXPECT_TRUE(WaitFor([&] { return b_peers.disconnected_events() == 1; }));
    EXPECT_TRUE(b.GetPeers().empty());
    EXPECT_EQ(reports.load(), 1);
    b.Stop();  // waits for the hand-off thread
    testing::internal::GetCapturedStderr();
}

TEST(PeerManagerAdmission, NinthOutboundPeerOfOneGroupIsRefused) {
    // Nine nodes on one host: one session per endpoint.
    std::vector<std::unique_ptr<ListeningManager>> nodes;
    for (int i = 0; i < 9; ++i) nodes.push_back(std::make_unique<ListeningManager>(LoopbackConfig(true)));
    PeerManager b(LoopbackConfig(true));
    for (std::size_t i = 0; i < 8; ++i) {
        std::string error;
        ASSERT_TRUE(b.Connect("127.0.0.1", nodes[i]->port, &error, false)) << i << error;
    }
    std::string error = "stale";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(b.Connect("127.0.0.1", nodes[8]->port, &error, false));
    const std::string output = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(error.empty());
    EXPECT_EQ(output, "Outbound peer limit or ban reached, refusing new connection\n");
    EXPECT_EQ(b.GetPeers().size(), 8u);
}

// The inbound side holds 32 peers although the table could take 64: a 33rd inbound peer takes
// the place of one of them, and the outbound side is counted apart.
TEST(PeerManagerAdmission, InboundSideHoldsThirtyTwoBelowTheTableLimit) {
    std::atomic<int> evictions{0};  // outlives the manager, whose stop announces disconnections
    ListeningManager a(LoopbackConfig(true));
    const auto client_config = LoopbackConfig(true);
    std::vector<std::shared_ptr<PeerSession>> clients;
    // Five /24 groups of at most seven hosts: below every per-host and per-group limit.
    for (int group = 1; group <= 5 && clients.size() < 32; ++group) {
        for (int host = 1; host <= 7 && clients.size() < 32; ++host) {
            const std::string source = "127.0." + std::to_string(group) + "." + std::to_string(host);
            auto session = test::HandshakeFrom(source, a.port, client_config);
            ASSERT_NE(session, nullptr) << source;
            clients.push_back(std::move(session));
        }
    }
    ASSERT_TRUE(WaitFor([&] { return a.manager->GetPeers().size() == 32; }));
    EXPECT_EQ(CountInbound(a.manager->GetPeers()), 32u);

    // The eviction's line is written after the newcomer is registered and before the evicted
    // peer's disconnection is announced: waiting for the announcement makes sure it is there.
    a.manager->SetOnPeerDisconnected([&evictions](const PeerManager::PeerInfo&) { ++evictions; });
    testing::internal::CaptureStderr();
    auto extra = test::HandshakeFrom("127.0.9.1", a.port, client_config);
    ASSERT_NE(extra, nullptr);
    const bool evicted = WaitFor([&] {
        const auto peers = a.manager->GetPeers();
        return evictions.load() >= 1 &&
               std::any_of(peers.begin(), peers.end(), [](const auto& peer) { return peer.address == "127.0.9.1"; });
    });
    const std::string output = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(evicted) << output;
    EXPECT_EQ(output.rfind("[net] evicting inbound peer ", 0), 0u) << output;
    EXPECT_EQ(CountInbound(a.manager->GetPeers()), 32u);
    EXPECT_EQ(a.manager->GetPeers().size(), 32u);

    // Outbound peers are limited separately: the same manager still dials out.
    ListeningManager other(LoopbackConfig(true));
    EXPECT_TRUE(a.manager->Connect("127.0.0.1", other.port, nullptr, false));
    EXPECT_EQ(a.manager->GetPeers().size(), 33u);
}

// A host banned while its inbound handshake runs is refused after the handshake; its next
// connection is refused before one, and the shared log window keeps that one quiet. The window is
// on the manager's clock, which stands still here, so it cannot close while the test runs.
TEST(PeerManagerAdmission, BannedHostIsRefusedAfterAndBeforeTheHandshake) {
    brivane::test::ManualClock clock;
    ListeningManager a(LoopbackConfig(true), clock);
    const auto config = LoopbackConfig(true);
    FramedConnection client(test::ConnectFrom("127.0.7.1", a.port));
    ASSERT_TRUE(client.IsOpen());
    client.SetMagic(config.magic);
    VersionPayload version;
    version.version = 5;
    version.services = config.services;
    version.transport_mode = 1;
    version.network_id = config.network_name;
    version.genesis_hash = consensus::GetChainParameters(config.network_id).genesis_hash;
    ASSERT_TRUE(client.SendFrame(MakeVersionMessage(version)));
    Message reply;
    ASSERT_TRUE(client.ReceiveFrame(&reply));  // admitted: the manager is in its handshake now

    testing::internal::CaptureStderr();
    a.manager->MisbehavingHost("127.0.7.1", 100);
    ASSERT_TRUE(client.SendFrame(MakeVerackMessage()));
    ASSERT_TRUE(client.ReceiveFrame(&reply));
    EXPECT_TRUE(IsVerackMessage(reply));
    EXPECT_FALSE(client.ReceiveFrame(&reply));  // closed once the handshake was done

    Socket again = test::ConnectFrom("127.0.7.1", a.port);
    ASSERT_TRUE(again.IsValid());
    EXPECT_TRUE(test::WaitForClose(again));
    const std::string output = testing::internal::GetCapturedStderr();
    EXPECT_EQ(output,
              "[net] banning address 127.0.7.1 for handshake misbehavior\n"
              "Inbound peer limit or ban reached, dropping connection\n");
    EXPECT_TRUE(a.manager->GetPeers().empty());
    // Other hosts are not affected.
    EXPECT_NE(test::HandshakeFrom("127.0.7.2", a.port, config), nullptr);
}

TEST(PeerManagerAdmission, NinthInboundPeerOfOneGroupIsRefused) {
    ListeningManager a(LoopbackConfig(true));
    const auto client_config = LoopbackConfig(true);
    std::vector<std::shared_ptr<PeerSession>> clients;
    for (int host = 1; host <= 8; ++host) {
        auto session = test::HandshakeFrom("127.0.4." + std::to_string(host), a.port, client_config);
        ASSERT_NE(session, nullptr);
        clients.push_back(std::move(session));
    }
    ASSERT_TRUE(WaitFor([&] { return a.manager->GetPeers().size() == 8; }));
    testing::internal::CaptureStderr();
    Socket probe = test::ConnectFrom("127.0.4.9", a.port);
    ASSERT_TRUE(probe.IsValid());
    EXPECT_TRUE(test::WaitForClose(probe));  // refused before any handshake
    const std::string output = testing::internal::GetCapturedStderr();
    EXPECT_EQ(output, "Inbound peer limit, ban, or throttle reached, dropping connection\n");
    // Another group is still welcome.
    EXPECT_NE(test::HandshakeFrom("127.0.5.1", a.port, client_config), nullptr);
    EXPECT_TRUE(WaitFor([&] { return a.manager->GetPeers().size() == 9; }));
}

TEST(PeerManagerLifecycle, StopWithPeersConnectedDisconnectsEveryoneAndJoins) {
    ListeningManager a(LoopbackConfig(false));
    ReceiveThreads a_peers(*a.manager);
    {
        // Three nodes dial a: b, and two beside it (one session per endpoint and dialler).
        PeerManager b(LoopbackConfig(false));
        ReceiveThreads b_peers(b);
        PeerManager c(LoopbackConfig(false));
        PeerManager d(LoopbackConfig(false));
        // One host gets two inbound handshakes at a time: each dial waits until the listener
        // has taken the one before.
        std::size_t dialled = 0;
        for (PeerManager* dialler : {&b, &c, &d}) {
            ASSERT_TRUE(dialler->Connect("127.0.0.1", a.port, nullptr, false));
            ++dialled;
            ASSERT_TRUE(WaitFor([&] { return a_peers.connected_events() == dialled; }));
        }

        a.manager->Stop();
        EXPECT_TRUE(a.manager->GetPeers().empty());
        EXPECT_EQ(a_peers.disconnected_events(), 3u);
        EXPECT_FALSE(a.manager->GetNetworkStatus().listening);
        EXPECT_TRUE(a.manager->GetNetworkStatus().inbound_seen);  // kept across Stop

        // b never listened; its Stop joins nothing and disconnects its outbound peer.
        b.Stop();
        EXPECT_EQ(b_peers.disconnected_events(), 1u);
        EXPECT_TRUE(b.GetPeers().empty());
    }
    a.manager->Stop();  // a second Stop is harmless
}

}  // namespace
}  // namespace brivane::net
