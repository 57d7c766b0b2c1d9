// The redial schedule of operator-named peers over chosen times: a target is due once a redial
// interval has passed since its last attempt and only while no outbound session shows its
// endpoint; taking it counts as an attempt, and adding it again renews its time.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "net/manual_peers.h"
#include "net/peer_session.h"

namespace brivane::net {
namespace {

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kT0 = 1000 * kSecond;

TEST(ManualPeers, DueOncePerIntervalWhileNotConnected) {
    ManualPeers peers(std::chrono::seconds(60));
    peers.Add("10.0.0.1", 9000, kT0);
    peers.Add("::1", 9001, kT0 + 10 * kSecond);
    peers.Add("10.0.0.1", 9000, kT0);  // known: one entry, same time

    const struct {
        int64_t now;
        std::vector<std::string> connected;  // endpoints of the outbound sessions
        std::optional<std::string> dialled;
        const char* why;
    } steps[] = {
        {kT0 + 59 * kSecond, {}, std::nullopt, "less than a minute since the start-up attempt"},
        {kT0 + 60 * kSecond, {"10.0.0.1:9000"}, std::nullopt, "connected"},
        {kT0 + 60 * kSecond, {"10.0.0.1:9001", "10.0.0.2:9000"}, "10.0.0.1:9000", "another port or host"},
        {kT0 + 61 * kSecond, {}, std::nullopt, "the attempt just taken counts"},
        {kT0 + 70 * kSecond, {"[::1]:9001"}, std::nullopt, "an IPv6 target's session shows it bracketed"},
        {kT0 + 70 * kSecond, {}, "[::1]:9001", "due and lost"},
        {kT0 + 120 * kSecond, {}, "10.0.0.1:9000", "a minute after its last attempt"},
        {kT0 + 120 * kSecond, {}, std::nullopt, "one attempt per target and interval"},
    };
    for (const auto& step : steps) {
        const std::optional<ManualPeers::Target> due = peers.TakeDue(step.connected, step.now);
        EXPECT_EQ(due ? std::optional(FormatEndpoint(due->host, due->port)) : std::nullopt, step.dialled)
            << step.why;
    }

    // "addnode" of a known target (here in its bracketed form) has just dialled it: its minute
    // starts again.
    peers.Add("[::1]", 9001, kT0 + 150 * kSecond);
    const std::vector<std::string> first_connected = {"10.0.0.1:9000"};
    EXPECT_FALSE(peers.TakeDue(first_connected, kT0 + 209 * kSecond));
    const std::optional<ManualPeers::Target> due = peers.TakeDue(first_connected, kT0 + 210 * kSecond);
    ASSERT_TRUE(due);
    EXPECT_EQ(due->host, "::1");
}

}  // namespace
}  // namespace brivane::net
