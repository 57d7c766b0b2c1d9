#ifndef BRIVANE_TEST_DAEMON_E2E_UTIL_H
#define BRIVANE_TEST_DAEMON_E2E_UTIL_H

// Small helpers shared by the end-to-end tests that drive several nodes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>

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
    rpc::test::RawClient client(port);
    if (!client.connected()) return nlohmann::json(nlohmann::json::value_t::discarded);
    client.SetReceiveTimeout(static_cast<int>(limit.count()));
    client.Send(rpc::test::Post(request.dump(), "Content-Type: application/json\r\n" +
                                                    rpc::test::BasicAuthorization(credentials)));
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

// Polls every 100 ms until `done()` holds. Fails (false) only when `progress()` -- any value that
// changes while the awaited work moves on, such as a block height or a pool size -- stayed the
// same for `stall_limit`: a busy machine may make the work slow, but not stuck.
template <typename Done, typename Progress>
bool WaitForProgress(Done&& done, Progress&& progress, std::chrono::milliseconds stall_limit) {
    auto last = progress();
    auto last_change = std::chrono::steady_clock::now();
    while (!done()) {
        const auto now = std::chrono::steady_clock::now();
        auto current = progress();
        if (current != last) {
            last = std::move(current);
            last_change = now;
        } else if (now - last_change >= stall_limit) {
            return done();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

}  // namespace brivane::test

#endif  // BRIVANE_TEST_DAEMON_E2E_UTIL_H
