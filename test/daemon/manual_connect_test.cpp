#include "daemon/manual_connect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace brivane::daemon {
namespace {

using namespace std::chrono_literals;

// Long enough for a loaded machine to start every dial thread; a one-by-one walk waits it out
// and then fails the test.
constexpr auto kGateLimit = 10s;

// A dialer whose targets answer as the test scripts them, per host. It records which dials ran
// at once, the order in which the dials ended and the order of Remember.
class ScriptedDialer final : public ManualPeerDialer {
public:
    struct Script {
        bool connected = false;
        std::string reason;
        // Held until this holds (checked under the lock, woken by every start and end), or
        // kGateLimit passed: then the dial fails with "gate not reached".
        std::function<bool(const ScriptedDialer&)> gate;
    };

    explicit ScriptedDialer(std::map<std::string, Script> scripts) : scripts_(std::move(scripts)) {}

    ManualDialResult Dial(const ConnectTarget& target) override {
        const Script& script = scripts_.at(target.host);
        std::unique_lock lock(mutex_);
        ++started_;
        most_at_once_ = std::max(most_at_once_, ++in_flight_);
        const std::string endpoint = target.host + ":" + std::to_string(target.port);
        most_per_endpoint_ = std::max(most_per_endpoint_, ++in_flight_per_endpoint_[endpoint]);
        changed_.notify_all();
        ManualDialResult result{script.connected, script.reason};
        if (script.gate && !changed_.wait_for(lock, kGateLimit, [&] { return script.gate(*this); })) {
            result = {false, "gate not reached"};
        }
        --in_flight_;
        --in_flight_per_endpoint_[endpoint];
        ended_.push_back(target.host);
        changed_.notify_all();
        return result;
    }

    void Remember(const ConnectTarget& target) override {
        std::lock_guard lock(mutex_);
        remembered_.push_back(target.host + ":" + std::to_string(target.port));
    }

    // For gates, which run with the lock held.
    bool HasEnded(const std::string& host) const {
        return std::find(ended_.begin(), ended_.end(), host) != ended_.end();
    }
    std::size_t started() const { return started_; }
    std::size_t in_flight() const { return in_flight_; }

    // For the test, once ConnectManualPeers returned.
    std::vector<std::string> ended() const { return ended_; }
    std::vector<std::string> remembered() const { return remembered_; }
    std::size_t most_at_once() const { return most_at_once_; }
    std::size_t most_per_endpoint() const { return most_per_endpoint_; }

private:
    const std::map<std::string, Script> scripts_;
    mutable std::mutex mutex_;  // guards everything below; the only lock of the dialer
    std::condition_variable changed_;
    std::size_t started_ = 0;
    std::size_t in_flight_ = 0;
    std::size_t most_at_once_ = 0;
    std::map<std::string, std::size_t> in_flight_per_endpoint_;
    std::size_t most_per_endpoint_ = 0;
    std::vector<std::string> ended_;
    std::vector<std::string> remembered_;
};

// A slow first target holds back neither the others' dials nor the order of what is told: it
// ends last, after both later targets ended, and is still told first.
TEST(ConnectManualPeersTest, DialsTheTargetsAtOnceAndTellsThemInEntryOrder) {
    const auto after_the_others = [](const ScriptedDialer& d) { return d.HasEnded("good") && d.HasEnded("bad"); };
    ScriptedDialer dialer({
        {"slow", {false, "timed out", after_the_others}},
        {"good", {true, "", nullptr}},
        {"bad", {false, "", nullptr}},
    });
    std::ostringstream out;
    const bool connected =
        ConnectManualPeers({"slow:1", "no-port", "good:2", "bad:3", "big:70000"}, dialer, out);
    EXPECT_TRUE(connected);
    EXPECT_EQ(out.str(),
              "[brivod] warn: connect-peer slow:1 failed: timed out\n"
              "[brivod] invalid connect-peer target: no-port\n"
              "[brivod] warn: connect-peer bad:3 failed\n"
              "[brivod] invalid connect-peer target: big:70000\n");
    EXPECT_EQ(dialer.ended().back(), "slow");
    EXPECT_EQ(dialer.remembered(), (std::vector<std::string>{"slow:1", "good:2", "bad:3"}));
}

TEST(ConnectManualPeersTest, TrueOnlyWhenATargetConnected) {
    struct Case {
        std::vector<std::string> entries;
        bool connected;
    };
    const std::vector<Case> cases = {
        {{}, false},
        {{"no-port", "big:65536"}, false},
        {{"bad:1", "bad:2"}, false},
        {{"bad:1", "good:2"}, true},
    };
    for (const Case& c : cases) {
        ScriptedDialer dialer({{"good", {true, "", nullptr}}, {"bad", {false, "refused by the remote", nullptr}}});
        std::ostringstream out;
        EXPECT_EQ(ConnectManualPeers(c.entries, dialer, out), c.connected) << testing::PrintToString(c.entries);
    }
}

// A port that is not a number ends start-up with "stoi" as before: what precedes it is dialled,
// told and remembered first, and nothing after it is dialled.
TEST(ConnectManualPeersTest, APortThatIsNotANumberThrowsAfterTheEntriesBeforeIt) {
    ScriptedDialer dialer({{"a", {false, "refused by the remote", nullptr}}, {"c", {true, "", nullptr}}});
    std::ostringstream out;
    try {
        ConnectManualPeers({"no-port", "a:1", "b:x", "c:3"}, dialer, out);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "stoi");
    }
    EXPECT_EQ(out.str(),
              "[brivod] invalid connect-peer target: no-port\n"
              "[brivod] warn: connect-peer a:1 failed: refused by the remote\n");
    EXPECT_EQ(dialer.ended(), std::vector<std::string>{"a"});
    EXPECT_EQ(dialer.remembered(), std::vector<std::string>{"a:1"});
}

