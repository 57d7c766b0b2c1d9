#ifndef BRIVANE_TEST_DAEMON_E2E_UTIL_H
#define BRIVANE_TEST_DAEMON_E2E_UTIL_H

// Small helpers shared by the end-to-end tests that drive several nodes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/network_config.h"
#include "crypto/address.h"
#include "crypto/destination.h"
#include "rpc/http_test_util.h"

namespace brivane::test {

// A regtest address that no wallet owns: its commitment is 32 copies of `fill`.
inline std::string RegtestAddress(uint8_t fill) {
    crypto::Destination destination;
    destination.commitment.bytes.fill(fill);
    return crypto::EncodeAddress(destination, config::NetworkConfigFor(config::NetworkId::regtest).hrp);
}

// Longest a single RPC call of an end-to-end test may take before the test gives up on it. A
// call that mines 100 blocks, or one that saves a wallet (an Argon2id derivation) a few times,
// takes seconds on an idle machine and can take minutes on a busy one under a sanitizer; the
// limit only ends a call that hangs.
inline constexpr std::chrono::milliseconds kRpcReplyLimit = std::chrono::minutes(5);

// One JSON-RPC 2.0 call over HTTP to the node on loopback `port`, with Basic `credentials`
// ("user:password"); the parsed reply object, or a discarded value when no reply came within
// `limit`.
inline nlohmann::json CallRpc(uint16_t port, const std::string& credentials, const std::string& method,
                              const nlohmann::json& params, std::chrono::milliseconds limit = kRpcReplyLimit) {
    const nlohmann::json request = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
    // Built before connecting: the node cuts off a client that sends nothing for its I/O time-out
    // (5 s) after it was accepted, and serializing a large request (a transaction of half a
    // megabyte, say) can take that long under a sanitizer on a busy machine.
    const std::string text = rpc::test::Post(request.dump(), "Content-Type: application/json\r\n" +
                                                                 rpc::test::BasicAuthorization(credentials));
    rpc::test::RawClient client(port);
    if (!client.connected()) return nlohmann::json(nlohmann::json::value_t::discarded);
    client.SetReceiveTimeout(static_cast<int>(limit.count()));
    client.Send(text);
    return nlohmann::json::parse(rpc::test::ParseReply(client.ReadAll()).body, nullptr, false);
}

// Polls `condition` every 100 ms until it holds or `limit` passes; the last test decides. For
// a single event (a log line, a disconnection); a wait for work that advances step by step
// takes WaitForProgress.
inline bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return condition();
}

// Blocks and transactions announced to a peer reach it within seconds; a minute in which a
// follower gains neither a block nor a pool entry (nor a peer) means that relay has stopped.
inline constexpr std::chrono::seconds kRelayStall{60};

// Longest a WaitForProgress may wait in all, however its value moves. Generous: the longest wait
// of any end-to-end test (a sync of two thousand blocks under ThreadSanitizer on a busy machine)
// takes a fraction of it, and it stays inside ctest's limit for the test, so that a value that
// goes up and down for ever (a peer that reconnects and is dropped again, a pool that fills and
// empties) ends in a failure that says where the wait was, not in ctest's timeout.
inline constexpr std::chrono::milliseconds kProgressLimit = std::chrono::minutes(10);

// How a wait ended: converts to whether the awaited state came, and, given to EXPECT_TRUE or
// ASSERT_TRUE, reports why it did not.
class WaitOutcome {
public:
    static WaitOutcome Reached() { return WaitOutcome(true, {}); }
    static WaitOutcome Missed(std::string why) { return WaitOutcome(false, std::move(why)); }

    operator bool() const { return reached_; }  // implicit: `const bool ok = WaitForProgress(...)`
    operator ::testing::AssertionResult() const {  // the reason, for EXPECT_TRUE
        return reached_ ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << why_;
    }
    const std::string& why() const { return why_; }

private:
    WaitOutcome(bool reached, std::string why) : reached_(reached), why_(std::move(why)) {}

    bool reached_;
    std::string why_;
};

// A progress value as text for a failure message: through its own output operator where it has
// one (a number, a string, a JSON value), through GoogleTest's printer otherwise (a pair).
template <typename Value>
std::string DescribeValue(const Value& value) {
    if constexpr (requires(std::ostream& out) { out << value; }) {
        std::ostringstream text;
        text << value;
        return text.str();
    } else {
        return ::testing::PrintToString(value);
    }
}

// Polls every 100 ms until `done()` holds. Fails only when `progress()` -- any value that
// changes while the awaited work moves on, such as a block height or a pool size -- stayed the
// same for `stall_limit` (a busy machine may make the work slow, but not stuck), or when
// `overall_limit` has passed in all (the value moved, but back and forth). The failure names
// which limit ended the wait and the last value seen.
template <typename Done, typename Progress>
WaitOutcome WaitForProgress(Done&& done, Progress&& progress, std::chrono::milliseconds stall_limit,
                            std::chrono::milliseconds overall_limit = kProgressLimit) {
    using Seconds = std::chrono::duration<double>;
    const auto started = std::chrono::steady_clock::now();
    auto last = progress();
    auto last_change = started;
    while (!done()) {
        const auto now = std::chrono::steady_clock::now();
        auto current = progress();
        if (current != last) {
            last = std::move(current);
            last_change = now;
        }
        const auto missed = [&](const char* what, std::chrono::milliseconds limit) {
            std::ostringstream why;
            why << what << " " << Seconds(limit).count() << " s; last progress value: " << DescribeValue(last);
            return WaitOutcome::Missed(why.str());
        };
        if (now - last_change >= stall_limit) {
            return done() ? WaitOutcome::Reached() : missed("no progress for", stall_limit);
        }
        if (now - started >= overall_limit) {
            return done() ? WaitOutcome::Reached() : missed("progress, but no end within", overall_limit);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return WaitOutcome::Reached();
}

}  // namespace brivane::test

#endif  // BRIVANE_TEST_DAEMON_E2E_UTIL_H
