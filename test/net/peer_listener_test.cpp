// Listener and maintenance tests: the inbound throttle and refusal log as tables over chosen
// times, the limits of concurrent inbound handshakes, then real managers: binding, a second
// start, per-host throttling of repeated (also wrong-magic) connections, the idle sweep and
// score decay, and trickling or silent peers that must not hold up anyone else.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/framed_connection.h"
#include "net/peer_listener_throttle.h"
#include "net/frame.h"
#include "net/peer_listener_handshakes.h"
#include "net/message.h"
#include "net/peer_manager.h"
#include "net/peer_session_deadline.h"
#include "net/peer_test_util.h"
#include "test_util/time_scale.h"
#include "test_util/clock_units.h"
#include "test_util/manual_clock.h"

namespace brivane::net {
namespace {

using test::LoopbackConfig;
using test::PassesByTheTest;
using test::ReceiveThreads;
using test::WaitFor;
using brivane::test::ManualClock;
using brivane::test::Scaled;

// Longest a step may take that a silent or trickling peer must not hold up: held up, it would
// wait for a handshake I/O limit (5 s) or deadline; not held up, it takes a small part of that
// even in the slowest tree.
const std::chrono::milliseconds kNotHeldUp =
    brivane::test::ScaledBelow(std::chrono::seconds(2), std::chrono::milliseconds(kHandshakeIoTimeoutMs) / 2);

using brivane::test::kSecond;
constexpr int64_t kListenerT0 = 1000 * kSecond;

TEST(InboundThrottle, HostLimitPerWindow) {
    InboundThrottle throttle;
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(throttle.Admit("h", "g", kListenerT0 + i)) << i;
    EXPECT_FALSE(throttle.Admit("h", "g", kListenerT0 + 9));
    // Refused by the host limit: the group was not counted.
    EXPECT_EQ(throttle.GroupEntry("g")->count, 8u);
    // Still the same window at exactly 9,999,999,999 ns.
    EXPECT_FALSE(throttle.Admit("h", "g", kListenerT0 + kInboundWindowNanos));
    // A new window once more than that has passed: counting restarts at 1.
    EXPECT_TRUE(throttle.Admit("h", "g", kListenerT0 + kInboundWindowNanos + 1));
    EXPECT_EQ(throttle.HostEntry("h")->count, 1u);
    EXPECT_EQ(throttle.HostEntry("h")->window_start, kListenerT0 + kInboundWindowNanos + 1);
}

TEST(InboundThrottle, GroupLimitPerWindowKeepsTheHostIncrement) {
    InboundThrottle throttle;
    for (int i = 0; i < 32; ++i) {
        EXPECT_TRUE(throttle.Admit("host" + std::to_string(i), "g", kListenerT0)) << i;
    }
    EXPECT_FALSE(throttle.Admit("late", "g", kListenerT0 + 1));
    EXPECT_EQ(throttle.HostEntry("late")->count, 1u);
    EXPECT_EQ(throttle.GroupEntry("g")->count, 32u);
    EXPECT_TRUE(throttle.Admit("other", "g2", kListenerT0 + 1));
    EXPECT_TRUE(throttle.Admit("late", "g", kListenerT0 + 10 * kSecond));
    EXPECT_EQ(throttle.GroupEntry("g")->count, 1u);
}

TEST(InboundThrottle, FullMapsAreEmptied) {
    InboundThrottle throttle;
    for (int i = 0; i <= 4096; ++i) {
        const std::string key = std::to_string(i);
        ASSERT_TRUE(throttle.Admit(key, key, kListenerT0));
    }
    EXPECT_EQ(throttle.HostKeys(), 4097u);
    EXPECT_EQ(throttle.GroupKeys(), 4097u);
    ASSERT_TRUE(throttle.Admit("0", "0", kListenerT0));
    EXPECT_EQ(throttle.HostEntry("0")->count, 1u);  // the full maps were forgotten first
    EXPECT_EQ(throttle.HostKeys(), 1u);
    EXPECT_EQ(throttle.GroupKeys(), 1u);
}

TEST(RefusalLog, OneLinePerWindowWithTheCountOfDrops) {
    RefusalLog log;
    const std::string before = "Inbound peer limit, ban, or throttle reached, dropping connection";
    const std::string after = "Inbound peer limit or ban reached, dropping connection";
    EXPECT_EQ(log.Refuse(before, kListenerT0), before + "\n");
    EXPECT_EQ(log.Refuse(before, kListenerT0 + kSecond), std::nullopt);
    EXPECT_EQ(log.Refuse(after, kListenerT0 + 2 * kSecond), std::nullopt);
    EXPECT_EQ(log.Refuse(before, kListenerT0 + kInboundWindowNanos), std::nullopt);
    // Four refusals since the last line, this one included.
    EXPECT_EQ(log.Refuse(after, kListenerT0 + kInboundWindowNanos + 1), after + " (4 drops in last 10s)\n");
    EXPECT_EQ(log.Refuse(before, kListenerT0 + 30 * kSecond), before + "\n");
}

// Tasks that run until the test lets them go.
class Gate {
public:
    void Wait() {
        std::unique_lock lock(mutex_);
        open_cv_.wait(lock, [this] { return open_; });
    }
    void Open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        open_cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable open_cv_;
    bool open_ = false;
};

using EndHandshake = std::function<void()>;

TEST(InboundHandshakes, SlotsAreLimitedOverallAndPerHostUntilTheirHandshakeEnds) {
    InboundHandshakes handshakes(3);
    Gate gate;
    const auto held = [&gate](const EndHandshake&) { gate.Wait(); };
    const auto session = [] { return std::make_shared<PeerSession>(); };
    struct Step {
        const char* host;
        bool started;
    };
    // Two from one host, then a third host fills the last slot.
    for (const Step& step : {Step{"a", true}, Step{"a", true}, Step{"a", false}, Step{"b", true}, Step{"c", false}}) {
        EXPECT_EQ(handshakes.TryStart(step.host, session(), held), step.started) << step.host;
    }
    EXPECT_EQ(handshakes.Running(), 3u);

    gate.Open();
    ASSERT_TRUE(WaitFor([&] { return handshakes.Running() == 0; }));
    // Every slot is free again, also after a task that failed with an exception.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(handshakes.TryStart("a", session(), [](const EndHandshake&) { throw std::runtime_error("boom"); }));
    ASSERT_TRUE(WaitFor([&] { return handshakes.Running() == 0; }));
    handshakes.CloseAndJoinAll();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("boom"), std::string::npos);