// A target named twice is dialled the second time only once the first dial ended (it then meets
// the session the first made, as a one-by-one walk would); other targets still overlap with it.
TEST(ConnectManualPeersTest, ATargetNamedTwiceIsDialledAgainOnlyAfterItsFirstDialEnded) {
    // The first round's three dials wait for each other; the repeat goes straight on.
    const auto together = [](const ScriptedDialer& d) { return d.started() >= 3; };
    ScriptedDialer dialer({{"twice", {false, "already connected", together}}, {"other", {true, "", together}}});
    std::ostringstream out;
    EXPECT_TRUE(ConnectManualPeers({"twice:1", "other:2", "twice:1", "twice:2"}, dialer, out));
    EXPECT_EQ(dialer.most_per_endpoint(), 1u);
    EXPECT_EQ(dialer.most_at_once(), 3u);
    EXPECT_EQ(dialer.remembered(), (std::vector<std::string>{"twice:1", "other:2", "twice:1", "twice:2"}));
    EXPECT_EQ(out.str(),
              "[brivod] warn: connect-peer twice:1 failed: already connected\n"
              "[brivod] warn: connect-peer twice:1 failed: already connected\n"
              "[brivod] warn: connect-peer twice:2 failed: already connected\n");
}

// However long the list, no more than kMostManualDialsAtOnce dials run at once, and all run.
TEST(ConnectManualPeersTest, AtMostSixteenDialsRunAtOnce) {
    constexpr std::size_t kTargets = kMostManualDialsAtOnce + 4;
    // The first dials wait for each other, so the cap is reached; the later ones go straight on.
    const auto full = [](const ScriptedDialer& d) {
        return d.in_flight() == kMostManualDialsAtOnce || d.started() > kMostManualDialsAtOnce;
    };
    ScriptedDialer dialer({{"peer", {true, "", full}}});
    std::vector<std::string> entries;
    for (std::size_t i = 0; i < kTargets; ++i) entries.push_back("peer:" + std::to_string(1000 + i));
    std::ostringstream out;
    EXPECT_TRUE(ConnectManualPeers(entries, dialer, out));
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(dialer.most_at_once(), kMostManualDialsAtOnce);
    EXPECT_EQ(dialer.remembered().size(), kTargets);
}

}  // namespace
}  // namespace brivane::daemon
