// Peer session tests over real loopback connections: the version handshake between two
// sessions (plaintext and encrypted), its refusals against a hand-driven far end, the identity
// pins and downgrade record of outbound links, closing from another thread and the handshake
// deadline.
#include "net/peer_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "consensus/chain_params.h"
#include "net/encrypted_peers.h"
#include "net/framed_connection.h"
#include "net/message.h"
#include "net/peer_session_deadline.h"
#include "net/peer_test_util.h"
#include "test_util/time_scale.h"

namespace brivane::net {
namespace {

using std::chrono::milliseconds;
using test::LoopbackConfig;
using test::TempDir;

// A listening connection under the regtest magic on a kernel-chosen port.
struct Listener {
    FramedConnection connection;
    uint16_t port = 0;

    // Binding to port 0 lets the kernel pick a free port, so tests running side by side cannot
    // collide; the number has to be read back after Listen, since it does not exist earlier. The
    // checks are EXPECT because ASSERT macros return from the function and cannot be used in a
    // constructor.
    Listener() {
        connection.SetMagic(LoopbackConfig(true).magic);
        EXPECT_TRUE(connection.Listen("127.0.0.1", 0, 16));
        port = connection.GetSocket().GetLocalPort();
    }
};

// Both flags start false, so a side that never finished reads as failed.
struct HandshakeOutcome {
    bool client_ok = false;
    bool server_ok = false;
};

// Runs the inbound side on a thread and the outbound side here, both on fresh sessions.
HandshakeOutcome RunHandshake(PeerSession& client, PeerSession& server, const config::NetworkConfig& client_config,
                              const config::NetworkConfig& server_config) {
    Listener listener;
    // The dial succeeds before anyone calls Accept, because the kernel completes TCP connections
    // into the listen backlog. That is why one thread can do both steps in this order.
    EXPECT_TRUE(client.Connect("127.0.0.1", listener.port));
    FramedConnection accepted = listener.connection.Accept(5000);
    EXPECT_TRUE(accepted.IsOpen());
    server.AdoptConnection(std::move(accepted));
    // A side that fails closes at once, as its owner would, so the other side is not left
    // waiting for its socket time-out.
    auto server_result = std::async(std::launch::async, [&] {
        // The two handshakes must run at the same time: each side waits for messages the other
        // sends, so running them one after the other on a single thread would block.
        const bool ok = server.PerformHandshake(server_config, kProtocolVersion);
        if (!ok) server.Close();
        return ok;
    });
    HandshakeOutcome outcome;
    outcome.client_ok = client.PerformHandshake(client_config, kProtocolVersion);
    if (!outcome.client_ok) client.Close();
    // Waiting here ends the thread's use of the captured references before the function returns.
    // The client is closed above first if it failed; otherwise this wait could last until the
    // server's socket time-out.
    outcome.server_ok = server_result.get();
    return outcome;
}

// The far end of a session, driven frame by frame by the test.
struct RawPeer {
    // The listener is already listening when a RawPeer has been built, so a test can dial its port
    // straight away and call Accept afterwards.
    Listener listener;
    FramedConnection connection;

