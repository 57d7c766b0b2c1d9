/*
 * Exercises the first steps towards finding peers: parsing a host and port entry, dialling static
 * seeds and resolving DNS seeds. The seed tests pass in a fresh address manager and then read its
 * counters and entries, because the return value alone does not show what was tried or recorded.
 * Warnings go to standard output, so two tests capture it and compare the whole text. The dialling
 * code also heeds the process-wide shutdown flag, which decides where its tests can run.
 */
#include "daemon/seed_bootstrap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "brivod_process.h"
#include "config/network_config.h"
#include "config/network_id.h"
#include "daemon/shutdown.h"
#include "net/addrman.h"
#include "net/peer_manager.h"

namespace brivane::daemon {
namespace {

TEST(ParseConnectTargetTest, SplitsAtTheLastColonAndRejectsWhatCannotBeAPort) {
    // An empty host optional means the entry must be rejected, and its port is then not compared.
    // An empty host string is different: ":65535" is accepted with no host text.
    struct Case {
        std::string entry;
        std::optional<std::string> host;
        uint16_t port;
    };
    // The last colon is the separator, so "::1:9375" gives host "::1" and port 9375. Ports 0 and
    // 65535 are the accepted ends of the range; 65536 and -1 are numbers outside it and give no
    // target rather than an exception.
    const std::vector<Case> cases = {
        {"127.0.0.1:18444", "127.0.0.1", 18444},
        {"node.example:0", "node.example", 0},
        {"::1:9375", "::1", 9375},  // IPv6 hosts are written without brackets
        {":65535", "", 65535},
        {"host:65536", std::nullopt, 0},
        {"host:-1", std::nullopt, 0},
        {"no-port-here", std::nullopt, 0},
        {"", std::nullopt, 0},
    };
    for (const Case& c : cases) {
        const std::optional<ConnectTarget> target = ParseConnectTarget(c.entry);
        ASSERT_EQ(target.has_value(), c.host.has_value()) << c.entry;
        if (target) {
            EXPECT_EQ(target->host, *c.host) << c.entry;
            EXPECT_EQ(target->port, c.port) << c.entry;
        }
    }
    // A port text that is not a number ends start-up with the conversion's own error.
    EXPECT_THROW(ParseConnectTarget("host:abc"), std::invalid_argument);
    EXPECT_THROW(ParseConnectTarget("host:"), std::invalid_argument);
}

config::NetworkConfig RegtestConfig() { return config::NetworkConfigFor(config::NetworkId::regtest); }

// Both calls return before any bookkeeping. The second one does name a seed, yet a last argument
// of 0 leaves even the static seed counter at 0.
TEST(ConnectToSeedsTest, NothingToTryChangesNothing) {
    net::PeerManager peers(RegtestConfig());
    net::AddrManager addrman;
    EXPECT_FALSE(ConnectToSeeds(&peers, &addrman, {}, 18444, 4));
    EXPECT_FALSE(ConnectToSeeds(&peers, &addrman, {"127.0.0.1"}, 18444, 0));
    EXPECT_EQ(addrman.GetSeedStats().static_seeds, 0u);
    EXPECT_EQ(addrman.GetEntryCount(), 0u);
}

TEST(ConnectToSeedsTest, DuplicatesAreTriedOnceButCountedAndRecordedAsPlainEntries) {
    // With the flag already set no seed would be dialled, and the expected warning and counters
    // below could not appear.
    if (ShutdownRequested()) {
        GTEST_SKIP() << "the process-wide shutdown flag was set by an earlier test";
    }
    net::PeerManager peers(RegtestConfig());
    net::AddrManager addrman;
    // Nothing listens on this port, so the dial to loopback fails without depending on an outside
    // network.
    const uint16_t closed_port = test::FreeLoopbackPort();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(ConnectToSeeds(&peers, &addrman, {"127.0.0.1", "127.0.0.1", "127.0.0.1"}, closed_port, 2));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "[brivod] warn: unable to reach seed 127.0.0.1\n");  // one attempt only
    // The counter follows the list as given (3), while the address book merges equal host and port
    // pairs into one entry, whose attempts value of 1 matches the single warning.
    EXPECT_EQ(addrman.GetSeedStats().static_seeds, 3u);
    ASSERT_EQ(addrman.GetEntryCount(), 1u);
    const std::optional<net::AddrManager::Entry> entry = addrman.Select();
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->host, "127.0.0.1");
    EXPECT_EQ(entry->port, closed_port);
    EXPECT_FALSE(entry->permanent);
    EXPECT_EQ(entry->attempts, 1u);
    EXPECT_TRUE(peers.GetPeers().empty());
    // Without an address book the same walk still runs.
    EXPECT_FALSE(ConnectToSeeds(&peers, nullptr, {"127.0.0.1"}, closed_port, 1));
}

// The shutdown flag is process-wide and never cleared, so this runs in a child process.
TEST(ConnectToSeedsDeathTest, APendingShutdownSkipsEveryAttempt) {
    // The child reports through its exit status: 0 needs both a false result and an untouched
    // address manager, and anything else exits with 1. The handler is called directly, so no
    // signal has to be delivered.
    EXPECT_EXIT(
        {
            HandleShutdownSignal(SIGTERM);
            net::PeerManager peers(RegtestConfig());
            net::AddrManager addrman;
            const bool connected = ConnectToSeeds(&peers, &addrman, {"127.0.0.1"}, 1, 1);
            const bool untouched = addrman.GetSeedStats().static_seeds == 0 && addrman.GetEntryCount() == 0;
            std::exit(!connected && untouched ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(ResolveDnsSeedsTest, NumericHostsResolveAndUnresolvableOnesAreCountedAsFailures) {
    net::AddrManager addrman;
    testing::internal::CaptureStdout();
    // Numeric hosts need no name server, and the .invalid domain is reserved so that it does not
    // resolve. The failure in the middle shows that the walk goes on and keeps the order: 3
    // lookups give 2 addresses and 1 failure.
    const std::vector<std::string> addresses =
        ResolveDnsSeeds({"127.0.0.1", "seed.brivane.invalid", "127.0.0.2"}, &addrman);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(addresses, (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
    EXPECT_EQ(out, "[brivod] warn: DNS seed seed.brivane.invalid returned no A records\n");
    const net::AddrManager::SeedStats stats = addrman.GetSeedStats();
    EXPECT_EQ(stats.dns_lookups, 3u);
    EXPECT_EQ(stats.dns_addresses, 2u);
    EXPECT_EQ(stats.dns_failures, 1u);
}

}  // namespace
}  // namespace brivane::daemon
