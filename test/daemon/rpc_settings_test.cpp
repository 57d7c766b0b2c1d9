/*
 * Feeds fixed inputs to three helpers and checks the results exactly: start-up options turned into
 * an HTTP server configuration, a megabyte count turned into bytes, and a string wiped in place.
 * The helpers are called directly, with no server, socket or file. The tests share no state, so
 * their order does not matter.
 */
#include "daemon/rpc_settings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "daemon/options.h"

namespace brivane::daemon {
namespace {

TEST(RpcSettingsTest, HttpServerConfigComesFromTheOptionsWithTheFixedLimits) {
    Options options;
    options.rpc_bind = "::1";
    options.rpc_port = 19443;
    options.rpc_user = "alice";
    options.rpc_pass = "s:e:c:r:e:t";
    options.rpc_require_auth = false;
    const rpc::HttpServerConfig config = MakeHttpServerConfig(options, {"10.0.0.1", "::1"});
    EXPECT_EQ(config.bind_address, "::1");
    EXPECT_EQ(config.port, 19443);
    EXPECT_EQ(config.rpc_user, "alice");
    EXPECT_EQ(config.rpc_password, "s:e:c:r:e:t");
    EXPECT_FALSE(config.require_auth);
    EXPECT_EQ(config.allowed_clients, (std::vector<std::string>{"10.0.0.1", "::1"}));
    EXPECT_EQ(config.max_body_bytes, 2'097'152u);
    EXPECT_EQ(config.io_timeout_ms, 5'000);
}

TEST(RpcSettingsTest, MempoolLimitIsMegabytesShiftedAndSaturatesInsteadOfWrapping) {
    // One megabyte is 2^20 bytes, so kMax >> 20 (17,592,186,044,415) is the largest count whose
    // byte value still fits. One more would need 2^64 bytes, so the expected limit stays at kMax
    // from there on.
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    const struct {
        uint64_t megabytes;
        uint64_t bytes;
    } cases[] = {
        {0, 0},
        {1, 1'048'576},
        {300, 314'572'800},
        {kMax >> 20, (kMax >> 20) << 20},
        {(kMax >> 20) + 1, kMax},  // would wrap to 0
        {kMax, kMax},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MempoolLimitBytes(c.megabytes), c.bytes) << c.megabytes;
    }
}

TEST(RpcSettingsTest, WipeTextClearsTheWholeBufferOfAMovedFromShortText) {
    std::string secret = "short-pass";  // kept inside the object itself
    const std::string taken = std::move(secret);
    // Taken after the move, when the string's size is 0 but its inner buffer can still hold old
    // characters. A wipe that went by size() would leave them behind, hence the check over the
    // capacity.
    const char* storage = secret.data();
    const std::size_t capacity = secret.capacity();
    WipeText(secret);
    EXPECT_TRUE(secret.empty());
    ASSERT_EQ(secret.data(), storage);
    for (std::size_t i = 0; i < capacity; ++i) {
        EXPECT_EQ(storage[i], '\0') << i;
    }
    EXPECT_EQ(taken, "short-pass");
}

}  // namespace
}  // namespace brivane::daemon
