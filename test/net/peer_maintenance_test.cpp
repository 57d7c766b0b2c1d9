// What keeps quiet links alive and brings lost manual peers back, on real managers over
// loopback: maintenance passes at chosen times ping a peer that has gone quiet and drop one that
// never answers (our own pings do not count as its activity), and a manual peer is dialled
// again once it is lost, but not while it is connected, not while banned, and less and less
// often while its sessions end at once. Answers written to a peer keep it alive.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/message.h"
#include "net/message_type.h"
#include "net/peer_manager.h"
#include "net/peer_test_util.h"
#include "test_util/clock_units.h"
#include "test_util/manual_clock.h"

namespace brivane::net {
namespace {

using namespace std::chrono_literals;
using test::LoopbackConfig;
using test::PassesByTheTest;
using test::ReceiveThreads;
using test::WaitFor;

using brivane::test::kSecond;
using brivane::test::ManualClock;

TEST(PeerMaintenance, QuietPeerIsPingedAndDroppedWhenItNeverAnswers) {
    ManualClock clock;
    PeerManager manager(LoopbackConfig(true), PassesByTheTest(), clock);
    ASSERT_TRUE(manager.Start());
    ReceiveThreads peers(manager);
    // Never answers: it only reads below, after the passes.
    auto client = test::HandshakeFrom("127.0.0.1", PeerManagerTestAccess::ListenPort(manager), LoopbackConfig(true));
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(WaitFor([&] { return peers.connected_events() == 1; }));
    // Nothing has come from the peer since its session was made, on a clock that has not moved.
    const int64_t heard = clock.NowNanos();

    PeerManagerTestAccess::MaintenancePass(manager, heard + 30 * kSecond);   // recent: one round-trip ping
    PeerManagerTestAccess::MaintenancePass(manager, heard + 61 * kSecond);   // quiet: pinged
    PeerManagerTestAccess::MaintenancePass(manager, heard + 75 * kSecond);   // still quiet: pinged
    EXPECT_EQ(manager.GetPeers().size(), 1u);
    PeerManagerTestAccess::MaintenancePass(manager, heard + 121 * kSecond);  // idle: dropped
    ASSERT_TRUE(manager.GetPeers().empty());
    EXPECT_EQ(peers.disconnected_events(), 1u);

    // Exactly the round-trip ping and the two quiet pings arrived, each with a nonce of its own,
    // then the close.
    std::set<uint64_t> nonces;
    Message message;
    while (client->Receive(&message)) {
        uint64_t nonce = 0;
        ASSERT_EQ(message.type, static_cast<uint16_t>(MessageType::Ping));
        ASSERT_TRUE(ParsePingMessage(message, &nonce));
        nonces.insert(nonce);
    }
    EXPECT_EQ(nonces.size(), 3u);
    manager.Stop();
}

// A peer that sends nothing but takes the answers it asked for is alive; once neither happens
// for the idle limit it is cut, and the cut is logged like every other.
TEST(PeerMaintenance, AnswersWrittenKeepAPeerAndTheIdleCutIsLogged) {
    ManualClock clock;
    PeerManager manager(LoopbackConfig(true), PassesByTheTest(), clock);
    ASSERT_TRUE(manager.Start());
    ReceiveThreads peers(manager);
    auto client = test::HandshakeFrom("127.0.0.1", PeerManagerTestAccess::ListenPort(manager), LoopbackConfig(true));
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(WaitFor([&] { return peers.connected_events() == 1; }));
    const int64_t heard = clock.NowNanos();  // nothing has come from the peer since
    const std::shared_ptr<PeerSession> session = peers.session(manager.GetPeers().front().id);
    ASSERT_NE(session, nullptr);
    clock.Advance(1100ms);
    ASSERT_TRUE(session->SendAnswer([]() -> std::optional<Message> {
        return Message{static_cast<uint16_t>(MessageType::Block), std::vector<uint8_t>(1000, 1)};
    }));
    ASSERT_TRUE(WaitFor([&] { return session->LastAnswerWritten() > 0; }));
    const int64_t answered = session->LastAnswerWritten();
    ASSERT_GT(answered, heard + kSecond);

    testing::internal::CaptureStderr();
    PeerManagerTestAccess::MaintenancePass(manager, heard + 120 * kSecond + kSecond / 2);
    EXPECT_EQ(manager.GetPeers().size(), 1u);
    PeerManagerTestAccess::MaintenancePass(manager, answered + 121 * kSecond);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(manager.GetPeers().empty());
    EXPECT_NE(err.find("[net] disconnecting peer 127.0.0.1: it is idle (nothing received from it, and no answer "
                       "written to it, for 121 s)\n"),
              std::string::npos)
        << err;
    manager.Stop();
}

TEST(PeerMaintenance, LostManualPeerIsRedialledButNotWhileConnected) {
    ManualClock clock;
    PeerManager::Timings timings = PassesByTheTest();
    timings.manual_redial_interval = 200ms;
    auto target = std::make_unique<PeerManager>(LoopbackConfig(true));
    ASSERT_TRUE(target->Start());
    const uint16_t port = PeerManagerTestAccess::ListenPort(*target);
    PeerManager dialler(LoopbackConfig(true), timings, clock);
    ReceiveThreads dialler_peers(dialler);
    {
        ReceiveThreads target_peers(*target);
        ASSERT_TRUE(dialler.Connect("127.0.0.1", port, nullptr, /*pin_identity=*/true));
        dialler.AddManualPeer("127.0.0.1", port);
        ASSERT_TRUE(WaitFor([&] { return target->GetPeers().size() == 1; }));

        // Connected: however long and often it is asked, the dialler makes no second link.
        clock.Advance(2 * timings.manual_redial_interval);
        for (int i = 0; i < 3; ++i) EXPECT_FALSE(dialler.RedialManualPeer());
        EXPECT_EQ(target->GetPeers().size(), 1u);
        EXPECT_EQ(dialler.GetPeers().size(), 1u);

        // The target goes away; the dialler's receive loop would then disconnect the peer.
        target->Stop();
        ASSERT_EQ(dialler.GetPeers().size(), 1u);
        EXPECT_TRUE(dialler.Disconnect(dialler.GetPeers().front().id));
    }
    target.reset();

    // Its successor on the same port is dialled again.
    config::NetworkConfig same_port = LoopbackConfig(true);
    same_port.p2p_port = port;
    PeerManager successor(same_port);
    ASSERT_TRUE(successor.Start());
    ReceiveThreads successor_peers(successor);
    clock.Advance(timings.manual_redial_interval);
    EXPECT_TRUE(dialler.RedialManualPeer());
    EXPECT_TRUE(WaitFor([&] { return successor.GetPeers().size() == 1; }));
    ASSERT_EQ(dialler.GetPeers().size(), 1u);
    EXPECT_FALSE(dialler.GetPeers().front().inbound);
    successor.Stop();
    dialler.Stop();
}

// A manual peer whose host is banned is not dialled while the ban lasts, however often the main
// loop asks, whether it was named by its address or by a name that resolves to it.
TEST(PeerMaintenance, BannedManualPeerIsNotDialled) {
    for (const char* name : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(name);
        ManualClock clock;
        PeerManager::Timings timings = PassesByTheTest();
        timings.manual_redial_interval = 50ms;
        PeerManager target(LoopbackConfig(true));
        ASSERT_TRUE(target.Start());
        ReceiveThreads target_peers(target);
        PeerManager dialler(LoopbackConfig(true), timings, clock);
        ReceiveThreads dialler_peers(dialler);
        const uint16_t port = PeerManagerTestAccess::ListenPort(target);
        ASSERT_TRUE(dialler.Connect("127.0.0.1", port, nullptr, /*pin_identity=*/true));
        // The target tells its side of the first session on its own thread: counted before the
        // ban, so that the count at the end shows no second dial.
        ASSERT_TRUE(WaitFor([&] { return target_peers.connected_events() == 1u; }));
        dialler.AddManualPeer(name, port);

        testing::internal::CaptureStderr();
        dialler.Misbehaving(dialler.GetPeers().front().id, 100);
        ASSERT_TRUE(WaitFor([&] { return dialler.GetPeers().empty(); }));
        for (auto waited = 0ms; waited < 10 * timings.manual_redial_interval; waited += 10ms) {
            EXPECT_FALSE(dialler.RedialManualPeer());
            clock.Advance(10ms);
        }
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(target_peers.connected_events(), 1u);
        dialler.Stop();
        target.Stop();
    }
}

// A manual peer that completes every handshake and hangs up at once is dialled again after
// longer and longer waits, with one line about it, not every first delay.
TEST(PeerMaintenance, ManualPeerThatHangsUpAtOnceIsDialledLessAndLessOften) {
    PeerManager target(LoopbackConfig(true));
    ASSERT_TRUE(target.Start());
    const uint16_t port = PeerManagerTestAccess::ListenPort(target);
    // The dialler's clock, which the test moves; the target keeps the steady clock.
    ManualClock clock;
    // Guarded by hang_ups_mutex, like the threads that hang up.
    std::vector<int64_t> arrivals;
    std::vector<std::thread> hang_ups;
    std::mutex hang_ups_mutex;
    target.SetOnPeerConnected([&](PeerManager::PeerInfo info, std::shared_ptr<PeerSession>) {
        std::lock_guard lock(hang_ups_mutex);
        arrivals.push_back(clock.NowNanos());
        hang_ups.emplace_back([&target, id = info.id] { target.Disconnect(id); });
    });

    PeerManager::Timings timings = PassesByTheTest();
    timings.manual_redial_first_delay = 50ms;
    timings.manual_redial_interval = 400ms;
    PeerManager dialler(LoopbackConfig(true), timings, clock);
    // Stands in for the receive loop that drops a peer whose session ended.
    std::vector<std::thread> readers;
    std::mutex readers_mutex;
    dialler.SetOnPeerConnected([&](PeerManager::PeerInfo info, std::shared_ptr<PeerSession> session) {
        std::lock_guard lock(readers_mutex);
        readers.emplace_back([&dialler, id = info.id, session] {
            Message message;
            while (session->Receive(&message)) {
            }
            dialler.Disconnect(id);
        });
    });

    testing::internal::CaptureStderr();
    dialler.AddManualPeer("127.0.0.1", port);
    // Waits of 50, 100, 200, 400, 400 ms fit about five dials into 1.5 s; a back-off reset by
    // every handshake would dial every 50 ms (until the target's throttle of 8 per host stops it).
    // Each session has ended (and its next dial is set) before the clock moves on.
    for (auto waited = 0ms; waited < 1500ms; waited += 5ms) {
        if (dialler.RedialManualPeer()) {
            ASSERT_TRUE(WaitFor([&] { return dialler.GetPeers().empty(); }));
        }
        clock.Advance(5ms);
    }
    dialler.Stop();
    target.Stop();
    for (auto& thread : readers) thread.join();
    for (auto& thread : hang_ups) thread.join();
    const std::string output = testing::internal::GetCapturedStderr();

    ASSERT_GE(arrivals.size(), 4u);
    EXPECT_LE(arrivals.size(), 6u);
    // The third short session is followed by a wait of 400 ms.
    EXPECT_GE(arrivals[3] - arrivals[2], std::chrono::nanoseconds(300ms).count());
    const std::string line = "[net] manual peer 127.0.0.1:" + std::to_string(port);
    const std::size_t first = output.find(line + " keeps ending its sessions at once");
    EXPECT_NE(first, std::string::npos) << output;
    EXPECT_EQ(output.find(line, first + 1), std::string::npos) << output;
}

// A manual peer whose session ends is not dialled again while that session is still closing:
// its next dial is set as it leaves the table. A close may take a while (what was queued to the
// peer is written first); a redial in between used to find the target both gone and long due.
// The dialler's clock stands still while the session closes, so however long the close takes on
// this machine, only a target wrongly taken as due could be dialled. The close itself (what was
// queued written at the peer's pace, within the flush limit) runs in real time.
TEST(PeerMaintenance, LostManualPeerIsNotDialledWhileItsSessionCloses) {
    PeerManager target(LoopbackConfig(true));
    ASSERT_TRUE(target.Start());
    // The target reads slowly (a megabyte each 150 ms, more often than the close's 250 ms without
    // progress that would end it), so what the dialler queued takes about a second to write at
    // its close: the time in which the test asks for a redial.
    ReceiveThreads target_peers(target, [](uint64_t, const Message&) { std::this_thread::sleep_for(150ms); });
    const uint16_t port = PeerManagerTestAccess::ListenPort(target);
    ManualClock clock;
    PeerManager::Timings timings = PassesByTheTest();
    // After the loss the wait doubles to 3 s of the dialler's clock, which does not move until
    // the close has ended.
    timings.manual_redial_first_delay = 1500ms;
    timings.manual_redial_interval = 60s;
    PeerManager dialler(LoopbackConfig(true), timings, clock);
    ReceiveThreads dialler_peers(dialler);
    ASSERT_TRUE(dialler.Connect("127.0.0.1", port, nullptr, /*pin_identity=*/true));
    dialler.AddManualPeer("127.0.0.1", port);
    const uint64_t id = dialler.GetPeers().at(0).id;
    const std::shared_ptr<PeerSession> session = dialler_peers.session(id);
    ASSERT_NE(session, nullptr);
    session->StartSendQueue();
    // Connected while it falls due: passed over.
    clock.Advance(timings.manual_redial_first_delay + 100ms);
    EXPECT_FALSE(dialler.RedialManualPeer());

    // Megabytes queued beyond what the kernel holds: the close writes them at the target's pace.
    // Each pause lets the writer fill the kernel's buffers first.
    const Message block{static_cast<uint16_t>(MessageType::Block), std::vector<uint8_t>(1'000'000, 7)};
    // Stopping at 6 MB keeps the queue below its bound of 8 MiB, which would cut the peer.
    for (int i = 0; i < 64 && session->UnsentBytes() < 6'000'000; ++i) {
        ASSERT_TRUE(session->Send(block));
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_GE(session->UnsentBytes(), 6'000'000u);
    std::atomic<bool> removed{false};
    std::thread remover([&] {
        dialler.Disconnect(id);
        removed.store(true);
    });
    // Asked again and again while the session closes, and once after.
    int redials = 0;
    int asked_while_closing = 0;
    while (!removed.load()) {
        const bool left_table = dialler.GetPeers().empty();
        if (dialler.RedialManualPeer()) ++redials;
        if (left_table && !removed.load()) ++asked_while_closing;
        std::this_thread::yield();
    }
    remover.join();
    if (dialler.RedialManualPeer()) ++redials;
    EXPECT_EQ(redials, 0);
    EXPECT_GT(asked_while_closing, 0);
    EXPECT_EQ(target_peers.connected_events(), 1u);
    dialler.Stop();
    target.Stop();
}

}  // namespace
}  // namespace brivane::net
