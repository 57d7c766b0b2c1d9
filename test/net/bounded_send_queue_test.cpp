// The send queue's rules on a fake connection whose writes the test holds and releases: every
// way the queue cuts a peer off is reported once with its reason, and an answer waits for the
// answers before it instead of counting against the cut.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "net/bounded_send_queue.h"
#include "net/message.h"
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
            cv_.wait(lock, [this] { return open_ || broken_; });
            if (broken_) return false;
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
    std::vector<std::size_t> written_;
    std::vector<std::string> cuts_;
};

Message Sized(MessageType type, std::size_t payload) {
    return Message{static_cast<uint16_t>(type), std::vector<uint8_t>(payload, 1)};
}

BoundedSendQueue::Limits SmallLimits() {
    BoundedSendQueue::Limits limits;
    limits.max_unsent_bytes = 4096;
    limits.max_refused_answers = 3;
    limits.answer_stall_nanos = 200'000'000;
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
             EXPECT_EQ(queue.PushAnswer(Sized(MessageType::Block, 1500)), BoundedSendQueue::PushResult::kQueued);
             EXPECT_EQ(queue.PushAnswer(Sized(MessageType::Block, 1500)), BoundedSendQueue::PushResult::kClosed);
         },
         "it does not read (an answer waited 200 ms while nothing was written)"},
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

TEST(BoundedSendQueue, AnAnswerWaitsForRoomWhileThePeerReadsAndOwnMessagesStillFit) {
    FakeLink link;
    BoundedSendQueue queue(SmallLimits());
    ASSERT_TRUE(queue.Start(link.Make()));
    // Answers fill half the bound; the next one waits rather than cutting the peer off.
    ASSERT_EQ(queue.PushAnswer(Sized(MessageType::Block, 900)), BoundedSendQueue::PushResult::kQueued);
    ASSERT_EQ(queue.PushAnswer(Sized(MessageType::Block, 900)), BoundedSendQueue::PushResult::kQueued);
    auto third = std::async(std::launch::async, [&] { return queue.PushAnswer(Sized(MessageType::Block, 900)); });
    EXPECT_EQ(third.wait_for(50ms), std::future_status::timeout);
    // Our own messages use the other half meanwhile.
    EXPECT_EQ(queue.Push(Sized(MessageType::Inv, 1500)), BoundedSendQueue::PushResult::kQueued);
    link.Open();
    EXPECT_EQ(third.get(), BoundedSendQueue::PushResult::kQueued);
    EXPECT_TRUE(brivane::net::test::WaitFor([&] { return link.Written() == 4; }, Scaled(5000ms)));
    EXPECT_TRUE(link.Cuts().empty());
}

}  // namespace
}  // namespace brivane::net