    // A task that ends its handshake frees its slot while it still runs.
    Gate registering;
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(handshakes.TryStart("a", session(), [&registering](const EndHandshake& end_handshake) {
            end_handshake();
            end_handshake();  // once is enough
            registering.Wait();
        })) << i;
        ASSERT_TRUE(WaitFor([&] { return handshakes.Running() == 0; }));
    }
    registering.Open();
    handshakes.CloseAndJoinAll();
}

// A handshake waiting on a silent peer would hold its thread for the whole socket time-out;
// closing its session ends it at once.
TEST(InboundHandshakes, CloseAndJoinAllEndsHandshakesWaitingOnSilentPeers) {
    InboundHandshakes handshakes(PeerManager::kMaxInboundHandshakes);
    std::vector<Socket> far_ends;
    std::atomic<int> failed{0};
    for (int i = 0; i < 2; ++i) {
        int fds[2] = {-1, -1};
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        far_ends.emplace_back(static_cast<uint64_t>(fds[1]));
        auto session = std::make_shared<PeerSession>();
        session->AdoptConnection(FramedConnection(Socket(static_cast<uint64_t>(fds[0]))));
        ASSERT_TRUE(handshakes.TryStart("h", session, [session, &failed](const EndHandshake&) {
            if (!session->PerformHandshake(LoopbackConfig(true), kProtocolVersion)) ++failed;
        }));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // both are waiting for a version
    const auto started = std::chrono::steady_clock::now();
    handshakes.CloseAndJoinAll();
    EXPECT_LT(std::chrono::steady_clock::now() - started, kNotHeldUp);
    EXPECT_EQ(failed.load(), 2);
    EXPECT_EQ(handshakes.Running(), 0u);
}

TEST(PeerListener, SecondNodeOnTheSamePortKeepsRunningWithoutListener) {
    PeerManager first(LoopbackConfig(true));
    ASSERT_TRUE(first.Start());
    EXPECT_TRUE(first.Start());  // already running: nothing more
    const uint16_t port = PeerManagerTestAccess::ListenPort(first);

    auto config = LoopbackConfig(true);
    config.p2p_port = port;
    PeerManager second(config);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(second.Start());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to bind P2P listener\n");
    EXPECT_FALSE(second.GetNetworkStatus().listening);

    // Outbound links still work from the manager that could not bind.
    std::string error;
    ASSERT_TRUE(second.Connect("127.0.0.1", port, &error, false)) << error;
    ASSERT_TRUE(WaitFor([&] { return first.GetPeers().size() == 1; }));
    second.Stop();
    EXPECT_TRUE(second.GetPeers().empty());

    first.Stop();
    EXPECT_FALSE(first.GetNetworkStatus().listening);
    EXPECT_TRUE(first.GetNetworkStatus().inbound_seen);
    // The port is free again and the manager can start anew.
    EXPECT_TRUE(second.Start());
}

// The throttle and the refusal log count in windows of the manager's clock, which stands still
// here: all twelve connections fall in one window however slowly the machine makes them.
TEST(PeerListener, RepeatedWrongMagicConnectionsAreThrottledAndLoggedOnce) {
    ManualClock clock;
    PeerManager manager(LoopbackConfig(true), PassesByTheTest(), clock);
    ASSERT_TRUE(manager.Start());
    const uint16_t port = PeerManagerTestAccess::ListenPort(manager);

    testing::internal::CaptureStderr();
    // Eight are admitted and fail their handshake on the bad magic without a word; the rest
    // are refused before any handshake, with one line for the whole window.
    for (int i = 0; i < 12; ++i) {
        Socket socket = test::ConnectFrom("127.0.0.1", port);
        ASSERT_TRUE(socket.IsValid());
        const std::vector<uint8_t> garbage(10, 0x5A);
        socket.Send(garbage.data(), garbage.size());
        EXPECT_TRUE(test::WaitForClose(socket)) << i;
    }
    const std::string output = testing::internal::GetCapturedStderr();
    EXPECT_EQ(output, "Inbound peer limit, ban, or throttle reached, dropping connection\n");
    EXPECT_TRUE(manager.GetPeers().empty());
    EXPECT_FALSE(manager.GetNetworkStatus().inbound_seen);

    // Another host of the same group is not throttled by that host's count.
    EXPECT_NE(test::HandshakeFrom("127.0.0.2", port, LoopbackConfig(true)), nullptr);
    EXPECT_TRUE(WaitFor([&] { return manager.GetPeers().size() == 1; }));
}

TEST(PeerListener, MaintenanceDropsIdlePeersAndDecaysScores) {
    ManualClock clock;
    PeerManager manager(LoopbackConfig(true), PassesByTheTest(), clock);
    ASSERT_TRUE(manager.Start());
    const uint16_t port = PeerManagerTestAccess::ListenPort(manager);
    ReceiveThreads peers(manager);
    auto client = test::HandshakeFrom("127.0.0.1", port, LoopbackConfig(true));
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(WaitFor([&] { return peers.connected_events() == 1; }));

    PeerManagerTestAccess::AddScore(manager, "10.1.1.1", 5);
    PeerManagerTestAccess::AddScore(manager, "10.1.1.2", 150);
    manager.MisbehavingHost("10.1.1.2", 1);  // bans it (no peer of that host to drop)

    // Nothing has come from the peer since its handshake, on a clock that has not moved.
    const int64_t now = clock.NowNanos();
    for (int pass = 0; pass < 5; ++pass) PeerManagerTestAccess::MaintenancePass(manager, now);
    EXPECT_EQ(manager.GetPeers().size(), 1u);  // active within the last 120 s
    EXPECT_EQ(PeerManagerTestAccess::Score(manager, "10.1.1.1"), 0);
    EXPECT_EQ(PeerManagerTestAccess::Score(manager, "10.1.1.2"), 151);
    PeerManagerTestAccess::MaintenancePass(manager, now);
    EXPECT_EQ(PeerManagerTestAccess::Score(manager, "10.1.1.1"), 0);

    // More than 120 s without a send or receive: dropped at the next pass.
    PeerManagerTestAccess::MaintenancePass(manager, now + PeerManager::kIdleLimitNanos + kSecond);
    EXPECT_TRUE(manager.GetPeers().empty());
    EXPECT_EQ(peers.disconnected_events(), 1u);
    // Round-trip pings may come first; then the close.
    Message message;
    while (client->Receive(&message)) ASSERT_EQ(message.type, static_cast<uint16_t>(MessageType::Ping));
    manager.Stop();
}

// A peer that sends a byte at a time makes progress within every socket time-out, so only the
// handshake deadline cuts it off. Meanwhile it holds no one else up: a peer arriving after it
// completes its handshake at once.
TEST(PeerListener, TricklingPeerIsCutOffByTheDeadlineWithoutHoldingOthersUp) {
    const auto config = LoopbackConfig(true);
    PeerManager manager(config);
    ASSERT_TRUE(manager.Start());
    const uint16_t port = PeerManagerTestAccess::ListenPort(manager);

    Socket trickler = test::ConnectFrom("127.0.0.1", port);
    ASSERT_TRUE(trickler.IsValid());
    const auto started = std::chrono::steady_clock::now();
    // A well-formed version frame header, then its payload one byte per second.
    VersionPayload version;
    version.version = 5;
    version.network_id = config.network_name;
    const Message message = MakeVersionMessage(version);
    const auto header =
        SerializeFrameHeader({config.magic, message.type, static_cast<uint32_t>(message.payload.size())});
    ASSERT_EQ(trickler.Send(header.data(), header.size()), static_cast<int64_t>(header.size()));
    std::atomic<bool> stop{false};
    std::thread drip([&] {
        for (const uint8_t byte : message.payload) {
            for (int i = 0; i < 10 && !stop.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (stop.load() || trickler.Send(&byte, 1) != 1) return;
        }
    });

    const auto honest_started = std::chrono::steady_clock::now();
    auto honest = test::HandshakeFrom("127.0.0.2", port, config);
    EXPECT_NE(honest, nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - honest_started, kNotHeldUp);
    EXPECT_TRUE(WaitFor([&] { return manager.GetPeers().size() == 1; }));
    ASSERT_EQ(manager.GetPeers().size(), 1u);
    EXPECT_EQ(manager.GetPeers()[0].address, "127.0.0.2");

    const bool cut_off = test::WaitForClose(trickler, std::chrono::milliseconds(30000));
    const auto waited = std::chrono::steady_clock::now() - started;
    stop = true;
    drip.join();
    EXPECT_TRUE(cut_off);
    EXPECT_GE(waited, kHandshakeDeadline - std::chrono::seconds(1));
    EXPECT_LT(waited, kHandshakeDeadline + Scaled(std::chrono::seconds(5)));
    EXPECT_EQ(manager.GetPeers().size(), 1u);
}

// One host opening silent connections gets two handshakes at a time; the rest are dropped at
// once like throttled ones. An honest peer from another address is not held up by any of
// them, and Stop ends the silent handshakes instead of waiting out their time-outs. The refusal
// log's window is on the manager's clock, which stands still: one line, however slow the machine.
TEST(PeerListener, SilentConnectionsOfOneHostHoldUpNoOtherPeer) {
    const auto config = LoopbackConfig(true);
    ManualClock clock;
    PeerManager manager(config, PassesByTheTest(), clock);
    ASSERT_TRUE(manager.Start());
    const uint16_t port = PeerManagerTestAccess::ListenPort(manager);
    ReceiveThreads peers(manager);

    testing::internal::CaptureStderr();
    std::vector<Socket> silent;
    for (int i = 0; i < 8; ++i) {
        silent.push_back(test::ConnectFrom("127.0.0.1", port));
        ASSERT_TRUE(silent.back().IsValid()) << i;
    }
    // Connections three to eight are closed without waiting for any handshake time-out.
    for (std::size_t i = InboundHandshakes::kMaxPerHost; i < silent.size(); ++i) {
        EXPECT_TRUE(test::WaitForClose(silent[i], kNotHeldUp)) << i;
    }
    const std::string output = testing::internal::GetCapturedStderr();
    EXPECT_EQ(output, "Inbound peer limit, ban, or throttle reached, dropping connection\n");

    const auto honest_started = std::chrono::steady_clock::now();
    auto honest = test::HandshakeFrom("127.0.0.2", port, config);
    ASSERT_NE(honest, nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - honest_started, kNotHeldUp);
    ASSERT_TRUE(WaitFor([&] { return peers.connected_events() == 1; }));
    EXPECT_EQ(manager.GetPeers().at(0).address, "127.0.0.2");

    // The first two are still waiting in their handshakes.
    for (std::size_t i = 0; i < InboundHandshakes::kMaxPerHost; ++i) {
        EXPECT_FALSE(test::WaitForClose(silent[i], std::chrono::milliseconds(100))) << i;
    }
    const auto stop_started = std::chrono::steady_clock::now();
    manager.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stop_started, kNotHeldUp);
    for (std::size_t i = 0; i < InboundHandshakes::kMaxPerHost; ++i) {
        EXPECT_TRUE(test::WaitForClose(silent[i], kNotHeldUp)) << i;
    }
    EXPECT_EQ(peers.disconnected_events(), 1u);
}

TEST(PeerListener, StopEndsThreadsPromptlyWithPeersConnected) {
    PeerManager manager(LoopbackConfig(false));
    ASSERT_TRUE(manager.Start());
    const uint16_t port = PeerManagerTestAccess::ListenPort(manager);
    ReceiveThreads peers(manager);
    std::vector<std::shared_ptr<PeerSession>> clients;
    for (int i = 1; i <= 3; ++i) {
        auto client = test::HandshakeFrom("127.0.0." + std::to_string(i), port, LoopbackConfig(false));
        ASSERT_NE(client, nullptr);
        clients.push_back(std::move(client));
    }
    ASSERT_TRUE(WaitFor([&] { return peers.connected_events() == 3; }));

    const auto started = std::chrono::steady_clock::now();
    manager.Stop();
    // Neither the 200 ms accept wait nor the 15 s maintenance sleep holds Stop up.
    EXPECT_LT(std::chrono::steady_clock::now() - started, kNotHeldUp);
    EXPECT_EQ(peers.disconnected_events(), 3u);
    for (auto& client : clients) {
        Message message;
        EXPECT_FALSE(client->Receive(&message));
    }
    // Nothing listens any more.
    Socket late = test::ConnectFrom("127.0.0.4", port);
    EXPECT_FALSE(late.IsValid());
}

}  // namespace
}  // namespace brivane::net
