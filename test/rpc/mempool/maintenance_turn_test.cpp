// Maintenance turns of a real server driven with times the test sets: entries expire at the
// turn where the expiry pass is due, not earlier, and the save runs only when its turn comes.
//
// The server's own maintenance thread runs beside the test on the real clocks. The entries'
// first-seen times lie decades ahead of the real wall clock, so that its expiry passes find
// nothing to take, and its first save is an hour away.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "rpc/mining_test_util.h"
#include "test_util/manual_clock.h"
#include "test_util/temp_dir.h"
#include "util/hex.h"

namespace brivane::rpc {
namespace {

using Access = RpcServerTestAccess;

constexpr int64_t kTurnSecond = 1'000'000'000;
// Unix seconds in the 2090s.
constexpr int64_t kFarUnixTime = 3'800'000'000;

primitives::COutPoint TurnTestCoin(uint8_t n) {
    primitives::COutPoint outpoint;
    outpoint.txid[0] = n;
    outpoint.txid[1] = 0x7e;
    outpoint.index = 0;
    return outpoint;
}

class MaintenanceTurnTest : public test::RpcChainTest {
protected:
    std::unique_ptr<RpcServer> ServerWithPool(std::string persist_path, uint64_t expiry_seconds,
                                              uint64_t persist_interval_seconds) {
        return std::make_unique<RpcServer>(nullptr, true, *chain, nullptr, nullptr, nullptr, nullptr, false,
                                           std::string(), false, false, uint64_t{300} * 1'048'576,
                                           std::move(persist_path), expiry_seconds, 0, persist_interval_seconds);
    }

    // One turn at the manual clock's time and `unix_seconds`; what it wrote to standard error.
    static std::string Turn(RpcServer& target, MaintenanceSchedule& schedule, const test::ManualClock& clock,
                            int64_t unix_seconds) {
        testing::internal::CaptureStderr();
        target.MaintenanceTurn(schedule, clock.NowNanos(), static_cast<uint64_t>(unix_seconds), std::stop_token());
        return testing::internal::GetCapturedStderr();
    }

    test::ManualClock clock;
};

TEST_F(MaintenanceTurnTest, EntriesExpireAtTheDueTurnAndNotBefore) {
    // Expiry 100 s: a pass every 10 s.
    auto expiring = ServerWithPool(std::string(), 100, 0);
    MaintenanceSchedule schedule = expiring->NewMaintenanceSchedule(clock.NowNanos());
    const auto older = test::FakeTx({TurnTestCoin(1)}, 1, 1);
    const auto older_child = test::FakeTx({test::OutPointOf(older, 0)}, 1, 2);
    const auto newer = test::FakeTx({TurnTestCoin(2)}, 1, 3);
    Access::Insert(*expiring, test::MakeEntry(older, 500, 0, kFarUnixTime));
    Access::Insert(*expiring, test::MakeEntry(older_child, 500, 0, kFarUnixTime + 95));
    Access::Insert(*expiring, test::MakeEntry(newer, 500, 0, kFarUnixTime + 30));

    // Long past the expiry, but the first pass is not due until 10 s after the start.
    clock.Advance(10 * kTurnSecond - 1);
    EXPECT_EQ(Turn(*expiring, schedule, clock, kFarUnixTime + 500), "");
    EXPECT_EQ(Access::Size(*expiring), 3U);

    // The pass is due, but `older` is only 99 s old.
    clock.Advance(1);
    EXPECT_EQ(Turn(*expiring, schedule, clock, kFarUnixTime + 99), "");
    EXPECT_EQ(Access::Size(*expiring), 3U);

    // Old enough, but the next pass is due 10 s after the last one.
    clock.Advance(9 * kTurnSecond);
    EXPECT_EQ(Turn(*expiring, schedule, clock, kFarUnixTime + 100), "");
    EXPECT_EQ(Access::Size(*expiring), 3U);

    clock.Advance(kTurnSecond);
    EXPECT_EQ(Turn(*expiring, schedule, clock, kFarUnixTime + 100), "[mempool] expired 1 transactions\n");
    EXPECT_FALSE(Access::Contains(*expiring, older.GetTxid()));
    EXPECT_FALSE(Access::Contains(*expiring, older_child.GetTxid()));
    EXPECT_TRUE(Access::Contains(*expiring, newer.GetTxid()));

    clock.Advance(10 * kTurnSecond);
    EXPECT_EQ(Turn(*expiring, schedule, clock, kFarUnixTime + 130), "[mempool] expired 1 transactions\n");
    EXPECT_EQ(Access::Size(*expiring), 0U);
}

TEST_F(MaintenanceTurnTest, TheSaveRunsAtItsTurnWithTheConfiguredInterval) {
    const test::TempDir files;
    const std::string path = files.File("mempool.json");
    // A persistence interval of 0 means a save check every 60 s; expiry and rebroadcast are off.
    const MaintenanceSchedule by_default =
        ServerWithPool(files.File("other.json"), 0, 0)->NewMaintenanceSchedule(clock.NowNanos());
    EXPECT_EQ(by_default.SaveDueNanos(), clock.NowNanos() + 60 * kTurnSecond);
    EXPECT_EQ(by_default.ExpiryDueNanos(), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(by_default.RebroadcastDueNanos(), std::numeric_limits<int64_t>::max());

    auto persisting = ServerWithPool(path, 0, 3600);
    MaintenanceSchedule schedule = persisting->NewMaintenanceSchedule(clock.NowNanos());

    const auto kept = test::FakeTx({TurnTestCoin(3)}, 1, 4);
    Access::Insert(*persisting, test::MakeEntry(kept, 500, 0, kFarUnixTime));
    ASSERT_TRUE(Access::Dirty(*persisting));

    clock.Advance(3600 * kTurnSecond - 1);
    EXPECT_EQ(Turn(*persisting, schedule, clock, kFarUnixTime), "");
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(Access::Dirty(*persisting));

    clock.Advance(1);
    EXPECT_EQ(Turn(*persisting, schedule, clock, kFarUnixTime), "");
    ASSERT_TRUE(std::filesystem::exists(path));
    EXPECT_FALSE(Access::Dirty(*persisting));
    std::ifstream file(path);
    const nlohmann::json saved = nlohmann::json::parse(file);
    ASSERT_EQ(saved["mempool"].size(), 1U);
    EXPECT_EQ(saved["mempool"][0]["txid"], util::HexEncode(kept.GetTxid().span()));
    EXPECT_EQ(schedule.SaveDueNanos(), clock.NowNanos() + 3600 * kTurnSecond);

    // Without a path the server's schedule has no save at all.
    auto volatile_pool = ServerWithPool(std::string(), 0, 5);
    EXPECT_EQ(volatile_pool->NewMaintenanceSchedule(clock.NowNanos()).SaveDueNanos(),
              std::numeric_limits<int64_t>::max());
}

}  // namespace
}  // namespace brivane::rpc
