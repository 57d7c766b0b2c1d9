// The send queue of a peer session: two ends that answer each other's requests with large
// messages from their receive threads, at the same moment, both finish; closing wakes a sender
// waiting for room and the writer; queued messages keep their order across senders.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "net/framed_connection.h"
#include "net/message.h"
#include "net/peer_session.h"
#include "net/peer_test_util.h"

namespace brivane::net {
namespace {

using namespace std::chrono_literals;

// Two sessions joined over loopback by a plaintext handshake.
struct SessionPair {
    PeerSession client;
    PeerSession server;

    SessionPair() {
        const config::NetworkConfig config = test::LoopbackConfig(true);
        FramedConnection listener;
        listener.SetMagic(config.magic);
        EXPECT_TRUE(listener.Listen("127.0.0.1", 0, 4));
        EXPECT_TRUE(client.Connect("127.0.0.1", listener.GetSocket().GetLocalPort()));
        server.AdoptConnection(listener.Accept(5000));
        auto server_ok =
            std::async(std::launch::async, [&] { return server.PerformHandshake(config, kProtocolVersion); });
        EXPECT_TRUE(client.PerformHandshake(config, kProtocolVersion)) << client.LastError();
        EXPECT_TRUE(server_ok.get()) << server.LastError();
    }
};

Message Large(uint8_t fill) {
    return Message{static_cast<uint16_t>(MessageType::Block), std::vector<uint8_t>(1'000'000, fill)};
}

// Answers the other end's PING with `answers` large messages from the receive thread, as a
// node answers GETDATA, and counts the large messages it receives itself.
struct Answerer {
    PeerSession& session;
    int answers;
    std::atomic<int> received{0};
    std::atomic<bool> answered{false};

    void Run() {
        Message message;
        while (session.Receive(&message)) {
            if (message.type == static_cast<uint16_t>(MessageType::Ping)) {
                for (int i = 0; i < answers; ++i) {
                    if (!session.Send(Large(static_cast<uint8_t>(i)))) return;
                }
                answered.store(true);
            } else if (message.type == static_cast<uint16_t>(MessageType::Block)) {
                ++received;
            }
        }
    }
};

TEST(PeerSessionSendQueue, EndsAnsweringEachOtherFromTheirReceiveThreadsBothFinish) {
    SessionPair pair;
    pair.client.StartSendQueue();
    pair.server.StartSendQueue();
    // Far more than the two socket buffers of one direction hold: written synchronously from
    // the receive threads, each end would wait for the other to read, and neither would.
    constexpr int kAnswers = 24;
    Answerer client{pair.client, kAnswers};
    Answerer server{pair.server, kAnswers};
    std::thread client_thread([&] { client.Run(); });
    std::thread server_thread([&] { server.Run(); });
    ASSERT_TRUE(pair.client.Send(MakePingMessage(1)));
    ASSERT_TRUE(pair.server.Send(MakePingMessage(2)));

    const bool finished = test::WaitFor(
        [&] {
            return client.answered.load() && server.answered.load() && client.received.load() == kAnswers &&
                   server.received.load() == kAnswers;
        },
        60s);
    // Closing wakes whatever is still blocked, so a failure ends instead of hanging.
    pair.client.Close();
    pair.server.Close();
    client_thread.join();
    server_thread.join();
    EXPECT_TRUE(finished) << "client answered " << client.answered.load() << " received " << client.received.load()
                          << ", server answered " << server.answered.load() << " received "
                          << server.received.load();
}

TEST(PeerSessionSendQueue, CloseWakesASenderWaitingForRoom) {
    SessionPair pair;
    pair.client.StartSendQueue();
    // The server never reads: the queue fills up to its bound and the next send waits.
    const std::size_t to_fill = PeerSession::kMaxQueuedSendBytes / 1'000'000 + 16;
    auto sender = std::async(std::launch::async, [&] {
        for (std::size_t i = 0; i < to_fill; ++i) {
            if (!pair.client.Send(Large(1))) return false;
        }
        return true;
    });
    EXPECT_EQ(sender.wait_for(500ms), std::future_status::timeout);
    pair.client.Close();
    ASSERT_EQ(sender.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(sender.get());
    EXPECT_FALSE(pair.client.Send(MakePingMessage(3)));
}

TEST(PeerSessionSendQueue, MessagesFromManySendersArriveWholeAndInEachSendersOrder) {
    SessionPair pair;
    pair.client.StartSendQueue();
    constexpr int kThreads = 4;
    constexpr int kPerThread = 100;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const uint64_t nonce = static_cast<uint64_t>(t) * 1000 + static_cast<uint64_t>(i);
                EXPECT_TRUE(pair.client.Send(MakePingMessage(nonce)));
            }
        });
    }
    std::vector<int> next(kThreads, 0);
    int received = 0;
    Message message;
    while (received < kThreads * kPerThread && pair.server.Receive(&message)) {
        uint64_t nonce = 0;
        ASSERT_TRUE(ParsePingMessage(message, &nonce));
        const auto thread = static_cast<std::size_t>(nonce / 1000);
        ASSERT_LT(thread, next.size());
        EXPECT_EQ(nonce % 1000, static_cast<uint64_t>(next[thread]));
        ++next[thread];
        ++received;
    }
    for (auto& sender : senders) sender.join();
    EXPECT_EQ(received, kThreads * kPerThread);
}

}  // namespace
}  // namespace brivane::net
