/*
 * Checks by table which host strings IsLoopbackHost accepts, and that BuildRpcAllowList gives the
 * two loopback addresses when no entries are configured and the configured ones otherwise.
 */
#include "daemon/rpc_access.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/options.h"

namespace brivane::daemon {
namespace {

TEST(IsLoopbackHostTest, OnlyLocalhostIpv6LoopbackAndNumeric127Addresses) {
    const struct {
        const char* host;
        bool loopback;
    } cases[] = {
        {"localhost", true},
        {"LOCALHOST", true},
        {"LocalHost", true},
        {"::1", true},
        {"127.0.0.1", true},
        {"127.1.2.3", true},
        {"127.255.255.255", true},
        {"128.0.0.1", false},
        {"0.0.0.0", false},
        {"::", false},
        {"::ffff:127.0.0.1", false},
        {"[::1]", false},
        {"127.0.0.1.example.com", false},  // a name that merely starts like a loopback address
        {"127.evil", false},
        {"127.", false},
        {"127", false},
        {"127.0.0.256", false},
        {" 127.0.0.1", false},
        {"localhost.example.com", false},
        {"", false},
    };
    for (const auto& c : cases) {
        // The quotes keep the empty host and the one with a leading space readable in a failure
        // message.
        EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << '"' << c.host << '"';
    }
}

TEST(RpcAllowListTest, DefaultsToLoopbackOrKeepsTheConfiguredEntries) {
    Options options;
    EXPECT_EQ(BuildRpcAllowList(options), (std::vector<std::string>{"127.0.0.1", "::1"}));
    options.rpc_allow_ips = {"10.0.0.2", "10.0.0.1"};
    EXPECT_EQ(BuildRpcAllowList(options), (std::vector<std::string>{"10.0.0.2", "10.0.0.1"}));
}

}  // namespace
}  // namespace brivane::daemon
