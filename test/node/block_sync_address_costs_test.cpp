// What peers cost block download, kept by address: stored and recalled, forgotten once nothing
// is owed or the entry expired, and bounded, the least recently stored entry giving way.
#include <gtest/gtest.h>

#include <string>

#include "node/block_sync_address_costs.h"

namespace brivane::node {
namespace {

using Cost = AddressCosts::Cost;

TEST(AddressCosts, RecallsWhatWasStoredUntilItIsClearedOrExpires) {
    constexpr int64_t kStart = 1'000;
    const Cost owed{4, 2, true};
    struct Case {
        const char* name;
        Cost second;         // stored at kStart + 1 after `owed` at kStart (none: not stored again)
        bool store_second;
        int64_t recall_at;
        Cost expected;
    };
    const Case cases[] = {
        {"kept", {}, false, kStart + AddressCosts::kKeepNanos, owed},
        {"expired", {}, false, kStart + AddressCosts::kKeepNanos + 1, {}},
        {"replaced", {5, 0, false}, true, kStart + 2, {5, 0, false}},
        {"cleared by a clean session", {}, true, kStart + 2, {}},
        {"renewal restarts the clock", {1, 1, false}, true, kStart + 1 + AddressCosts::kKeepNanos, {1, 1, false}},
    };
    for (const Case& c : cases) {
        AddressCosts costs;
        costs.Remember("10.0.0.1", owed, kStart);
        if (c.store_second) costs.Remember("10.0.0.1", c.second, kStart + 1);
        const Cost got = costs.Recall("10.0.0.1", c.recall_at);
        EXPECT_EQ(got.stalls, c.expected.stalls) << c.name;
        EXPECT_EQ(got.announced_stalls, c.expected.announced_stalls) << c.name;
        EXPECT_EQ(got.silent, c.expected.silent) << c.name;
        EXPECT_TRUE(costs.Recall("10.0.0.2", c.recall_at).None()) << c.name;
    }
}

TEST(AddressCosts, AFullTableDropsExpiredEntriesFirstThenTheOldest) {
    AddressCosts costs;
    const Cost owed{1, 1, false};
    for (std::size_t i = 0; i < AddressCosts::kMaxAddresses; ++i) {
        costs.Remember("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256), owed,
                       static_cast<int64_t>(i));
    }
    ASSERT_EQ(costs.Size(), AddressCosts::kMaxAddresses);
    // Nothing expired: the least recently stored entry goes.
    costs.Remember("10.2.0.1", owed, AddressCosts::kKeepNanos);
    EXPECT_EQ(costs.Size(), AddressCosts::kMaxAddresses);
    EXPECT_TRUE(costs.Recall("10.1.0.0", AddressCosts::kKeepNanos).None());
    EXPECT_FALSE(costs.Recall("10.1.0.1", AddressCosts::kKeepNanos).None());
    // Later every entry but a renewed one has expired: they all go at the next new address.
    const int64_t later = 3 * AddressCosts::kKeepNanos;
    costs.Remember("10.2.0.1", owed, later);
    EXPECT_EQ(costs.Size(), AddressCosts::kMaxAddresses);
    costs.Remember("10.2.0.2", owed, later);
    EXPECT_EQ(costs.Size(), 2U);
    EXPECT_FALSE(costs.Recall("10.2.0.1", later).None());
}

}  // namespace
}  // namespace brivane::node
