#ifndef BRIVANE_TEST_DAEMON_E2E_UTIL_H
#define BRIVANE_TEST_DAEMON_E2E_UTIL_H

// Small helpers shared by the end-to-end tests that drive several nodes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "config/network_config.h"
#include "crypto/address.h"
#include "crypto/destination.h"

namespace brivane::test {

// A regtest address that no wallet owns: its commitment is 32 copies of `fill`.
inline std::string RegtestAddress(uint8_t fill) {
    crypto::Destination destination;
    destination.commitment.bytes.fill(fill);
    return crypto::EncodeAddress(destination, config::NetworkConfigFor(config::NetworkId::regtest).hrp);
}

// Polls `condition` every 100 ms until it holds or `limit` passes; the last test decides.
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