    // Accepts the session's dial.
    void Accept() {
        connection = listener.connection.Accept(5000);
        // ASSERT_TRUE returns only from this helper. The calling test records the failure but
        // carries on with its next line.
        ASSERT_TRUE(connection.IsOpen());
    }
};

// Builds a version that a plaintext regtest session accepts, so a test can spoil one field and
// know that this field caused the refusal.
VersionPayload RegtestVersion() {
    const config::NetworkConfig config = LoopbackConfig(true);
    VersionPayload version;
    version.version = 5;
    version.services = config.services;
    // A zero timestamp is no ground for refusal: InboundWantsVerackAfterVersion gets past the
    // version step with it.
    version.timestamp = 0;
    // Mode 1 together with no encryption request keeps the link in plain frames when the session
    // offers the same, which a hand-driven peer needs because it does no key exchange.
    version.transport_mode = 1;
    version.encrypt_request = false;
    version.network_id = config.network_name;
    // The hash is looked up by the network's enum id, while the name above travels as text. A
    // session compares both, so they have to describe the same network.
    version.genesis_hash = consensus::GetChainParameters(config.network_id).genesis_hash;
    return version;
}

TEST(PeerSessionEndpoint, FormatsAndSplitsEndpoints) {
    EXPECT_EQ(FormatEndpoint("::1", 8), "[::1]:8");
    // Brackets already present are not doubled, so a host may be passed in either form.
    EXPECT_EQ(FormatEndpoint("[::1]", 8), "[::1]:8");
    EXPECT_EQ(FormatEndpoint("", 8), ":8");
    EXPECT_EQ(FormatEndpoint("1.2.3.4", 8333), "1.2.3.4:8333");
    // A lone bracket contains no colon and is not taken for an IPv6 address; it passes through
    // unchanged.
    EXPECT_EQ(FormatEndpoint("[", 1), "[:1");

    // Several colons without brackets mean a bare IPv6 address with no port, so "fe80::1" stays
    // whole instead of losing its last group. An unclosed bracket is ordinary text: "[x:1" is
    // split at its colon and gives "[x".
    const std::vector<std::pair<std::string, std::string>> hosts = {
        {"[::1]:8", "::1"}, {"1.2.3.4:8", "1.2.3.4"}, {"fe80::1", "fe80::1"}, {"seed.example", "seed.example"},
        {":8", ""},         {"[x", "[x"},            {"[x:1", "[x"},        {"", ""},
        {"[]:5", ""},
    };
    for (const auto& [endpoint, host] : hosts) EXPECT_EQ(ExtractHost(endpoint), host) << endpoint;
}

TEST(PeerSessionHandshake, PlaintextSessionsExchangeMessagesBothWays) {
    PeerSession client;
    PeerSession server;
    const auto config = LoopbackConfig(true);
    const HandshakeOutcome outcome = RunHandshake(client, server, config, config);
    ASSERT_TRUE(outcome.client_ok) << client.LastError();
    ASSERT_TRUE(outcome.server_ok) << server.LastError();

    EXPECT_TRUE(client.IsOutbound());
    EXPECT_FALSE(server.IsOutbound());
    // Only a dialled session has a remote endpoint text. An adopted one leaves it empty, while
    // PeerAddress below works for both directions.
    EXPECT_TRUE(server.RemoteAddress().empty());
    EXPECT_EQ(client.NegotiatedTransportMode(), PeerSession::kTransportModePlaintext);
    EXPECT_EQ(server.NegotiatedTransportMode(), PeerSession::kTransportModePlaintext);
    EXPECT_TRUE(client.PeerIdentityKey().empty());
    // PeerVersion holds what the other end sent, so the client's copy describes the server and the
    // server's copy describes the client.
    EXPECT_EQ(client.PeerVersion().network_id, "regtest");
    EXPECT_EQ(server.PeerVersion().services, config.services);
    EXPECT_NE(server.PeerVersion().timestamp, 0);
    EXPECT_EQ(client.PeerAddress(), "127.0.0.1");
    EXPECT_EQ(server.PeerAddress(), "127.0.0.1");

    // Taken before the send so that the later comparison covers it. The check is "not less than",
    // as both readings may fall on the same clock tick.
    const int64_t before = client.LastActivity();
    ASSERT_TRUE(client.Send(MakePingMessage(7)));
    Message received;
    ASSERT_TRUE(server.Receive(&received));
    // Starts at a value other than the expected 7, so a parse that left it untouched would be
    // noticed.
    uint64_t nonce = 0;
    ASSERT_TRUE(ParsePingMessage(received, &nonce));
    EXPECT_EQ(nonce, 7u);
    EXPECT_GE(client.LastActivity(), before);

    ASSERT_TRUE(server.Send(MakePongMessage(8)));
    ASSERT_TRUE(client.Receive(&received));
    ASSERT_TRUE(ParsePongMessage(received, &nonce));
    EXPECT_EQ(nonce, 8u);
}

TEST(PeerSessionHandshake, RemoteAddressIsTheDialledEndpoint) {
    Listener listener;
    PeerSession session;
    // Nobody accepts and no handshake runs: the endpoint text and the direction are fixed by the
    // dial alone.
    ASSERT_TRUE(session.Connect("127.0.0.1", listener.port));
    EXPECT_EQ(session.RemoteAddress(), "127.0.0.1:" + std::to_string(listener.port));
    EXPECT_TRUE(session.IsOutbound());
}

TEST(PeerSessionHandshake, EncryptedSessionsCarryIdentityKeysAndMessages) {
    PeerSession client;
    PeerSession server;
    const auto config = LoopbackConfig(false);  // transport mode 0: encrypted without anyone asking
    const HandshakeOutcome outcome = RunHandshake(client, server, config, config);
    ASSERT_TRUE(outcome.client_ok) << client.LastError();
    ASSERT_TRUE(outcome.server_ok) << server.LastError();
    EXPECT_EQ(client.NegotiatedTransportMode(), PeerSession::kTransportModeEncrypted);
    EXPECT_EQ(server.NegotiatedTransportMode(), PeerSession::kTransportModeEncrypted);
    // The identity key is a 1952-byte public key, and both directions deliver one although neither
    // side asked for authentication.
    EXPECT_EQ(client.PeerIdentityKey().size(), 1952u);
    EXPECT_EQ(server.PeerIdentityKey().size(), 1952u);
    // With no data directory the two sessions in this process still have separate identities. If
    // they shared one, the handshake would be refused as a connection to itself.
    EXPECT_NE(client.PeerIdentityKey(), server.PeerIdentityKey());

    // Several messages in a row show that the cipher state of both ends keeps step after the first
    // frame.
    for (uint64_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(client.Send(MakePingMessage(i)));
        Message received;
        ASSERT_TRUE(server.Receive(&received));
        // 99 is outside the loop's range of 0 to 2. Starting from 0 would let the first round pass
        // even if parsing stored nothing.
        uint64_t nonce = 99;
        ASSERT_TRUE(ParsePingMessage(received, &nonce));
        EXPECT_EQ(nonce, i);
    }
}

TEST(PeerSessionHandshake, TransportModeTable) {
    struct Case {
        int32_t client_mode;
        bool client_request;
        int32_t server_mode;
        bool server_request;
        uint32_t expected;
    };
    // Plaintext needs agreement from both ends: each must offer mode 1 and neither may request
    // encryption. The first row is the only such case; each later row changes one setting on one
    // side, and that alone makes the link encrypted.
    const std::vector<Case> cases = {
        {1, false, 1, false, PeerSession::kTransportModePlaintext},
        {0, false, 1, false, PeerSession::kTransportModeEncrypted},
        {1, false, 0, false, PeerSession::kTransportModeEncrypted},
        {1, true, 1, false, PeerSession::kTransportModeEncrypted},
        {1, false, 1, true, PeerSession::kTransportModeEncrypted},
    };
    for (const Case& c : cases) {
        auto client_config = LoopbackConfig(true);
        client_config.transport_mode = c.client_mode;
        client_config.require_encryption = c.client_request;
        auto server_config = LoopbackConfig(true);
        server_config.transport_mode = c.server_mode;
        server_config.require_encryption = c.server_request;
        PeerSession client;
        PeerSession server;
        const HandshakeOutcome outcome = RunHandshake(client, server, client_config, server_config);
        ASSERT_TRUE(outcome.client_ok && outcome.server_ok) << client.LastError() << " / " << server.LastError();
        EXPECT_EQ(client.NegotiatedTransportMode(), c.expected) << c.client_mode << c.client_request << c.server_mode;
        EXPECT_EQ(server.NegotiatedTransportMode(), c.expected);
        // The flag is the peer's own request as sent, not the negotiated result. In the second row
        // the client has mode 0 and no request, so the server sees false although the link ends up
        // encrypted.
        EXPECT_EQ(client.PeerVersion().encrypt_request, c.server_request);
        EXPECT_EQ(server.PeerVersion().encrypt_request, c.client_request);
    }
}

TEST(PeerSessionHandshake, UnsupportedLocalVersionSendsNothing) {
    RawPeer peer;
    PeerSession session;
    ASSERT_TRUE(session.Connect("127.0.0.1", peer.listener.port));
    peer.Accept();
    // Version 4 is refused before anything is written to the connection, which the raw peer
    // confirms below.
    EXPECT_FALSE(session.PerformHandshake(LoopbackConfig(true), 4));
    EXPECT_EQ(session.LastError(), "unsupported local protocol version");
    // Ends the stream so that the raw peer's read returns. Had a frame gone out earlier,
    // ReceiveFrame would deliver it instead of reporting the close.
    session.Close();
    Message frame;
    EXPECT_FALSE(peer.connection.ReceiveFrame(&frame));
    EXPECT_EQ(peer.connection.LastError(), "peer closed connection");
}

// Outbound sessions: the raw peer receives the session's version, then answers with `reply`.
TEST(PeerSessionHandshake, OutboundRefusesBadVersionReplies) {
    struct Case {
        const char* name;
        Message reply;
        const char* error;
    };
    // Versions 6 and 4 fail at different points: 6 still decodes and is then refused as
    // unsupported, whereas 4 is already rejected by the decoder, hence the two error texts in the
    // table.
    VersionPayload v6 = RegtestVersion();
    v6.version = 6;
    VersionPayload v4 = RegtestVersion();
    v4.version = 4;
    VersionPayload other_name = RegtestVersion();
    other_name.network_id = "testnet";
    VersionPayload other_genesis = RegtestVersion();
    // Flipping a single bit is enough, as the whole hash must match.
    other_genesis.genesis_hash[0] ^= 1;
    const std::vector<Case> cases = {
        {"version 6", MakeVersionMessage(v6), "peer protocol version unsupported"},
        {"version 4", MakeVersionMessage(v4), "failed to decode peer version"},
        {"other network name", MakeVersionMessage(other_name), "peer advertised wrong network id or genesis hash"},
        {"other genesis", MakeVersionMessage(other_genesis), "peer advertised wrong network id or genesis hash"},
        {"verack first", MakeVerackMessage(), "failed to decode peer version"},
    };
    for (const Case& c : cases) {
        RawPeer peer;
        PeerSession session;
        ASSERT_TRUE(session.Connect("127.0.0.1", peer.listener.port));
        peer.Accept();
        // An outbound session speaks first, so the far end reads before it replies. It needs its
        // own thread because PerformHandshake blocks this one until the reply arrives.
        auto far_end = std::async(std::launch::async, [&] {
            Message version;
            const bool got = peer.connection.ReceiveFrame(&version);
            peer.connection.SendFrame(c.reply);
            return got ? version : Message{};
        });
        EXPECT_FALSE(session.PerformHandshake(LoopbackConfig(true), kProtocolVersion)) << c.name;
        EXPECT_EQ(session.LastError(), c.error) << c.name;
        VersionPayload sent;
        // Waiting for the far end before the next round matters: the thread refers to this round's
        // peer and table row. The version it captured was sent before the refusal, so it can be
        // checked even though the handshake failed.
        ASSERT_TRUE(ParseVersionMessage(far_end.get(), &sent)) << c.name;
        EXPECT_EQ(sent.network_id, "regtest");
        EXPECT_EQ(sent.version, 5u);
        EXPECT_EQ(sent.transport_mode, 1u);
        EXPECT_FALSE(sent.encrypt_request);
        EXPECT_EQ(sent.genesis_hash, RegtestVersion().genesis_hash);
    }
}

// Here the raw side dials, so only the RawPeer's listener is used. An inbound session reads the
// peer's version, answers with its own and then waits for a verack.
TEST(PeerSessionHandshake, InboundWantsVerackAfterVersion) {
    RawPeer peer;
    PeerSession session;
    FramedConnection dialer;
    // The dialer builds its own frames, so it is given the same magic as the listener it connects
    // to.
    dialer.SetMagic(LoopbackConfig(true).magic);
    ASSERT_TRUE(dialer.Connect("127.0.0.1", peer.listener.port));
    session.AdoptConnection(peer.listener.connection.Accept(5000));
    auto far_end = std::async(std::launch::async, [&] {
        dialer.SendFrame(MakeVersionMessage(RegtestVersion()));
        Message reply;
        dialer.ReceiveFrame(&reply);
        dialer.SendFrame(MakeVersionMessage(RegtestVersion()));  // where the verack is due
        return IsVerackMessage(reply);
    });
    EXPECT_FALSE(session.PerformHandshake(LoopbackConfig(true), kProtocolVersion));
    EXPECT_EQ(session.LastError(), "received unexpected message instead of verack");
    EXPECT_FALSE(far_end.get());  // the session answered with its version, not a verack
}

TEST(PeerSessionHandshake, ClosedPeerFailsTheVersionStep) {
    RawPeer peer;
    PeerSession session;
    ASSERT_TRUE(session.Connect("127.0.0.1", peer.listener.port));
    peer.Accept();
    // The close comes before the handshake starts, so the session never gets a version from this
    // peer.
    peer.connection.Close();
    EXPECT_FALSE(session.PerformHandshake(LoopbackConfig(true), kProtocolVersion));
    // The send may or may not notice the closed end first; either way the handshake stops at
    // the version step.
    EXPECT_TRUE(session.LastError() == "failed to receive peer version message" ||
                session.LastError() == "failed to send version")
        << session.LastError();
}

TEST(PeerSessionHandshake, AuthenticationWithoutDataDirFailsAfterVerack) {
    auto client_config = LoopbackConfig(false);
    // Only the client demands authentication, and it has no directory in which identity pins could
    // be kept.
    client_config.require_authenticated_transport = true;
    PeerSession client;
    PeerSession server;
    const HandshakeOutcome outcome = RunHandshake(client, server, client_config, LoopbackConfig(false));
    EXPECT_FALSE(outcome.client_ok);
    EXPECT_EQ(client.LastError(), "authenticated transport requires data_dir");
    // The server has no objection of its own. It fails because the client gives up and
    // RunHandshake closes it, which ends the server's wait.
    EXPECT_FALSE(outcome.server_ok);
    EXPECT_EQ(client.PeerVersion().network_id, "regtest");  // the version exchange had finished
}

TEST(PeerSessionHandshake, EncryptedOutboundIsRecordedAndCannotBeDowngraded) {
    // Only the client gets a directory, so any record or key file found in it was written by the
    // outbound side.
    TempDir client_dir;
    PeerSession first_client;
    PeerSession first_server;
    const HandshakeOutcome first =
        RunHandshake(first_client, first_server, LoopbackConfig(false, client_dir.path()), LoopbackConfig(false));
    ASSERT_TRUE(first.client_ok && first.server_ok) << first_client.LastError();
    EXPECT_TRUE(std::filesystem::exists(client_dir.path() / "p2p_identity.dilithium"));
    std::string error;
    // False means that a plaintext link to this host would be refused. The lookup uses the host
    // without a port, so the record still applies below, where the server listens on a newly
    // chosen port.
    EXPECT_FALSE(CheckEncryptedPeer(client_dir.path(), "127.0.0.1", kEncryptedPeerCheck, &error));

    // The same client now offers plaintext only, and so does the peer.
    PeerSession client;
    PeerSession server;
    const HandshakeOutcome downgrade =
        RunHandshake(client, server, LoopbackConfig(true, client_dir.path()), LoopbackConfig(true));
    // Both ends offer mode 1, so negotiation alone would give plaintext; the stored record is what
    // makes the client refuse.
    EXPECT_FALSE(downgrade.client_ok);
    EXPECT_EQ(client.LastError(), "peer previously negotiated encrypted transport");

    // Inbound sessions are never checked against the record.
    PeerSession dialer;
    PeerSession inbound;
    const HandshakeOutcome reverse =
        RunHandshake(dialer, inbound, LoopbackConfig(true), LoopbackConfig(true, client_dir.path()));
    EXPECT_TRUE(reverse.client_ok && reverse.server_ok) << inbound.LastError();
    EXPECT_EQ(inbound.NegotiatedTransportMode(), PeerSession::kTransportModePlaintext);
}

// Both ends of a link with one identity (a node that dialled itself, or a peer reflecting the
// node's own key) fail once the key is known, and neither pins nor records anything.
TEST(PeerSessionHandshake, PeerWithTheOwnIdentityKeyFailsOnBothEnds) {
    for (const bool authenticated : {false, true}) {
        SCOPED_TRACE(authenticated ? "authenticated" : "encrypted");
        TempDir dir;
        // One directory for both ends means one stored identity, which is how the two sessions
        // come to present the same key.
        auto config = LoopbackConfig(false, dir.path());
        config.require_authenticated_transport = authenticated;
        // Pinning is allowed on purpose, so the absence of a pin file below comes from the refusal
        // and not from a ban on new pins.
        config.allow_new_pins = true;
        PeerSession client;
        PeerSession server;
        const HandshakeOutcome outcome = RunHandshake(client, server, config, config);
        EXPECT_FALSE(outcome.client_ok);
        EXPECT_FALSE(outcome.server_ok);
        EXPECT_EQ(client.LastError(), kSelfConnectionError);
        EXPECT_EQ(server.LastError(), kSelfConnectionError);
        EXPECT_FALSE(std::filesystem::exists(GetEncryptedPeersPath(dir.path())));
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "p2p_peer_pins.txt"));
        std::string error;
        // Without a record the check passes, the opposite of its result after a successful
        // encrypted dial.
        EXPECT_TRUE(CheckEncryptedPeer(dir.path(), "127.0.0.1", kEncryptedPeerCheck, &error)) << error;
    }
}

