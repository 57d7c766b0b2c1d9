// The outstanding GETHEADERS requests of one peer: which HEADERS arrivals they settle.
#include "node/block_sync_header_requests.h"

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
    requests.Add(300);  // ignored: the bound holds
    EXPECT_TRUE(requests.Settle(50));
    EXPECT_FALSE(requests.Full());
    requests.Add(300);
    requests.Expire(250);  // the request of deadline 200 is over
    EXPECT_FALSE(requests.Full());
    EXPECT_TRUE(requests.Settle(300));
    EXPECT_TRUE(requests.Empty());
}

}  // namespace
}  // namespace brivane::node
