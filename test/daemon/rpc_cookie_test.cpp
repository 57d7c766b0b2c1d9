/*
 * Runs the cookie functions on real files in temporary directories and checks what they leave on
 * disk: the text, the permission bits and whether the name is still a link. Failures are checked
 * through the returned bool and the error text.
 */
#include "daemon/rpc_cookie.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "test_support.h"
#include "test_util/scoped_umask.h"
#include "text_shape.h"

namespace brivane::daemon {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a link would report its own mode and not its target's; the mask drops the file
// type and keeps the permission, set-id and sticky bits.
mode_t Mode(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

TEST(RpcCookieTest, PasswordIs48LowerCaseHexDigitsAndFreshEachTime) {
    const std::string first = GenerateCookiePassword();
    EXPECT_TRUE(test::MatchesShape(first, std::string(48, '%'))) << first;
    EXPECT_NE(first, GenerateCookiePassword());
}

TEST(RpcCookieTest, WritesOneOwnerOnlyLineEvenUnderAPermissiveUmask) {
    // A umask of 0 removes no bits, so the 0600 below has to come from WriteRpcCookie itself.
    test::ScopedUmask umask(0);
    test::TempDir dir;
    // Neither "new" nor "dir" exists yet, so the write must create both.
    const fs::path path = dir.path() / "new" / "dir" / "rpc.cookie";
    std::string error;
    ASSERT_TRUE(WriteRpcCookie(path, kCookieUser, "00ff", &error)) << error;
    EXPECT_EQ(test::ReadFileText(path), "brivocookie:00ff\n");
    EXPECT_EQ(Mode(path), 0600u);
}

TEST(RpcCookieTest, ReplacesAnOlderWiderCookieAndNeverWritesThroughALink) {
    test::ScopedUmask umask(022);
    test::TempDir dir;
    const fs::path path = dir.path() / "rpc.cookie";
    test::WriteFileText(path, "brivocookie:old\n");
    // This makes the old file 0644; truncating it in place would keep that mode and fail the 0600
    // check.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
    std::string error;
    ASSERT_TRUE(WriteRpcCookie(path, kCookieUser, "new", &error)) << error;
    EXPECT_EQ(test::ReadFileText(path), "brivocookie:new\n");
    EXPECT_EQ(Mode(path), 0600u);

    // A link planted at the cookie's name is replaced, its target left alone.
    const fs::path victim = dir.path() / "victim";
    test::WriteFileText(victim, "keep");
    // create_symlink fails if the name is taken, so the cookie goes first.
    fs::remove(path);
    fs::create_symlink(victim, path);
    ASSERT_TRUE(WriteRpcCookie(path, kCookieUser, "again", &error)) << error;
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(test::ReadFileText(path), "brivocookie:again\n");
    EXPECT_EQ(test::ReadFileText(victim), "keep");
}

TEST(RpcCookieTest, FailedWriteIsReported) {
    test::TempDir dir;
    const fs::path blocker = dir.path() / "not-a-directory";
    // A regular file cannot be a parent directory, so the write fails even when the test runs as
    // root.
    test::WriteFileText(blocker, "x");
    std::string error;
    EXPECT_FALSE(WriteRpcCookie(blocker / "rpc.cookie", kCookieUser, "pw", &error));
    EXPECT_FALSE(error.empty());
}

TEST(RpcCookieTest, RestrictPermissions) {
    test::TempDir dir;
    const fs::path path = dir.path() / "rpc.cookie";
    test::WriteFileText(path, "brivocookie:x\n");
    fs::permissions(path, fs::perms::all);
    // Starts non-empty to show that success clears the text.
    std::string error = "stale";
    EXPECT_TRUE(RestrictCookiePermissions(path, &error));
    EXPECT_EQ(error, "");
    EXPECT_EQ(Mode(path), 0600u);

    EXPECT_FALSE(RestrictCookiePermissions(dir.path() / "missing", &error));
    EXPECT_EQ(error, "failed to set RPC cookie permissions");
}

}  // namespace
}  // namespace brivane::daemon