TEST(PeerSessionHandshake, AuthenticatedOutboundPinsFirstKeyAndRefusesAnother) {
    TempDir client_dir;
    TempDir server_a;
    TempDir server_b;
    // All five dials share the client directory, so each one sees the pin left by the first. A
    // server's identity follows its own directory: the same directory gives the same key and
    // another directory gives another key.
    auto client_config = LoopbackConfig(false, client_dir.path());
    client_config.require_authenticated_transport = true;

    PeerSession c1;
    PeerSession s1;
    const auto first = RunHandshake(c1, s1, client_config, LoopbackConfig(false, server_a.path()));
    ASSERT_TRUE(first.client_ok) << c1.LastError();
    std::ifstream pins(client_dir.path() / "p2p_peer_pins.txt");
    std::string header;
    std::getline(pins, header);
    EXPECT_EQ(header, "# brivane p2p identity pins (TOFU)");

    // Same server identity: accepted again.
    PeerSession c2;
    PeerSession s2;
    ASSERT_TRUE(RunHandshake(c2, s2, client_config, LoopbackConfig(false, server_a.path())).client_ok)
        << c2.LastError();

    // Another identity at the same address: refused.
    PeerSession c3;
    PeerSession s3;
    // The pin belongs to the address without its port, as every run listens on a new port and is
    // still compared with the first key.
    EXPECT_FALSE(RunHandshake(c3, s3, client_config, LoopbackConfig(false, server_b.path())).client_ok);
    EXPECT_EQ(c3.LastError(), "peer identity key mismatch");

    // New pins allowed and the caller not asking for pinning: the pin check is skipped.
    PeerSession c4;
    PeerSession s4;
    // Must be set before the handshake, which is where the pin is checked.
    c4.SetPinIdentity(false);
    EXPECT_TRUE(RunHandshake(c4, s4, client_config, LoopbackConfig(false, server_b.path())).client_ok)
        << c4.LastError();

    // New pins not allowed: checked whatever the flag says.
    auto strict = client_config;
    strict.allow_new_pins = false;
    PeerSession c5;
    PeerSession s5;
    c5.SetPinIdentity(false);
    // This also shows that c4 left the pin alone: had it stored the key of server_b, the same
    // server would be accepted here.
    EXPECT_FALSE(RunHandshake(c5, s5, strict, LoopbackConfig(false, server_b.path())).client_ok);
    EXPECT_EQ(c5.LastError(), "peer identity key mismatch");
}

