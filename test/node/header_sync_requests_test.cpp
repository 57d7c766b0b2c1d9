// The outstanding GETHEADERS requests of one peer: which HEADERS arrivals they settle.
#include "node/header_sync_requests.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace brivane::node {
namespace {

TEST(HeaderRequests, EachRequestSettlesOneAnswerUpToAndIncludingItsDeadline) {
    const struct {
        const char* name;
        std::vector<int64_t> deadlines;  // requests added, oldest first
        std::vector<int64_t> arrivals;   // HEADERS arrival times
        std::vector<bool> solicited;     // expected outcome of each arrival
    } cases[] = {
        {"none sent", {}, {5}, {false}},
        {"at the deadline", {100}, {100}, {true}},
        {"one nanosecond late", {100}, {101}, {false}},
        {"a second answer to one request", {100}, {10, 20}, {true, false}},
        {"two requests, two answers, one more", {100, 200}, {10, 20, 30}, {true, true, false}},
        {"the older expired, the newer not", {100, 200}, {150, 160}, {true, false}},
        {"both expired", {100, 200}, {201}, {false}},
    };
    for (const auto& entry : cases) {
        HeaderRequests requests;
        for (const int64_t deadline : entry.deadlines) requests.Add(deadline);
        for (std::size_t i = 0; i < entry.arrivals.size(); ++i) {
            EXPECT_EQ(requests.Settle(entry.arrivals[i]), entry.solicited[i]) << entry.name << ", arrival " << i;
        }
    }
}

TEST(HeaderRequests, FullAtTheBoundUntilARequestSettlesOrExpires) {
    HeaderRequests requests;
    EXPECT_TRUE(requests.Empty());
    requests.Add(100);
    EXPECT_FALSE(requests.Full());
    requests.Add(200);
    EXPECT_TRUE(requests.Full());
    // An announced block may still be asked for, up to the larger bound.
    EXPECT_FALSE(requests.FullForAnnouncement());
    requests.Add(300);
    EXPECT_TRUE(requests.FullForAnnouncement());
    requests.Add(400);  // ignored: the bound holds
    EXPECT_TRUE(requests.Settle(50));
    EXPECT_TRUE(requests.Full());
    EXPECT_TRUE(requests.Settle(60));
    EXPECT_FALSE(requests.Full());
    requests.Add(400);
    requests.Expire(350);  // the request of deadline 300 is over
    EXPECT_FALSE(requests.Full());
    EXPECT_TRUE(requests.Settle(400));
    EXPECT_TRUE(requests.Empty());
}

// A peer answers in order: an answer that starts on a later request's tip settles the requests
// sent before it too, which drew silence; requests from one tip are settled one at a time.
TEST(HeaderRequests, AnAnswerFromALaterRequestsTipSettlesTheOlderOnes) {
    primitives::Hash256 tip_a;
    tip_a[0] = 0xa;
    primitives::Hash256 tip_b;
    tip_b[0] = 0xb;
    primitives::Hash256 elsewhere;
    elsewhere[0] = 0xe;
    const struct {
        const char* name;
        std::vector<primitives::Hash256> sent_from;      // requests added, oldest first
        std::vector<primitives::Hash256> answered_from;  // each answer's first parent
        std::vector<bool> solicited;
    } cases[] = {
        {"silent, then answered from a later tip", {tip_a, tip_b}, {tip_b, tip_b}, {true, false}},
        {"both answered in order", {tip_a, tip_b}, {tip_a, tip_b}, {true, true}},
        {"one tip twice: a duplicate answer still counts", {tip_a, tip_a}, {tip_a, tip_a}, {true, true}},
        {"an answer from no request's tip settles the oldest", {tip_a, tip_b}, {elsewhere, tip_b}, {true, true}},
        {"silent, silent, then the latest", {tip_a, tip_a, tip_b}, {tip_b, tip_a}, {true, false}},
    };
    for (const auto& entry : cases) {
        HeaderRequests requests;
        for (const primitives::Hash256& from : entry.sent_from) requests.Add(1000, from);
        for (std::size_t i = 0; i < entry.answered_from.size(); ++i) {
            EXPECT_EQ(requests.Settle(10, entry.answered_from[i]), entry.solicited[i])
                << entry.name << ", answer " << i;
        }
    }
}

}  // namespace
}  // namespace brivane::node
