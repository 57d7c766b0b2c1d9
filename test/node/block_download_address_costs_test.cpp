// What peers cost block download, kept by address: merged from the sessions that leave, never
// erased by a clean one, forgotten once the entry expired, and bounded, the least recently
// renewed entry giving way; one IPv4 host whatever its text form, one IPv6 /64.
#include <gtest/gtest.h>

#include <string>

#include "node/block_download_address_costs.h"

namespace brivane::node {
namespace {

using Cost = AddressCosts::Cost;

TEST(AddressCosts, SessionsLeavingMergeIntoTheRecordAndOnlyEarnedCostsRenewIt) {
    constexpr int64_t kStart = 1'000;
    const Cost owed{4, 2, true};
    struct Case {
        const char* name;
        Cost second;   // left at kStart + 1 after `owed` at kStart
        bool earned;   // the second session stalled itself
        bool leaves;   // a second session leaves at all
        int64_t recall_at;
        Cost expected;
    };
    const Case cases[] = {
        {"kept", {}, false, false, kStart + AddressCosts::kKeepNanos, owed},
        {"expired", {}, false, false, kStart + AddressCosts::kKeepNanos + 1, {}},
        // A clean session leaving after a withholder, before or after it connected, erases nothing.
        {"a clean session erases nothing", {}, false, true, kStart + 2, owed},
        // One that only carried the record (and cleared it by its own deliveries) neither.
        {"a carrier that delivered erases nothing", {4, 0, false}, false, true, kStart + 2, owed},
        // Nor does it renew the record: it runs out after the session that earned it.
        {"a carrier does not renew", {4, 2, true}, false, true, kStart + AddressCosts::kKeepNanos + 1, {}},
        // Field by field, the larger value of the two stays.
        {"merged", {5, 1, false}, true, true, kStart + 2, {5, 2, true}},
        {"renewal restarts the clock", {1, 1, false}, true, true, kStart + 1 + AddressCosts::kKeepNanos,
         {4, 2, true}},
    };
    for (const Case& c : cases) {
        AddressCosts costs;
        costs.Leave("10.0.0.1", owed, true, kStart);
        if (c.leaves) costs.Leave("10.0.0.1", c.second, c.earned, kStart + 1);
        const Cost got = costs.Recall("10.0.0.1", c.recall_at);
        EXPECT_EQ(got.stalls, c.expected.stalls) << c.name;
        EXPECT_EQ(got.announced_stalls, c.expected.announced_stalls) << c.name;
        EXPECT_EQ(got.silent, c.expected.silent) << c.name;
        EXPECT_TRUE(costs.Recall("10.0.0.2", c.recall_at).None()) << c.name;
    }
    // Merging into an expired record keeps only what the new session left.
    AddressCosts costs;
    costs.Leave("10.0.0.1", owed, true, kStart);
    costs.Leave("10.0.0.1", {1, 0, false}, true, kStart + AddressCosts::kKeepNanos + 1);
    const Cost got = costs.Recall("10.0.0.1", kStart + AddressCosts::kKeepNanos + 1);
    EXPECT_EQ(got.stalls, 1U);
    EXPECT_EQ(got.announced_stalls, 0U);
    EXPECT_FALSE(got.silent);
}

TEST(AddressCosts, AFullTableDropsExpiredEntriesFirstThenTheOldest) {
    AddressCosts costs;
    const Cost owed{1, 1, false};
    for (std::size_t i = 0; i < AddressCosts::kMaxAddresses; ++i) {
        costs.Leave("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256), owed, true,
                    static_cast<int64_t>(i));
    }
    ASSERT_EQ(costs.Size(), AddressCosts::kMaxAddresses);
    // Nothing expired: the least recently stored entry goes.
    costs.Leave("10.2.0.1", owed, true, AddressCosts::kKeepNanos);
    EXPECT_EQ(costs.Size(), AddressCosts::kMaxAddresses);
    EXPECT_TRUE(costs.Recall("10.1.0.0", AddressCosts::kKeepNanos).None());
    EXPECT_FALSE(costs.Recall("10.1.0.1", AddressCosts::kKeepNanos).None());
    // Later every entry but a renewed one has expired: they all go at the next new address.
    const int64_t later = 3 * AddressCosts::kKeepNanos;
    costs.Leave("10.2.0.1", owed, true, later);
    EXPECT_EQ(costs.Size(), AddressCosts::kMaxAddresses);
    costs.Leave("10.2.0.2", owed, true, later);
    EXPECT_EQ(costs.Size(), 2U);
    EXPECT_FALSE(costs.Recall("10.2.0.1", later).None());
}

// A peer that comes back as the same IPv4 host in another form, or from another address of its
// IPv6 /64, resumes with what its address owes; a neighbouring host or network does not.
TEST(AddressCosts, AnAddressCountsAsItsHostOrItsSlash64) {
    struct Case {
        const char* left_from;
        const char* back_from;
        bool same;
    };
    const Case cases[] = {
        {"192.0.2.7", "192.0.2.7", true},
        {"192.0.2.7", "::ffff:192.0.2.7", true},
        {"::FFFF:192.0.2.7", "192.0.2.7", true},
        {"0:0:0:0:0:ffff:c000:0207", "192.0.2.7", true},
        {"192.0.2.7", "192.0.2.8", false},
        {"::ffff:192.0.2.7", "::ffff:192.0.2.8", false},
        {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:fffe", true},
        {"2001:DB8:1:2::1", "2001:0db8:0001:0002:0000:0000:0000:0009", true},
        {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
        {"2001:db8:1:2::1", "2001:db9:1:2::1", false},
        {"node.example", "node.example", true},
        {"node.example", "other.example", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.left_from) + " then " + c.back_from);
        AddressCosts costs;
        costs.Leave(c.left_from, Cost{3, 2, true}, true, 1);
        const Cost got = costs.Recall(c.back_from, 2);
        EXPECT_EQ(got.announced_stalls, c.same ? 2U : 0U);
        EXPECT_EQ(costs.Size(), 1U);
    }
    struct Key {
        const char* address;
        const char* key;
    };
    const Key keys[] = {
        {"::ffff:10.1.2.3", "10.1.2.3"},
        {"10.1.2.3", "10.1.2.3"},
        {"2001:db8:aa:bb:cc:dd:ee:ff", "2001:db8:aa:bb::/64"},
        {"fe80::1", "fe80::/64"},
        {"not an address", "not an address"},
    };
    for (const Key& k : keys) EXPECT_EQ(AddressCosts::KeyOf(k.address), k.key) << k.address;
}

}  // namespace
}  // namespace brivane::node