TEST(PeerSessionHandshake, SeedPinIsCheckedForStaticSeedsOnly) {
    TempDir client_dir;
    TempDir server_dir;
    // A seed pin for the host name "127.0.0.1" that no node holds.
    {
        // The stream lives in its own block so that the file is flushed and closed before a
        // handshake reads it.
        std::ofstream seeds(client_dir.path() / "p2p_seed_pins.txt");
        // 3904 characters are twice 1952, the length of an identity key written as hex digits, so
        // the entry is well formed and fails only by comparison.
        seeds << "127.0.0.1 " << std::string(3904, 'a') << "\n";
    }
    auto client_config = LoopbackConfig(false, client_dir.path());
    client_config.require_authenticated_transport = true;
    client_config.static_seeds = {"127.0.0.1"};

    PeerSession seed_client;
    PeerSession seed_server;
    EXPECT_FALSE(
        RunHandshake(seed_client, seed_server, client_config, LoopbackConfig(false, server_dir.path())).client_ok);
    EXPECT_EQ(seed_client.LastError(), "seed identity key mismatch");

    client_config.static_seeds = {"seed.example"};
    PeerSession client;
    PeerSession server;
    EXPECT_TRUE(RunHandshake(client, server, client_config, LoopbackConfig(false, server_dir.path())).client_ok)
        << client.LastError();
}

