// The send queue of a peer session: two ends that answer each other's requests with large
// messages from their receive threads, at the same moment, both finish; a sender never waits
// on a peer that does not read, which is cut off past the queue's bound; Close writes what was
// queued before it, but does not wait on a stuck writer; an answer waits for the last one of
// its kind; answers that wait for room never hold up the thread that reads the peer; queued
// messages keep their order across senders.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/framed_connection.h"
#include "net/message.h"
#include "net/peer_session.h"
#include "net/peer_test_util.h"
#include "net/session_pair_util.h"
#include "test_util/time_scale.h"

namespace brivane::net {
namespace {

using namespace std::chrono_literals;
using brivane::test::Scaled;

using test::SessionPair;

Message Large(uint8_t fill) {
    return Message{static_cast<uint16_t>(MessageType::Block), std::vector<uint8_t>(1'000'000, fill)};
}

BoundedSendQueue::AnswerSource LargeAnswer(uint8_t fill) {
    return [fill]() -> std::optional<Message> { return Large(fill); };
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
    // More than the socket buffers of one direction hold while nobody reads, yet within what a
    // queue may hold unsent: written synchronously from the receive threads, each end would
    // wait for the other to read, and neither would.
    constexpr int kAnswers =
        static_cast<int>(PeerSession::kMaxUnsentBytes / (1'000'000 + PeerSession::kMessageOverhead));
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
        Scaled(60s));
    // Closing wakes whatever is still blocked, so a failure ends instead of hanging.
    pair.client.Close();
    pair.server.Close();
    client_thread.join();
    server_thread.join();
    EXPECT_TRUE(finished) << "client answered " << client.answered.load() << " received " << client.received.load()
                          << ", server answered " << server.answered.load() << " received "
                          << server.received.load();
}

TEST(PeerSessionSendQueue, SendsToAPeerThatDoesNotReadNeverWaitAndPastTheBoundTheConnectionGoes) {
    SessionPair pair;
    pair.client.StartSendQueue();
    testing::internal::CaptureStderr();
    // The server never reads. The socket buffers take some megabytes, the queue the rest up to
    // its bound; the send that would pass it fails and shuts the connection down.
    auto sender = std::async(std::launch::async, [&] {
        std::chrono::steady_clock::duration slowest{};
        for (int i = 0; i < 200; ++i) {
            const auto before = std::chrono::steady_clock::now();
            const bool sent = pair.client.Send(Large(1));
            slowest = std::max(slowest, std::chrono::steady_clock::now() - before);
            if (!sent) return slowest;
        }
        ADD_FAILURE() << "200 MB queued for a peer that does not read";
        return slowest;
    });
    if (sender.wait_for(Scaled(20s)) != std::future_status::ready) {
        pair.client.Close();  // wakes a sender that waits, so that the test can end
        sender.wait();
        testing::internal::GetCapturedStderr();
        FAIL() << "a send waited for a peer that does not read";
    }
    EXPECT_LT(sender.get(), Scaled(1s));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[net] disconnecting peer 127.0.0.1: it does not read (over " +
                       std::to_string(PeerSession::kMaxUnsentBytes) + " bytes wait unsent)\n"),
              std::string::npos)
        << err;
    EXPECT_FALSE(pair.client.Send(MakePingMessage(3)));
    // The other end sees its connection end once it has read what the buffers held.
    auto drained = std::async(std::launch::async, [&] {
        Message message;
        while (pair.server.Receive(&message)) {
        }
    });
    const bool ended = drained.wait_for(Scaled(20s)) == std::future_status::ready;
    if (!ended) pair.server.Close();
    EXPECT_TRUE(ended);
}

// Sends 1 MB messages to a peer that does not read until one stays unwritten: the socket
// buffers are full and the writer waits in a write. False if that never happens.
bool FillUntilTheWriterWaits(PeerSession& session) {
    for (int i = 0; i < 64; ++i) {
        if (!session.Send(Large(2))) return false;
        if (!test::WaitFor([&] { return session.UnsentBytes() == 0; }, 300ms)) return true;
    }
    return false;
}

