// The clock sample of the version handshake: a completed exchange adds exactly one sample, the
// peer's time minus ours, to the process-wide offsets; a peer time of 0 adds none, and neither
// does an exchange that fails before it completes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <utility>

#include "consensus/chain_params.h"
#include "net/framed_connection.h"
#include "net/message.h"
#include "net/peer_session.h"
#include "net/peer_test_util.h"
#include "net/time_offsets.h"
#include "test_util/clock_units.h"

namespace brivane::net {
namespace {

using test::LoopbackConfig;

using brivane::test::UnixSeconds;

VersionPayload RegtestVersion(int64_t timestamp) {
    const config::NetworkConfig config = LoopbackConfig(true);
    VersionPayload version;
    version.version = 5;
    version.services = config.services;
    version.timestamp = timestamp;
    version.transport_mode = 1;
    version.encrypt_request = false;
    version.network_id = config.network_name;
    version.genesis_hash = consensus::GetChainParameters(config.network_id).genesis_hash;
    return version;
}

// Fills the process-wide store with 100 samples of -1000 (the oldest) and 100 of +1000: its
// median is 0, one new sample v in between moves it to (v + 1000) / 2, and a second one to v.
void PrimeOffsets() {
    for (int i = 0; i < 100; ++i) AddTimeOffset(-1000);
    for (int i = 0; i < 100; ++i) AddTimeOffset(1000);
    ASSERT_EQ(GetMedianTimeOffset(), 0);
}

TEST(HandshakeTimeSample, ACompletedHandshakeAddsOneSampleAndATimestampOfZeroNone) {
    const struct {
        const char* name;
        bool outbound;        // the session under test dialled the scripted peer
        bool peer_time_zero;  // the peer announces time 0
        int64_t peer_ahead;   // else its clock is this many seconds ahead of ours
        bool verack;          // the peer completes the exchange with a verack
        bool sample;
    } cases[] = {
        {"outbound, peer 30 s ahead", true, false, 30, true, true},
        {"inbound, peer 45 s behind", false, false, -45, true, true},
        {"outbound, peer time 0", true, true, 0, true, false},
        {"inbound, peer time 0", false, true, 0, true, false},
        {"outbound, no verack", true, false, 30, false, false},
    };
    for (const auto& c : cases) {
        PrimeOffsets();
        FramedConnection listener;
        listener.SetMagic(LoopbackConfig(true).magic);
        ASSERT_TRUE(listener.Listen("127.0.0.1", 0, 4)) << c.name;
        const uint16_t port = listener.GetSocket().GetLocalPort();

        PeerSession session;
        FramedConnection far_end;
        far_end.SetMagic(LoopbackConfig(true).magic);
        if (c.outbound) {
            ASSERT_TRUE(session.Connect("127.0.0.1", port)) << c.name;
            far_end = listener.Accept(5000);
        } else {
            ASSERT_TRUE(far_end.Connect("127.0.0.1", port)) << c.name;
            session.AdoptConnection(listener.Accept(5000));
        }
        ASSERT_TRUE(far_end.IsOpen()) << c.name;

        // The scripted peer: the outbound side speaks first, each side answers the other's
        // version with its own, then both send a verack.
        auto script = std::async(std::launch::async, [&] {
            const VersionPayload version = RegtestVersion(c.peer_time_zero ? 0 : UnixSeconds() + c.peer_ahead);
            Message frame;
            const auto answer = [&] {
                return c.verack ? far_end.SendFrame(MakeVerackMessage()) : far_end.SendFrame(MakePingMessage(1));
            };
            if (c.outbound) {
                return far_end.ReceiveFrame(&frame) && far_end.SendFrame(MakeVersionMessage(version)) &&
                       far_end.ReceiveFrame(&frame) && answer();
            }
            return far_end.SendFrame(MakeVersionMessage(version)) && far_end.ReceiveFrame(&frame) && answer() &&
                   far_end.ReceiveFrame(&frame);
        });
        const bool completed = session.PerformHandshake(LoopbackConfig(true), kProtocolVersion);
        if (!completed) session.Close();
        script.get();
        EXPECT_EQ(completed, c.verack) << c.name << ": " << session.LastError();

        const int64_t median = GetMedianTimeOffset();
        if (!c.sample) {
            EXPECT_EQ(median, 0) << c.name;
            continue;
        }
        // One sample of the peer's lead as seen at its arrival: a second boundary passed
        // meanwhile makes it up to two seconds smaller.
        EXPECT_GE(median, (c.peer_ahead - 2 + 1000) / 2) << c.name;
        EXPECT_LE(median, (c.peer_ahead + 1000) / 2) << c.name;
    }
}

}  // namespace
}  // namespace brivane::net