TEST(PeerSessionConcurrency, CloseWakesABlockedReceive) {
    PeerSession client;
    PeerSession server;
    const auto config = LoopbackConfig(false);
    ASSERT_TRUE(RunHandshake(client, server, config, config).client_ok);
    // This thread sits inside Receive while the main thread closes the same session, so Close has
    // to be callable during a blocked read.
    auto reader = std::async(std::launch::async, [&] {
        Message message;
        return server.Receive(&message);
    });
    EXPECT_EQ(reader.wait_for(milliseconds(200)), std::future_status::timeout);  // idle peer, no time-out
    server.Close();
    ASSERT_EQ(reader.wait_for(milliseconds(5000)), std::future_status::ready);
    EXPECT_FALSE(reader.get());
    // After Close a send reports failure, so a caller that still holds the session learns of it
    // from the return value.
    EXPECT_FALSE(server.Send(MakePingMessage(1)));
}

TEST(PeerSessionConcurrency, SendersFromManyThreadsKeepTheEncryptedStreamInOrder) {
    PeerSession client;
    PeerSession server;
    const auto config = LoopbackConfig(false);
    ASSERT_TRUE(RunHandshake(client, server, config, config).client_ok);
    constexpr int kThreads = 4;
    constexpr int kPerThread = 50;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        // The index t is captured by value because the loop changes it while earlier threads are
        // still running.
        senders.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Numbers differ between threads, for example 3049 for the last ping of thread 3.
                // They are not compared on arrival, since the order between threads is arbitrary.
                EXPECT_TRUE(client.Send(MakePingMessage(static_cast<uint64_t>(t * 1000 + i))));
            }
        });
    }
    // Reading goes on while the senders run, so they cannot stall on full socket buffers. Receive
    // returning false ends the loop early, and the count then falls short of 4 * 50 = 200.
    int received = 0;
    Message message;
    while (received < kThreads * kPerThread && server.Receive(&message)) ++received;
    for (auto& sender : senders) sender.join();
    EXPECT_EQ(received, kThreads * kPerThread);
}

