#ifndef BRIVANE_TEST_DAEMON_E2E_UTIL_H
#define BRIVANE_TEST_DAEMON_E2E_UTIL_H

// Small helpers shared by the end-to-end tests that drive several nodes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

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

}  // namespace brivane::test

#endif  // BRIVANE_TEST_DAEMON_E2E_UTIL_H
