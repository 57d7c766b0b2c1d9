// The redial schedule of operator-named peers over chosen times: a target is due a short first
// delay after it was named or lost, each failed dial doubles the wait up to the longest one, a
// session worth having (one that lasted or delivered) starts the back-off again while short empty
// sessions count as failures, and a target the operator let go is never due until it is named
// again.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "net/manual_peers.h"
#include "test_util/clock_units.h"

namespace brivane::net {
namespace {

using brivane::test::kSecond;
constexpr int64_t kT0 = 1000 * kSecond;

std::vector<std::string> DueEndpoints(const ManualPeers& peers, int64_t now) {
    std::vector<std::string> endpoints;
    for (const ManualPeers::Target& target : peers.Due(now)) endpoints.push_back(target.endpoint);
    return endpoints;
}

TEST(ManualPeers, FirstRedialSoonAfterTheLossThenDoublingUpToTheLongestWait) {
    ManualPeers peers(std::chrono::seconds(2), std::chrono::seconds(60));
    peers.Add("10.0.0.1", 9000, kT0);
    EXPECT_EQ(DueEndpoints(peers, kT0 + 2 * kSecond - 1), std::vector<std::string>{});
    EXPECT_EQ(DueEndpoints(peers, kT0 + 2 * kSecond), std::vector<std::string>{"10.0.0.1:9000"});

    // Failed dials: the waits double from the first delay and stop at the longest.
    int64_t now = kT0 + 2 * kSecond;
    for (const int64_t wait : {4, 8, 16, 32, 60, 60}) {
        peers.NoteDialled("10.0.0.1:9000", /*connected=*/false, now);
        EXPECT_TRUE(peers.Due(now + wait * kSecond - 1).empty()) << "wait " << wait;
        ASSERT_EQ(DueEndpoints(peers, now + wait * kSecond), std::vector<std::string>{"10.0.0.1:9000"})
            << "wait " << wait;
        now += wait * kSecond;
    }

    // Connected for a long while, then lost: the back-off starts again from the first delay.
    peers.NoteDialled("10.0.0.1:9000", /*connected=*/true, now);
    EXPECT_EQ(peers.NoteLost("10.0.0.1:9000", now + 500 * kSecond, {now, false}), std::nullopt);
    EXPECT_TRUE(peers.Due(now + 501 * kSecond).empty());
    EXPECT_EQ(DueEndpoints(peers, now + 502 * kSecond), std::vector<std::string>{"10.0.0.1:9000"});
    peers.NoteDialled("10.0.0.1:9000", /*connected=*/false, now + 502 * kSecond);
    EXPECT_EQ(DueEndpoints(peers, now + 506 * kSecond), std::vector<std::string>{"10.0.0.1:9000"});
}

// A peer that completes each handshake and hangs up at once: every short empty session waits
// twice as long as the one before, one line tells of it, and a session that lasted a minute or
// delivered something starts over from the first delay.
TEST(ManualPeers, ShortEmptySessionsBackOffLikeFailedDials) {
    const std::string endpoint = "10.0.0.1:9000";
    const struct {
        const char* name;
        ManualPeers::EndedSession (*worth_having)(int64_t now);
    } resets[] = {
        {"lasted a minute", [](int64_t now) { return ManualPeers::EndedSession{now - 60 * kSecond, false}; }},
        {"delivered", [](int64_t now) { return ManualPeers::EndedSession{now - kSecond, true}; }},
    };
    for (const auto& reset : resets) {
        SCOPED_TRACE(reset.name);
        ManualPeers peers(std::chrono::seconds(2), std::chrono::seconds(60));
        peers.Add("10.0.0.1", 9000, kT0);
        int64_t now = kT0 + 2 * kSecond;
        std::vector<std::string> lines;
        for (const int64_t wait : {4, 8, 16, 32, 60, 60}) {
            peers.NoteDialled(endpoint, /*connected=*/true, now);
            // Connected at once, gone 59 s later with nothing delivered.
            const int64_t lost = now + 59 * kSecond;
            if (auto line = peers.NoteLost(endpoint, lost, {now, false})) lines.push_back(*line);
            EXPECT_TRUE(peers.Due(lost + wait * kSecond - 1).empty()) << "wait " << wait;
            ASSERT_EQ(DueEndpoints(peers, lost + wait * kSecond), std::vector<std::string>{endpoint}) << "wait " << wait;
            now = lost + wait * kSecond;
        }
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("[net] manual peer 10.0.0.1:9000 keeps ending its sessions at once", 0), 0u) << lines[0];

        peers.NoteDialled(endpoint, /*connected=*/true, now);
        EXPECT_EQ(peers.NoteLost(endpoint, now + 60 * kSecond, reset.worth_having(now + 60 * kSecond)), std::nullopt);
        EXPECT_EQ(DueEndpoints(peers, now + 62 * kSecond), std::vector<std::string>{endpoint});
        // The count starts over too: the next run of short sessions is told of once more.
        now += 62 * kSecond;
        for (int i = 0; i < 2; ++i) {
            if (auto line = peers.NoteLost(endpoint, now, {now, false})) lines.push_back(*line);
        }
        EXPECT_EQ(lines.size(), 2u);
    }
}

TEST(ManualPeers, ALetGoTargetIsNeverDueUntilNamedAgain) {
    ManualPeers peers(std::chrono::seconds(2), std::chrono::seconds(60));
    peers.Add("10.0.0.1", 9000, kT0);
    peers.Add("::1", 9001, kT0);
    EXPECT_EQ(DueEndpoints(peers, kT0 + 2 * kSecond), (std::vector<std::string>{"10.0.0.1:9000", "[::1]:9001"}));

    EXPECT_TRUE(peers.Release("[::1]:9001"));
    EXPECT_FALSE(peers.Release("10.0.0.9:9000"));
    peers.NoteLost("[::1]:9001", kT0 + 3 * kSecond, {kT0, true});
    EXPECT_FALSE(peers.Contains("[::1]:9001"));
    EXPECT_EQ(peers.Endpoints(), std::vector<std::string>{"10.0.0.1:9000"});
    EXPECT_EQ(DueEndpoints(peers, kT0 + 3600 * kSecond), std::vector<std::string>{"10.0.0.1:9000"});

    // Named again (in its bracketed form): kept, on the first delay.
    peers.Add("[::1]", 9001, kT0 + 4000 * kSecond);
    EXPECT_TRUE(peers.Contains("[::1]:9001"));
    EXPECT_EQ(DueEndpoints(peers, kT0 + 4001 * kSecond), std::vector<std::string>{"10.0.0.1:9000"});
    EXPECT_EQ(DueEndpoints(peers, kT0 + 4002 * kSecond), (std::vector<std::string>{"10.0.0.1:9000", "[::1]:9001"}));
}

TEST(ManualPeers, AFirstDelayLongerThanTheLongestWaitIsCut) {
    ManualPeers peers(std::chrono::seconds(2), std::chrono::milliseconds(200));
    peers.Add("10.0.0.1", 9000, kT0);
    EXPECT_EQ(DueEndpoints(peers, kT0 + kSecond / 5), std::vector<std::string>{"10.0.0.1:9000"});
}

}  // namespace
}  // namespace brivane::net