TEST(PeerSessionDeadline, TricklingPeerIsCutOffAtTheDeadline) {
    RawPeer peer;
    PeerSession session;
    // No magic is set, because this side writes raw bytes and never builds a frame.
    FramedConnection dialer;
    ASSERT_TRUE(dialer.Connect("127.0.0.1", peer.listener.port));
    session.AdoptConnection(peer.listener.connection.Accept(5000));

    // One byte of a frame every 200 ms: every socket read makes progress, so only the
    // overall deadline can end the handshake.
    std::atomic<bool> stop{false};
    std::thread trickler([&] {
        const Message version = MakeVersionMessage(RegtestVersion());
        // Zeros of the right length are enough: at one byte per 200 ms only about three have gone
        // out when the 400 ms deadline strikes, so the content plays no part.
        std::vector<uint8_t> bytes(kFrameHeaderSize + version.payload.size(), 0);
        for (std::size_t i = 0; i < bytes.size() && !stop.load(); ++i) {
            // A failed write means the session has closed its end, so the thread can finish early.
            if (!dialer.WriteAll(&bytes[i], 1)) return;
            std::this_thread::sleep_for(milliseconds(200));
        }
    });

    const auto started = std::chrono::steady_clock::now();
    bool ok = true;
    bool expired = false;
    {
        // The deadline guards the session only while this object lives, so it is created just
        // before the handshake, and Expired is read before the block ends.
        const HandshakeDeadline deadline(session, milliseconds(400));
        ok = session.PerformHandshake(LoopbackConfig(true), kProtocolVersion);
        expired = deadline.Expired();
    }
    const auto took = std::chrono::steady_clock::now() - started;
    // The flag is set before the join; otherwise the thread could go on until all bytes were
    // written. It may still be asleep, which delays the join by up to 200 ms.
    stop = true;
    dialer.Close();
    trickler.join();

    EXPECT_FALSE(ok);
    EXPECT_TRUE(expired);
    // The error text is the same as for a peer that hung up at this step, so only Expired tells a
    // deadline from an ordinary close.
    EXPECT_EQ(session.LastError(), "failed to receive peer version message");
    // Byte by byte, without the deadline, the version would take over 20 s.
    EXPECT_LT(took, brivane::test::ScaledBelow(std::chrono::seconds(3), std::chrono::seconds(10)));
}

TEST(PeerSessionDeadline, QuickHandshakeIsNotDisturbed) {
    PeerSession client;
    PeerSession server;
    const auto config = LoopbackConfig(true);
    Listener listener;
    ASSERT_TRUE(client.Connect("127.0.0.1", listener.port));
    server.AdoptConnection(listener.connection.Accept(5000));
    // The handshake is run by hand here because RunHandshake offers no place for a deadline around
    // the server side.
    auto inbound = std::async(std::launch::async, [&] {
        const HandshakeDeadline deadline(server, kHandshakeDeadline);
        // The handshake runs first and Expired is asked afterwards, as && evaluates from left to
        // right.
        return server.PerformHandshake(config, kProtocolVersion) && !deadline.Expired();
    });
    EXPECT_TRUE(client.PerformHandshake(config, kProtocolVersion));
    EXPECT_TRUE(inbound.get());
    // The deadline object is gone by now, having ended with the inbound thread's function. A
    // message that still gets through shows that its end did not close the session.
    ASSERT_TRUE(client.Send(MakePingMessage(3)));
    Message message;
    EXPECT_TRUE(server.Receive(&message));
}

}  // namespace
}  // namespace brivane::net
