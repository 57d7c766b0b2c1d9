/*
 * Checks how host names become a filtered, cached address list, first through static helpers and
 * then through whole DnsSeedManager objects. The static tests pass in answers and clock values, so
 * the private-address filter, duplicate removal and retry delays are checked without waiting. In
 * the manager tests SetSeeds builds the records, Refresh resolves those that are due, and the
 * getters show the result. A refreshed seed then waits out its delay, so MarkAllDue has to come
 * before another Refresh that is meant to resolve it again. The last test runs these calls from
 * several threads on one manager.
 */
#include "net/dns_seed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "test_util/clock_units.h"

// Seeds here are numeric addresses (the resolver answers them without any network traffic),
// "localhost", and one name under ".invalid", which cannot resolve. Nothing is connected to.
namespace brivane::net {
namespace {

using Record = DnsSeedManager::SeedRecord;
using Strings = std::vector<std::string>;

// Nanoseconds in a second. SeedRecord times are in nanoseconds, while the SeedStatus times further
// down are compared with UnixSeconds() without this factor.
constexpr int64_t kNs = 1'000'000'000;

using brivane::test::UnixSeconds;

bool Contains(const Strings& list, const std::string& text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

TEST(DnsSeedFilterTest, DroppedAndKeptAddresses) {
    const Strings dropped = {"0.1.2.3",       "10.0.0.1",        "127.0.0.1",   "255.255.255.255",
                             "169.254.1.1",   "172.16.0.1",      "172.31.255.255", "192.168.0.1",
                             "010.0.0.1",     "0000000010.1.1.1", "0.0.0.0"};
    // Neighbours just outside the dropped ranges come first, such as 172.15 and 172.32 around
    // 172.16 to 172.31. IPv6 text passes even when it is loopback, link-local or an IPv4-mapped
    // private address, because the filter judges dotted quads only.
    const Strings kept = {"172.15.0.1", "172.32.0.1", "169.253.1.1", "192.169.0.1", "100.64.0.1",
                          "224.0.0.1",  "::1",        "fe80::1",     "::ffff:10.0.0.1",
                          // Not dotted quads, so never dropped:
                          " 10.0.0.1", "+10.0.0.1", "10.0.0", "10.0.0.1.", "10.0.0.1.5", "10..0.1",
                          "10.0.0.256", "10.0.0.1x", "", "seed.example"};
    for (const std::string& a : dropped) EXPECT_TRUE(DnsSeedManager::IsPrivateOrReserved(a)) << a;
    for (const std::string& a : kept) EXPECT_FALSE(DnsSeedManager::IsPrivateOrReserved(a)) << a;
}

TEST(DnsSeedFilterTest, UsableAddresses) {
    const Strings answer = {"10.1.2.3", "192.0.2.1", "192.0.2.1"};
    EXPECT_EQ(DnsSeedManager::UsableAddresses(answer, false), (Strings{"192.0.2.1"}));
    EXPECT_EQ(DnsSeedManager::UsableAddresses(answer, true), (Strings{"10.1.2.3", "192.0.2.1"}));
    // Survivors keep the order of their first appearance; sorted output is the work of
    // GetCachedAddresses().
    EXPECT_EQ(DnsSeedManager::UsableAddresses({"::1", "20.0.0.1", "::1", "192.0.2.9"}, false),
              (Strings{"::1", "20.0.0.1", "192.0.2.9"}));
    EXPECT_TRUE(DnsSeedManager::UsableAddresses({"127.0.0.1", "10.0.0.1"}, false).empty());
    EXPECT_TRUE(DnsSeedManager::UsableAddresses({}, true).empty());
}

TEST(DnsSeedAnswerTest, SuccessReplacesCacheAndFailureKeepsIt) {
    Record record;
    record.host = "seed.example";
    const int64_t steady = 5'000 * kNs;
    // Two clocks go in: the steady time is the base for next_attempt, and the wall time becomes
    // last_resolve_time. With steady at 5,000 s the next attempt falls at 5,900 s.
    DnsSeedManager::ApplyAnswer(record, {"192.0.2.1", "192.0.2.2"}, false, steady, 1'700'000'000 * kNs);
    EXPECT_EQ(record.addresses, (Strings{"192.0.2.1", "192.0.2.2"}));
    EXPECT_EQ(record.last_resolve_time, 1'700'000'000 * kNs);
    EXPECT_EQ(record.resolve_failures, 0u);
    EXPECT_EQ(record.next_attempt, steady + 900 * kNs);

    // An answer of only private addresses is a failure; the earlier cache and time remain.
    DnsSeedManager::ApplyAnswer(record, {"10.0.0.1", "192.168.1.1"}, false, steady, 1'700'000'500 * kNs);
    EXPECT_EQ(record.resolve_failures, 1u);
    EXPECT_EQ(record.addresses, (Strings{"192.0.2.1", "192.0.2.2"}));
    EXPECT_EQ(record.last_resolve_time, 1'700'000'000 * kNs);

    // With private addresses allowed the same answer is a success.
    DnsSeedManager::ApplyAnswer(record, {"10.0.0.1", "192.168.1.1"}, true, steady, 1'700'000'900 * kNs);
    EXPECT_EQ(record.resolve_failures, 1u);  // a success never lowers the count
    // The new answer replaces the old list rather than joining it, so the 192.0.2.x entries are
    // gone.
    EXPECT_EQ(record.addresses, (Strings{"10.0.0.1", "192.168.1.1"}));
    EXPECT_EQ(record.last_resolve_time, 1'700'000'900 * kNs);
}

TEST(DnsSeedAnswerTest, BackOffAfterTheFourthFailure) {
    // A seed that never answered: 900 s after failures 1..3, 7200 s from the fourth on.
    Record never;
    never.host = "dead.example";
    const int64_t steady = 77 * kNs;
    // The new failure counts towards its own delay, so the fourth call (i = 3) is judged with a
    // count of 4 and gets 7200 s. The steady time is the same in each call, which makes
    // next_attempt a fresh sum and not a growing one.
    const std::vector<int64_t> expected_delay = {900, 900, 900, 7200, 7200};
    for (std::size_t i = 0; i < expected_delay.size(); ++i) {
        DnsSeedManager::ApplyAnswer(never, {}, false, steady, 0);
        EXPECT_EQ(never.resolve_failures, i + 1);
        EXPECT_EQ(never.next_attempt, steady + expected_delay[i] * kNs) << "failure " << i + 1;
    }
    EXPECT_EQ(never.last_resolve_time, 0);

    // A seed with a cache stays at 900 s however often it fails.
    Record cached;
    DnsSeedManager::ApplyAnswer(cached, {"192.0.2.1"}, false, steady, 1);
    for (int i = 0; i < 6; ++i) DnsSeedManager::ApplyAnswer(cached, {}, false, steady, 2);
    EXPECT_EQ(cached.resolve_failures, 6u);
    EXPECT_EQ(cached.next_attempt, steady + 900 * kNs);

    // Success after many failures: the count stays, and the cache keeps the delay short.
    DnsSeedManager::ApplyAnswer(never, {"192.0.2.5"}, false, steady, 3);
    EXPECT_EQ(never.resolve_failures, 5u);
    EXPECT_EQ(never.next_attempt, steady + 900 * kNs);

    // The flag says whether the seed has cached addresses, and it outranks the failure count: 4
    // gives 7200 s without a cache but 900 s with one.
    EXPECT_EQ(DnsSeedManager::RetryDelay(3, false), std::chrono::seconds(900));
    EXPECT_EQ(DnsSeedManager::RetryDelay(4, false), std::chrono::seconds(7200));
    EXPECT_EQ(DnsSeedManager::RetryDelay(4, true), std::chrono::seconds(900));
}

TEST(DnsSeedManagerTest, WithoutSeedsNothingHappens) {
    DnsSeedManager seeds(false);
    seeds.Refresh();
    seeds.MarkAllDue();
    seeds.Refresh();
    EXPECT_TRUE(seeds.GetCachedAddresses().empty());
    EXPECT_EQ(seeds.GetCachedAddressCount(), 0u);
    EXPECT_TRUE(seeds.GetSeedStatus().empty());
}

TEST(DnsSeedManagerTest, EmptyHostsAreSkippedAndRepeatsCountSeparately) {
    DnsSeedManager seeds(false);
    seeds.SetSeeds({"192.0.2.1", "", "192.0.2.1"});
    std::vector<DnsSeedManager::SeedStatus> status = seeds.GetSeedStatus();
    ASSERT_EQ(status.size(), 2u);
    for (const auto& s : status) {
        EXPECT_EQ(s.host, "192.0.2.1");
        EXPECT_EQ(s.resolve_attempts, 0u);
        EXPECT_EQ(s.last_resolve_time, 0);
    }

    const int64_t before = UnixSeconds();
    seeds.Refresh();
    const int64_t after = UnixSeconds();
    status = seeds.GetSeedStatus();
    ASSERT_EQ(status.size(), 2u);
    for (const auto& s : status) {
        EXPECT_EQ(s.resolve_attempts, 1u);
        EXPECT_EQ(s.resolve_failures, 0u);
        EXPECT_EQ(s.addresses, (Strings{"192.0.2.1"}));
        EXPECT_GE(s.last_resolve_time, before);
        EXPECT_LE(s.last_resolve_time, after);
    }
    EXPECT_EQ(seeds.GetCachedAddresses(), (Strings{"192.0.2.1"}));
    // The list merges equal addresses across seeds, but the count adds up each seed's own cache: 1
    // + 1 = 2.
    EXPECT_EQ(seeds.GetCachedAddressCount(), 2u);

    // Setting the seeds again drops every cache and counter.
    seeds.SetSeeds({"192.0.2.7"});
    status = seeds.GetSeedStatus();
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].host, "192.0.2.7");
    EXPECT_EQ(status[0].resolve_attempts, 0u);
    EXPECT_TRUE(status[0].addresses.empty());
    EXPECT_TRUE(seeds.GetCachedAddresses().empty());
}

TEST(DnsSeedManagerTest, RefreshHonoursBackOffUntilMarkedDue) {
    DnsSeedManager seeds(false);
    seeds.SetSeeds({"192.0.2.1", "10.9.9.9"});
    seeds.Refresh();
    seeds.Refresh();  // both wait 900 s now
    std::vector<DnsSeedManager::SeedStatus> status = seeds.GetSeedStatus();
    EXPECT_EQ(status[0].resolve_attempts, 1u);
    EXPECT_EQ(status[1].resolve_attempts, 1u);
    EXPECT_EQ(status[1].resolve_failures, 1u);  // its only answer is private
    EXPECT_TRUE(status[1].addresses.empty());
    EXPECT_EQ(status[1].last_resolve_time, 0);

    seeds.MarkAllDue();
    seeds.Refresh();
    status = seeds.GetSeedStatus();
    EXPECT_EQ(status[0].resolve_attempts, 2u);
    EXPECT_EQ(status[1].resolve_attempts, 2u);
    EXPECT_EQ(status[1].resolve_failures, 2u);
}

TEST(DnsSeedManagerTest, CachedAddressesAreSortedTextOnce) {
    DnsSeedManager seeds(false);
    seeds.SetSeeds({"20.0.0.1", "192.0.2.1", "192.0.2.1", "::1"});
    seeds.Refresh();
    EXPECT_EQ(seeds.GetCachedAddresses(), (Strings{"192.0.2.1", "20.0.0.1", "::1"}));
    EXPECT_EQ(seeds.GetCachedAddressCount(), 4u);
}

TEST(DnsSeedManagerTest, LocalhostFollowsThePrivateSetting) {
    DnsSeedManager strict(false);
    strict.SetSeeds({"localhost"});
    strict.Refresh();
    const auto strict_status = strict.GetSeedStatus();
    ASSERT_EQ(strict_status.size(), 1u);
    EXPECT_FALSE(Contains(strict_status[0].addresses, "127.0.0.1"));
    // Only an IPv6 loopback answer could survive the filter.
    EXPECT_EQ(strict_status[0].resolve_failures, strict_status[0].addresses.empty() ? 1u : 0u);

    DnsSeedManager open(true);
    open.SetSeeds({"localhost"});
    open.Refresh();
    const auto open_status = open.GetSeedStatus();
    ASSERT_EQ(open_status.size(), 1u);
    EXPECT_TRUE(Contains(open_status[0].addresses, "127.0.0.1"));
    EXPECT_EQ(open_status[0].resolve_failures, 0u);
    EXPECT_GT(open_status[0].last_resolve_time, 0);
}

TEST(DnsSeedManagerTest, UnresolvableNameCountsAFailure) {
    DnsSeedManager seeds(true);
    // The failing name comes first, so the test also shows that its failure does not end the round
    // for the seed behind it.
    seeds.SetSeeds({"no-such-seed.brivo-test.invalid", "192.0.2.3"});
    seeds.Refresh();
    const auto status = seeds.GetSeedStatus();
    ASSERT_EQ(status.size(), 2u);
    EXPECT_EQ(status[0].resolve_attempts, 1u);
    EXPECT_EQ(status[0].resolve_failures, 1u);
    EXPECT_TRUE(status[0].addresses.empty());
    EXPECT_EQ(status[0].last_resolve_time, 0);
    // The other seed is still resolved.
    EXPECT_EQ(status[1].addresses, (Strings{"192.0.2.3"}));
    EXPECT_EQ(seeds.GetCachedAddresses(), (Strings{"192.0.2.3"}));
}

TEST(DnsSeedManagerTest, ConcurrentRefreshAndReads) {
    DnsSeedManager seeds(false);
    seeds.SetSeeds({"192.0.2.1", "198.51.100.7", "10.0.0.1", "::1"});
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&seeds] {
            for (int i = 0; i < 50; ++i) {
                // Marking the seeds due first gives Refresh() work in the 3 x 50 = 150 rounds;
                // otherwise the 900 s wait would leave the threads with little but reads.
                seeds.MarkAllDue();
                seeds.Refresh();
                (void)seeds.GetSeedStatus();
                (void)seeds.GetCachedAddresses();
                (void)seeds.GetCachedAddressCount();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    const auto status = seeds.GetSeedStatus();
    ASSERT_EQ(status.size(), 4u);
    for (const auto& s : status) {
        EXPECT_GE(s.resolve_attempts, 1u);
        // 150 is the ceiling, one attempt per round; fewer are accepted, because marks from
        // several threads may be served by one attempt.
        EXPECT_LE(s.resolve_attempts, 150u);
    }
    EXPECT_EQ(status[2].resolve_failures, status[2].resolve_attempts);
    EXPECT_EQ(seeds.GetCachedAddresses(), (Strings{"192.0.2.1", "198.51.100.7", "::1"}));
}

}  // namespace
}  // namespace brivane::net
