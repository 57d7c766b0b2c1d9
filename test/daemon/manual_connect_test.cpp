#include "daemon/manual_connect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "net/address_text.h"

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

// Dial threads the system refuses do not end start-up: the threads it did start make every dial,
// or, when it starts none, the dials are made in turn; what is told is the same either way.
TEST(ConnectManualPeersTest, DialThreadsTheSystemRefusesAreDoneWithout) {
    for (const std::size_t started_at_most : {std::size_t{0}, std::size_t{2}}) {
        SCOPED_TRACE(std::to_string(started_at_most) + " threads started");
        std::size_t started = 0;
        const ManualDialThreadStarter refusing = [&started, started_at_most](std::function<void()> work) {
            if (started == started_at_most)
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            ++started;
            return std::jthread(std::move(work));
        };
        ScriptedDialer dialer({{"good", {true, "", nullptr}}, {"bad", {false, "refused by the remote", nullptr}}});
        std::ostringstream out;
        EXPECT_TRUE(ConnectManualPeers({"bad:1", "good:2", "bad:3", "no-port", "good:5"}, dialer, out, refusing));
        EXPECT_EQ(out.str(),
                  "[brivod] warn: connect-peer bad:1 failed: refused by the remote\n"
                  "[brivod] warn: connect-peer bad:3 failed: refused by the remote\n"
                  "[brivod] invalid connect-peer target: no-port\n");
        EXPECT_EQ(dialer.remembered(), (std::vector<std::string>{"bad:1", "good:2", "bad:3", "good:5"}));
        EXPECT_LE(dialer.most_at_once(), std::max<std::size_t>(started_at_most, 1));
    }
}

// Nodes that connect the first dial to reach them and answer "already connected" to every later
// one, as the peer manager does; each dial takes a little while, so two that run at once overlap.
class NodeTableDialer final : public ManualPeerDialer {
public:
    // host -> the addresses it names; the dial reaches the node of the last.
    explicit NodeTableDialer(std::map<std::string, std::vector<std::string>> names) : names_(std::move(names)) {}

    std::vector<std::string> AddressesOf(const ConnectTarget& target) override {
        const auto it = names_.find(target.host);
        return it == names_.end() ? std::vector<std::string>{target.host} : it->second;
    }

    ManualDialResult Dial(const ConnectTarget& target) override {
        // As the peer manager compares the sessions' remote addresses.
        const std::string node = net::UnmapIpv4(AddressesOf(target).back()) + ":" + std::to_string(target.port);
        {
            std::lock_guard lock(mutex_);
            most_per_node_ = std::max(most_per_node_, ++in_flight_[node]);
        }
        std::this_thread::sleep_for(30ms);
        std::lock_guard lock(mutex_);
        --in_flight_[node];
        if (!connected_.insert(node).second) return {false, "already connected"};
        return {true, ""};
    }

    void Remember(const ConnectTarget&) override {}

    std::size_t most_per_node() const {
        std::lock_guard lock(mutex_);
        return most_per_node_;
    }

private:
    const std::map<std::string, std::vector<std::string>> names_;
    mutable std::mutex mutex_;  // guards everything below; the only lock of the dialer
    std::map<std::string, std::size_t> in_flight_;
    std::size_t most_per_node_ = 0;
    std::set<std::string> connected_;
};

// Two names of one node are told as a walk one by one tells them: the earlier connects, the
// later finds it "already connected". Targets that share no address still overlap.
TEST(ConnectManualPeersTest, TwoNamesOfOneNodeAreDialledInEntryOrder) {
    const std::map<std::string, std::vector<std::string>> names = {
        {"node.test", {"10.0.0.1"}},
        {"both.test", {"10.0.0.3", "10.0.0.4"}},
    };
    const struct {
        const char* label;
        std::vector<std::string> entries;
    } cases[] = {
        {"a host name, then its address", {"node.test:5", "10.0.0.1:5"}},
        {"an address, then its host name", {"10.0.0.1:5", "node.test:5"}},
        {"an IPv4 address, then its mapped form", {"127.0.0.1:5", "::ffff:127.0.0.1:5"}},
        {"a mapped form in capitals, then the IPv4 address", {"::FFFF:10.0.0.2:5", "10.0.0.2:5"}},
        {"a name of two addresses, then one of them", {"both.test:5", "10.0.0.4:5"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        for (int start = 0; start < 3; ++start) {
            NodeTableDialer dialer(names);
            std::ostringstream out;
            EXPECT_TRUE(ConnectManualPeers(c.entries, dialer, out));
            EXPECT_EQ(out.str(), "[brivod] warn: connect-peer " + c.entries[1] + " failed: already connected\n");
            EXPECT_EQ(dialer.most_per_node(), 1U);
        }
    }
    // Other ports, other nodes: dialled side by side, both connect.
    const auto together = [](const ScriptedDialer& d) { return d.started() >= 2; };
    ScriptedDialer dialer({{"10.0.0.1", {true, "", together}}});
    std::ostringstream out;
    EXPECT_TRUE(ConnectManualPeers({"10.0.0.1:5", "10.0.0.1:6"}, dialer, out));
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(dialer.most_at_once(), 2U);
}

}  // namespace
}  // namespace brivane::daemon