TEST(PeerSessionSendQueue, CloseWritesWhatWasQueuedBeforeIt) {
    SessionPair pair;
    pair.server.StartSendQueue();
    // A burst the writer cannot have written when Close comes right after it: 500 messages (a
    // second's worth for the receiving frame layer) of 8 kB, each carrying its number.
    constexpr uint32_t kQueued = 500;
    std::vector<uint32_t> received;
    std::thread reader([&] {
        Message message;
        while (pair.client.Receive(&message)) {
            if (message.payload.size() < 4) continue;
            uint32_t number = 0;
            for (std::size_t i = 0; i < 4; ++i) number |= static_cast<uint32_t>(message.payload[i]) << (8 * i);
            received.push_back(number);
        }
    });
    for (uint32_t i = 0; i < kQueued; ++i) {
        std::vector<uint8_t> payload(8'000, 0);
        for (std::size_t b = 0; b < 4; ++b) payload[b] = static_cast<uint8_t>(i >> (8 * b));
        ASSERT_TRUE(pair.server.Send(Message{static_cast<uint16_t>(MessageType::Block), std::move(payload)}));
    }
    pair.server.Close();
    EXPECT_FALSE(pair.server.Send(MakePingMessage(1)));
    // The close reaches the reader once everything queued before it was written.
    reader.join();
    ASSERT_EQ(received.size(), kQueued);
    for (uint32_t i = 0; i < kQueued; ++i) EXPECT_EQ(received[i], i);
}

TEST(PeerSessionSendQueue, CloseGivesUpAtOnceOnAWriterStuckOnAPeerThatDoesNotRead) {
    SessionPair pair;
    pair.server.StartSendQueue();
    ASSERT_TRUE(FillUntilTheWriterWaits(pair.server));
    const auto before = std::chrono::steady_clock::now();
    pair.server.Close();
    EXPECT_LT(std::chrono::steady_clock::now() - before, Scaled(1s));
    EXPECT_FALSE(pair.server.Send(MakePingMessage(1)));
}

TEST(PeerSessionSendQueue, AnAnswerWaitsUntilTheLastOneIsWrittenAndAPeerThatKeepsAskingGoes) {
    SessionPair pair;
    pair.server.StartSendQueue();
    const Message answer{static_cast<uint16_t>(MessageType::Headers), std::vector<uint8_t>(160'000, 7)};

    // A peer that reads gets each answer it asks for.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(pair.server.AdmitAnswer(MessageType::Headers));
        ASSERT_TRUE(pair.server.Send(answer));
        Message message;
        ASSERT_TRUE(pair.client.Receive(&message));
        EXPECT_EQ(message.type, answer.type);
        ASSERT_TRUE(test::WaitFor([&] { return pair.server.UnsentBytes() == 0; }));
    }

    // It stops reading: the next answer stays unsent behind the writer, and further requests
    // are refused until the peer has asked kMaxRefusedAnswers times, which ends the connection.
    ASSERT_TRUE(FillUntilTheWriterWaits(pair.server));
    ASSERT_TRUE(pair.server.AdmitAnswer(MessageType::Headers));
    ASSERT_TRUE(pair.server.Send(answer));
    testing::internal::CaptureStderr();
    for (uint32_t i = 1; i < PeerSession::kMaxRefusedAnswers; ++i) {
        EXPECT_FALSE(pair.server.AdmitAnswer(MessageType::Headers));
    }
    EXPECT_TRUE(pair.server.Send(MakePingMessage(1)));  // still connected
    EXPECT_FALSE(pair.server.AdmitAnswer(MessageType::Headers));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(pair.server.Send(MakePingMessage(2)));
    EXPECT_NE(err.find("[net] disconnecting peer 127.0.0.1: it does not read (" +
                       std::to_string(PeerSession::kMaxRefusedAnswers) +
                       " requests while an earlier answer waits unsent)\n"),
              std::string::npos)
        << err;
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

// A GETDATA is answered with up to 16 blocks of up to 1 MB, twice what may wait unsent. A peer
// that sent two such requests and reads at 20 MB/s, a fast link, gets every answer: they wait
// for room instead of cutting it off (loopback's socket buffers hold about as much as one
// request's answers, so the second one is what reaches the bound here).
TEST(PeerSessionSendQueue, ASlowButReadingPeerGetsEveryAnswerItAskedFor) {
    SessionPair pair;
    pair.server.StartSendQueue();
    constexpr int kAnswers = 32;
    std::atomic<int> received{0};
    std::thread reader([&] {
        Message message;
        while (received.load() < kAnswers && pair.client.Receive(&message)) {
            if (message.type == static_cast<uint16_t>(MessageType::Block)) ++received;
            std::this_thread::sleep_for(50ms);
        }
    });
    testing::internal::CaptureStderr();
    int answered = 0;
    while (answered < kAnswers && pair.server.SendAnswer(LargeAnswer(static_cast<uint8_t>(answered)))) ++answered;
    const bool all = test::WaitFor([&] { return received.load() == kAnswers; }, Scaled(30s));
    const std::string err = testing::internal::GetCapturedStderr();
    pair.client.Close();
    reader.join();
    EXPECT_EQ(answered, kAnswers);
    EXPECT_TRUE(all) << received.load() << " of " << kAnswers;
    EXPECT_EQ(err.find("[net] disconnecting peer"), std::string::npos) << err;
}

// A requester of many large answers that pauses reading after the first one and pings us is
// heard at once: the thread that handles its requests (and its PONGs, which keep it from going
// idle) does not wait for room for the answers. Once it reads on it gets every answer, in order.
TEST(PeerSessionSendQueue, AnswersWaitingForRoomDoNotStopThePeerBeingRead) {
    SessionPair pair;
    pair.server.StartSendQueue();
    // Three requests' worth of 1 MB answers: far more than the socket buffers and the half of
    // the queue's bound that answers may fill.
    constexpr int kAnswers = 48;
    std::atomic<int> pings{0};
    std::atomic<bool> answered{false};
    std::thread handler([&] {
        Message message;
        while (pair.server.Receive(&message)) {
            uint64_t nonce = 0;
            if (!ParsePingMessage(message, &nonce)) continue;
            if (nonce != 0) {
                ++pings;
                continue;
            }
            for (int i = 0; i < kAnswers; ++i) {
                if (!pair.server.SendAnswer(LargeAnswer(static_cast<uint8_t>(i)))) return;
            }
            answered.store(true);
        }
    });
    testing::internal::CaptureStderr();
    ASSERT_TRUE(pair.client.Send(MakePingMessage(0)));
    Message message;
    ASSERT_TRUE(pair.client.Receive(&message));
    EXPECT_EQ(message.payload.front(), 0);
    // The requester reads nothing more for now, but pings.
    ASSERT_TRUE(pair.client.Send(MakePingMessage(1)));
    const bool heard = test::WaitFor([&] { return pings.load() == 1; }, Scaled(5s));
    EXPECT_TRUE(answered.load());
    std::vector<uint8_t> order;
    while (heard && order.size() + 1 < kAnswers && pair.client.Receive(&message)) {
        if (message.type == static_cast<uint16_t>(MessageType::Block)) order.push_back(message.payload.front());
    }
    const std::string err = testing::internal::GetCapturedStderr();
    pair.client.Close();
    pair.server.Close();
    handler.join();
    EXPECT_TRUE(heard) << "the ping waited behind the answers";
    ASSERT_EQ(order.size() + 1, static_cast<std::size_t>(kAnswers));
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], static_cast<uint8_t>(i + 1));
    EXPECT_EQ(err.find("[net] disconnecting peer"), std::string::npos) << err;
}

}  // namespace
}  // namespace brivane::net
