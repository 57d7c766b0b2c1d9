// A peer that reads large answers slowly but steadily is served to the last one: the writer's
// send mark moves while a frame is still going out, so the queue's stall limit, shorter than one
// frame takes such a peer, does not cut it. One that stops reading is still cut by that limit. And
// what queues behind a large answer meanwhile goes out paced below the frame window, so that
// neither end cuts the other for it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/bounded_send_queue.h"
#include "net/frame.h"
#include "net/framed_connection.h"
#include "net/message.h"
#include "net/peer_session.h"
#include "net/peer_test_util.h"
#include "net/session_pair_util.h"
#include "net/throttled_pipe.h"
#include "test_util/time_scale.h"

namespace brivane::net {
namespace {

using namespace std::chrono_literals;
using brivane::test::Scaled;

constexpr std::size_t kBlockBytes = 1'000'000;

BoundedSendQueue::AnswerSource BlockAnswer(uint8_t fill) {
    return [fill]() -> std::optional<Message> {
        return Message{static_cast<uint16_t>(MessageType::Block), std::vector<uint8_t>(kBlockBytes, fill)};
    };
}

// The queue's rules scaled down with the link. In production an answer may wait 30 s while
// nothing is written, and a 40 kB/s reader takes 26 s for a 1 MB block, longer still for the
// megabyte and more that the kernel lets drain before it wakes a writer blocked on a full send
// buffer. Here the reader takes a block in half a second, the limit is 400 ms, and answers may
// fill only 1 MB of the queue, so the later ones wait for room while the earlier ones go out.
BoundedSendQueue::Limits ScaledDown() {
    BoundedSendQueue::Limits limits;
    limits.answer_stall_nanos = std::chrono::nanoseconds(Scaled(400ms)).count();
    limits.max_unsent_bytes = 2u << 20;
    return limits;
}

// A server session whose peer sits behind a ThrottledPipe, with a client that reads whatever the
// pipe lets through and counts the blocks.
struct SlowPeer {
    std::unique_ptr<test::ThrottledPipe> pipe;
    test::SessionPair pair{[this](uint16_t port) {
        pipe = std::make_unique<test::ThrottledPipe>(port);
        return pipe->port();
    }};
    std::atomic<int> blocks{0};
    std::atomic<int> pings{0};
    // The connection ended (the server cut it).
    std::atomic<bool> ended{false};
    std::thread reader;

    // Starts the server's send queue under the scaled-down rules and a client that reads at
    // `rate` bytes per second (0: not at all).
    void Serve(int64_t rate) {
        pair.server.StartSendQueue(ScaledDown());
        pipe->SetRate(rate);
        reader = std::thread([this] {
            Message message;
            while (pair.client.Receive(&message)) {
                if (message.type == static_cast<uint16_t>(MessageType::Block)) ++blocks;
                if (message.type == static_cast<uint16_t>(MessageType::Ping)) ++pings;
            }
            ended.store(true);
        });
    }
    ~SlowPeer() {
        pair.server.Close();
        pair.client.Close();
        if (reader.joinable()) reader.join();
        pipe.reset();
    }
};

struct ReaderCase {
    const char* name;
    // Bytes per second the peer takes; 0 stops it.
    int64_t rate;
    // Blocks it asks for: more than the kernel's buffers and the queue hold, so answers wait.
    int blocks;
    bool served;
};

TEST(PeerSessionSlowReader, ASteadyReaderGetsEveryBlockAndOneThatStopsIsCut) {
    const ReaderCase cases[] = {
        {"reads 2 MB/s", 2'000'000, 8, true},
        {"stops reading", 0, 16, false},
    };
    for (const ReaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        SlowPeer peer;
        peer.Serve(c.rate);
        testing::internal::CaptureStderr();
        const auto began = std::chrono::steady_clock::now();
        for (int i = 0; i < c.blocks; ++i) {
            ASSERT_TRUE(peer.pair.server.SendAnswer(BlockAnswer(static_cast<uint8_t>(i))));
        }
        if (c.served) {
            test::WaitFor([&] { return peer.blocks.load() == c.blocks || peer.ended.load(); }, Scaled(30s));
            const bool all = peer.blocks.load() == c.blocks;
            const std::string err = testing::internal::GetCapturedStderr();
            EXPECT_TRUE(all) << peer.blocks.load() << " of " << c.blocks << " blocks after "
                             << std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count()
                             << " s";
            EXPECT_EQ(err.find("[net] disconnecting peer"), std::string::npos) << err;
        } else {
            // Cut once the stall limit has passed with no byte taken, and not before.
            const bool cut = test::WaitFor([&] { return !peer.pair.server.Send(MakePingMessage(1)); }, Scaled(10s));
            const auto took = std::chrono::steady_clock::now() - began;
            // The queue refuses sends before the cut is logged; the line is written before the
            // connection is shut down, so it is there once the reader has seen the end.
            test::WaitFor([&] { return peer.ended.load(); }, Scaled(10s));
            const std::string err = testing::internal::GetCapturedStderr();
            EXPECT_TRUE(cut);
            EXPECT_GE(took, std::chrono::nanoseconds(ScaledDown().answer_stall_nanos));
            EXPECT_NE(err.find("[net] disconnecting peer 127.0.0.1: it does not read (an answer waited "),
                      std::string::npos)
                << err;
            EXPECT_EQ(peer.blocks.load(), 0);
        }
    }
}

// While a large answer goes out to a slow reader, the writer is held inside it, and what is queued
// behind it meanwhile (announcements, pings) is more than one frame window lets go. The writer
// spreads that backlog over windows rather than writing a frame its own window would refuse, and
// the peer, which counts what it receives under the same rule, takes it all without a cut on
// either side: whether the answer ends inside the window it began in or windows later.
TEST(PeerSessionSlowReader, ABacklogBehindALargeAnswerIsPacedBelowTheFrameWindow) {
    const struct {
        const char* name;
        int64_t rate;
    } cases[] = {
        {"the block takes half a window", 2'000'000},
        {"the block takes two windows", 500'000},
    };
    // More than one window lets go.
    constexpr int kBacklog = static_cast<int>(kMaxFramesPerWindow) + 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SlowPeer peer;
        peer.Serve(c.rate);
        testing::internal::CaptureStderr();
        const auto began = std::chrono::steady_clock::now();
        ASSERT_TRUE(peer.pair.server.SendAnswer(BlockAnswer(1)));
        for (int i = 0; i < kBacklog; ++i) {
            ASSERT_TRUE(peer.pair.server.Send(MakePingMessage(static_cast<uint64_t>(i))));
        }
        test::WaitFor([&] { return peer.pings.load() == kBacklog || peer.ended.load(); }, Scaled(30s));
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(peer.blocks.load(), 1);
        EXPECT_EQ(peer.pings.load(), kBacklog) << "after " << took << " s";
        EXPECT_FALSE(peer.ended.load()) << "the reader was cut";
        EXPECT_EQ(err.find("[net] disconnecting peer"), std::string::npos) << err;
    }
}

}  // namespace
}  // namespace brivane::net
