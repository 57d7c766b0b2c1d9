// The send queue's rules on a fake connection whose writes the test holds and releases: every
// way the queue cuts a peer off is reported once with its reason, and an answer that finds no
// room waits in the queue, never on the caller, and goes out in order once room frees.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/bounded_send_queue.h"
#include "net/message.h"
#include "net/peer_session_clock.h"
#include "net/peer_test_util.h"
#include "test_util/time_scale.h"

namespace brivane::net {
namespace {

using namespace std::chrono_literals;
using brivane::test::Scaled;

// A connection whose writes wait until the test opens it, or fail once it is broken.
class FakeLink {
public:
    BoundedSendQueue::Link Make() {
        BoundedSendQueue::Link link;
        link.write = [this](const Message& message) {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [this] { return open_ || broken_ || credits_ > 0; });
            if (broken_) return false;
            if (!open_) --credits_;
            written_.push_back(message.payload.size());
            return true;
        };
        link.write_error = [] { return std::string("connection reset"); };
        link.cut = [this](const std::string& reason) {
            std::lock_guard lock(mutex_);
            cuts_.push_back(reason);
        };
        return link;
    }
    void Open() { Set(&open_); }
    void Break() { Set(&broken_); }
    std::vector<std::string> Cuts() {
        std::lock_guard lock(mutex_);
        return cuts_;
    }
    std::size_t Written() {
        std::lock_guard lock(mutex_);
        return written_.size();
    }
    // Payload sizes of the written messages, in write order.
    std::vector<std::size_t> Sizes() {
        std::lock_guard lock(mutex_);
        return written_;
    }
    // Lets exactly one more write through.
    void OpenOnce() {
        {
            std::lock_guard lock(mutex_);
            ++credits_;
        }
        cv_.notify_all();
    }

private:
    void Set(bool* flag) {
        {
            std::lock_guard lock(mutex_);
            *flag = true;
        }
        cv_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
    bool broken_ = false;
    int credits_ = 0;
    std::vector<std::size_t> written_;
    std::vector<std::string> cuts_;
};

Message Sized(MessageType type, std::size_t payload) {
    return Message{static_cast<uint16_t>(type), std::vector<uint8_t>(payload, 1)};
}

// An answer of `payload` bytes, counting how often it was built.
BoundedSendQueue::AnswerSource Answer(std::size_t payload, std::atomic<int>* builds = nullptr) {
    return [payload, builds]() -> std::optional<Message> {
        if (builds != nullptr) ++*builds;
        return Sized(MessageType::Block, payload);
    };
}

BoundedSendQueue::Limits SmallLimits() {
    BoundedSendQueue::Limits limits;
    limits.max_unsent_bytes = 4096;
    limits.max_refused_answers = 3;
    limits.answer_stall_nanos = 200'000'000;
    limits.max_pending_answers = 2;
    return limits;
}

TEST(BoundedSendQueue, EveryCutIsReportedOnceWithItsReason) {
    const struct {
        const char* name;
        // Drives the queue, whose link never writes, until it cuts the peer off.
        void (*drive)(BoundedSendQueue&, FakeLink&);
        std::string reason;
    } cases[] = {
        {"unsent bytes past the bound",
         [](BoundedSendQueue& queue, FakeLink&) {
             while (queue.Push(Sized(MessageType::Inv, 1000)) == BoundedSendQueue::PushResult::kQueued) {
             }
         },
         "it does not read (over 4096 bytes wait unsent)"},
        {"requests while an answer waits",
         [](BoundedSendQueue& queue, FakeLink&) {
             EXPECT_TRUE(queue.AdmitAnswer(MessageType::Headers));
             EXPECT_EQ(queue.Push(Sized(MessageType::Headers, 10)), BoundedSendQueue::PushResult::kQueued);
             for (int i = 0; i < 3; ++i) EXPECT_FALSE(queue.AdmitAnswer(MessageType::Headers));
         },
         "it does not read (3 requests while an earlier answer waits unsent)"},
        {"an answer that finds no room while nothing is written",
         [](BoundedSendQueue& queue, FakeLink&) {
             EXPECT_EQ(queue.PushAnswer(Answer(1500)), BoundedSendQueue::PushResult::kQueued);
             // Accepted at once; the cut comes from the queue once the wait has lasted.
             EXPECT_EQ(queue.PushAnswer(Answer(1500)), BoundedSendQueue::PushResult::kQueued);
         },
         "it does not read (an answer waited 200 ms while nothing was written)"},
        {"requests while the line of waiting answers is full",
         [](BoundedSendQueue& queue, FakeLink&) {
             // One written (held by the link), one built and waiting for room, two pending:
             // the line is full, and the third refusal in a row cuts the peer off.
             for (int i = 0; i < 4; ++i) {
                 EXPECT_EQ(queue.PushAnswer(Answer(1500)), BoundedSendQueue::PushResult::kQueued) << i;
             }
             for (int i = 0; i < 3; ++i) {
                 EXPECT_EQ(queue.PushAnswer(Answer(10)), BoundedSendQueue::PushResult::kRefused) << i;
             }
         },
         "it does not read (3 requests while an earlier answer waits unsent)"},
        {"a failed write",
         [](BoundedSendQueue& queue, FakeLink& link) {
             EXPECT_EQ(queue.Push(Sized(MessageType::Ping, 8)), BoundedSendQueue::PushResult::kQueued);
             link.Break();
         },
         "a write failed (connection reset)"},
    };
    for (const auto& c : cases) {
        FakeLink link;
        BoundedSendQueue queue(SmallLimits());
        ASSERT_TRUE(queue.Start(link.Make())) << c.name;
        c.drive(queue, link);
        EXPECT_TRUE(brivane::net::test::WaitFor([&] { return !link.Cuts().empty(); }, Scaled(5000ms))) << c.name;
        // Cut: nothing more is queued, and the cut is not reported again.
        EXPECT_EQ(queue.Push(Sized(MessageType::Ping, 8)), BoundedSendQueue::PushResult::kClosed) << c.name;
        EXPECT_FALSE(queue.AdmitAnswer(MessageType::Headers)) << c.name;
        link.Break();
        EXPECT_EQ(link.Cuts(), std::vector<std::string>{c.reason}) << c.name;
    }
}

TEST(BoundedSendQueue, AnswersWaitInTheQueueNotOnTheCallerAndGoOutInOrderAsRoomFrees) {
    FakeLink link;
    BoundedSendQueue queue(SmallLimits());
    ASSERT_TRUE(queue.Start(link.Make()));
    std::atomic<int> builds{0};
    // Answers may fill half the bound (2048 bytes). The first is built on the calling thread
    // and queued; each later one returns at once and waits for room, built no earlier than
    // room frees (one built answer waits at most).
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(queue.PushAnswer(Answer(1101, &builds)), BoundedSendQueue::PushResult::kQueued);
    ASSERT_EQ(queue.PushAnswer(Answer(1102, &builds)), BoundedSendQueue::PushResult::kQueued);
    ASSERT_EQ(queue.PushAnswer(Answer(1103, &builds)), BoundedSendQueue::PushResult::kQueued);
    EXPECT_LT(std::chrono::steady_clock::now() - started, Scaled(100ms));
    EXPECT_EQ(builds.load(), 2);
    // Our own messages use the other half meanwhile, ahead of the waiting answers.
    EXPECT_EQ(queue.Push(Sized(MessageType::Inv, 1500)), BoundedSendQueue::PushResult::kQueued);
    EXPECT_EQ(queue.LastAnswerWritten(), 0);

    // The first answer goes; the INV queued before the others keeps them waiting, unbuilt.
    link.OpenOnce();
    EXPECT_TRUE(brivane::net::test::WaitFor([&] { return queue.LastAnswerWritten() > 0; }, Scaled(5000ms)));
    EXPECT_EQ(builds.load(), 2);
    link.Open();
    EXPECT_TRUE(brivane::net::test::WaitFor([&] { return link.Written() == 4; }, Scaled(5000ms)));
    EXPECT_EQ(builds.load(), 3);
    EXPECT_EQ(link.Sizes(), (std::vector<std::size_t>{1101, 1500, 1102, 1103}));
    EXPECT_TRUE(link.Cuts().empty());
    EXPECT_EQ(queue.UnsentBytes(), 0u);
}

TEST(BoundedSendQueue, AnswerThatIsGoneIsLeftOutAndClosingDropsTheWaitingOnes) {
    FakeLink link;
    BoundedSendQueue queue(SmallLimits());
    ASSERT_TRUE(queue.Start(link.Make()));
    std::atomic<int> builds{0};
    const BoundedSendQueue::AnswerSource gone = [&builds]() -> std::optional<Message> {
        ++builds;
        return std::nullopt;
    };
    EXPECT_EQ(queue.PushAnswer(gone), BoundedSendQueue::PushResult::kQueued);  // nothing to send
    ASSERT_EQ(queue.PushAnswer(Answer(1500)), BoundedSendQueue::PushResult::kQueued);
    ASSERT_EQ(queue.PushAnswer(Answer(1501)), BoundedSendQueue::PushResult::kQueued);  // waits, built
    EXPECT_EQ(queue.PushAnswer(gone), BoundedSendQueue::PushResult::kQueued);           // waits, pending
    EXPECT_EQ(queue.PushAnswer(Answer(1502, &builds)), BoundedSendQueue::PushResult::kQueued);
    link.OpenOnce();
    // The gone answer is built on the writer and left out; the next one waits in its place.
    EXPECT_TRUE(brivane::net::test::WaitFor([&] { return builds.load() == 3; }, Scaled(5000ms)));
    // Closing writes what was queued, not the answers still waiting for room.
    std::thread opener([&] {
        std::this_thread::sleep_for(20ms);
        link.Open();
    });
    queue.Flush();
    opener.join();
    EXPECT_EQ(queue.PushAnswer(Answer(10)), BoundedSendQueue::PushResult::kClosed);
    (void)queue.Drop();
    EXPECT_TRUE(brivane::net::test::WaitFor([&] { return link.Written() == 2; }, Scaled(5000ms)));
    EXPECT_EQ(link.Sizes(), (std::vector<std::size_t>{1500, 1501}));
    EXPECT_TRUE(link.Cuts().empty());
}

// A peer that reads slowly but steadily takes each large answer in many small sends: the write
// of one answer outlasts the stall limit, yet bytes keep moving, so the answers waiting behind it
// are a slow link, not a peer that does not read. Once the bytes stop, the wait is a stall again.
TEST(BoundedSendQueue, AWriteThatKeepsMovingBytesIsProgressAndOneThatStopsIsNot) {
    std::atomic<int64_t> moved_at{0};
    std::atomic<bool> moving{true};
    std::atomic<int> written{0};
    std::mutex cuts_mutex;
    std::vector<std::string> cuts;
    BoundedSendQueue::Link link;
    link.write = [&](const Message&) {
        // 320 ms per answer, some bytes every 40 ms; the stall limit is 200 ms.
        for (int step = 0; step < 8; ++step) {
            std::this_thread::sleep_for(40ms);
            if (moving.load()) moved_at.store(SteadyClockNanos());
        }
        ++written;
        return true;
    };
    link.write_error = [] { return std::string("connection reset"); };
    link.cut = [&](const std::string& reason) {
        std::lock_guard lock(cuts_mutex);
        cuts.push_back(reason);
    };
    link.bytes_moved_at = [&] { return moved_at.load(); };
    const auto cut_reasons = [&] {
        std::lock_guard lock(cuts_mutex);
        return cuts;
    };

    BoundedSendQueue queue(SmallLimits());
    ASSERT_TRUE(queue.Start(link));
    // Each answer fills the answers' half of the bound: the later ones wait while one is written.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(queue.PushAnswer(Answer(1500)), BoundedSendQueue::PushResult::kQueued);
    EXPECT_TRUE(brivane::net::test::WaitFor([&] { return written.load() == 3; }, Scaled(5000ms)));
    EXPECT_EQ(cut_reasons(), std::vector<std::string>{});

    moving.store(false);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(queue.PushAnswer(Answer(1500)), BoundedSendQueue::PushResult::kQueued);
    EXPECT_TRUE(brivane::net::test::WaitFor([&] { return !cut_reasons().empty(); }, Scaled(5000ms)));
    EXPECT_EQ(cut_reasons(),
              std::vector<std::string>{"it does not read (an answer waited 200 ms while nothing was written)"});
    (void)queue.Drop();
}

// The writer waits for the link's frame window rather than write into a full one. That wait is our
// own, not the peer's: answers waiting behind it longer than the stall limit are no stall. And it
// ends when the queue closes: Flush gives up at its bound, Drop ends the writer at once.
TEST(BoundedSendQueue, AWaitForTheFrameWindowIsNoStallAndEndsWhenTheQueueCloses) {
    FakeLink fake;
    fake.Open();
    // Longer than the stall limit.
    std::atomic<int64_t> room_at{SteadyClockNanos() + std::chrono::nanoseconds(500ms).count()};
    BoundedSendQueue::Link link = fake.Make();
    link.send_room_in = [&] { return std::max<int64_t>(0, room_at.load() - SteadyClockNanos()); };
    BoundedSendQueue::Limits limits = SmallLimits();  // a 200 ms stall limit
    limits.close_flush_nanos = std::chrono::nanoseconds(300ms).count();
    // Destroyed by the test, to time how soon its writer ends.
    std::optional<BoundedSendQueue> queue(std::in_place, limits);
    ASSERT_TRUE(queue->Start(link));
    // Each fills the answers' half of the bound: two of them wait for room behind the first.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(queue->PushAnswer(Answer(1500)), BoundedSendQueue::PushResult::kQueued);
    EXPECT_TRUE(brivane::net::test::WaitFor([&] { return fake.Written() == 3; }, Scaled(5000ms)));
    EXPECT_GE(SteadyClockNanos(), room_at.load());
    EXPECT_EQ(fake.Cuts(), std::vector<std::string>{});

    room_at.store(SteadyClockNanos() + 3'600'000'000'000);
    ASSERT_EQ(queue->Push(Sized(MessageType::Ping, 8)), BoundedSendQueue::PushResult::kQueued);
    const auto began = std::chrono::steady_clock::now();
    queue->Flush();
    const auto flushed = std::chrono::steady_clock::now();
    EXPECT_GE(flushed - began, 290ms);
    EXPECT_LT(flushed - began, Scaled(1500ms));
    queue.reset();  // drops the queue and joins the writer
    EXPECT_LT(std::chrono::steady_clock::now() - flushed, Scaled(500ms));
    EXPECT_EQ(fake.Written(), 3U);
    EXPECT_EQ(fake.Cuts(), std::vector<std::string>{});
}

}  // namespace
}  // namespace brivane::net
