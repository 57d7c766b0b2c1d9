/*
 * Checks that a data directory has one DataDirLock holder at a time and that Acquire tells its
 * refusals apart: kInUse while another object holds the lock, kNoDirectory for a path that cannot
 * be a directory, kFailed when the lock file cannot be opened. Each test works in its own TempDir.
 */
#include "daemon/data_dir_lock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

#include "test_support.h"

namespace brivane::daemon {
namespace {

namespace fs = std::filesystem;
using Result = DataDirLock::Result;

// flock belongs to the open file, so a second lock in this same process conflicts exactly as a
// second process would.
TEST(DataDirLockTest, OneHolderAtATimeUntilReleased) {
    test::TempDir dir;
    const fs::path data_dir = dir.path() / "data" / "regtest";
    std::string error;
    DataDirLock first;
    // Neither data nor regtest has been created by the test, so Acquire has to make the missing
    // levels itself.
    ASSERT_EQ(first.Acquire(data_dir, &error), Result::kAcquired) << error;
    EXPECT_TRUE(first.held());
    EXPECT_TRUE(fs::is_regular_file(data_dir / ".lock"));

    DataDirLock second;
    EXPECT_EQ(second.Acquire(data_dir, &error), Result::kInUse);
    EXPECT_FALSE(second.held());

    // Moving keeps the lock; destroying the holder releases it.
    {
        DataDirLock moved = std::move(first);
        EXPECT_TRUE(moved.held());
        EXPECT_FALSE(first.held());
        EXPECT_EQ(second.Acquire(data_dir, &error), Result::kInUse);
    }
    // first is still alive here, so success also shows that a moved-from lock holds nothing back,
    // and that an object refused earlier can try again.
    EXPECT_EQ(second.Acquire(data_dir, &error), Result::kAcquired) << error;
}

TEST(DataDirLockTest, PathThatIsNoDirectoryIsNotLocked) {
    test::TempDir dir;
    const fs::path file = dir.path() / "plain-file";
    test::WriteFileText(file, "x");
    std::string error;
    DataDirLock lock;
    EXPECT_EQ(lock.Acquire(file, &error), Result::kNoDirectory);
    EXPECT_EQ(lock.Acquire(file / "below", &error), Result::kNoDirectory);
    EXPECT_FALSE(lock.held());
    EXPECT_EQ(test::ReadFileText(file), "x");
}

TEST(DataDirLockTest, LinkAtTheLockNameIsNeverFollowed) {
    test::TempDir dir;
    const fs::path data_dir = dir.path() / "node";
    fs::create_directories(data_dir);
    const fs::path elsewhere = dir.path() / "elsewhere";
    // The link dangles: opening it with creation allowed would make the file elsewhere, which the
    // last check rules out.
    fs::create_symlink(elsewhere, data_dir / ".lock");
    std::string error;
    DataDirLock lock;
    EXPECT_EQ(lock.Acquire(data_dir, &error), Result::kFailed);
    EXPECT_NE(error.find("cannot open " + (data_dir / ".lock").string() + ": "), std::string::npos) << error;
    EXPECT_FALSE(lock.held());
    EXPECT_FALSE(fs::exists(elsewhere));
}

}  // namespace
}  // namespace brivane::daemon
