/*
 * Checks the start-up sweep that deletes temporary files left behind by interrupted writes. A
 * temporary is known by its name alone: the final file name, then ".tmp." and three numbers, the
 * first being the writer's process id. Inside the data directory a matching regular file goes
 * whatever its process id; beside a configured file elsewhere the base name and the process id
 * count too. The tests plant names on both sides of these rules, then compare the returned paths
 * and the files still on disk.
 */
#include "daemon/stale_temp_files.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace brivane::daemon {
namespace {

namespace fs = std::filesystem;

// A process id that names no process (above every Linux pid_max).
constexpr const char* kGonePid = "2147483000";

// Directory listings come in no fixed order, so both sides are sorted before they are compared.
// Only file names are kept, which is enough because each test removes from a single directory.
std::vector<std::string> SortedNames(const std::vector<fs::path>& paths) {
    std::vector<std::string> names;
    for (const fs::path& path : paths) {
        names.push_back(path.filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(StaleTempFilesTest, RemovesOnlyTheWritersTemporariesInTheDataDirectory) {
    test::TempDir dir;
    const fs::path data = dir.path() / "node";
    fs::create_directories(data);
    const std::vector<std::string> stale = {
        "utxo.dat.tmp.4242.123456789.0",
        "utxo.dat.pubkeys.tmp.1.2.3",
        "peers.json.tmp." + std::string(kGonePid) + ".5.6",
    };
    // Near misses that must stay: no numbers, two or four of them, a letter in place of a number,
    // a trailing character, nothing before ".tmp.", and letters throughout.
    const std::vector<std::string> kept = {
        "utxo.dat", "blocks.dat", "utxo.dat.tmp", "utxo.dat.tmp.1.2", "utxo.dat.tmp.1.2.3.4", "utxo.dat.tmp.1.2.x",
        "utxo.dat.tmp.1.2.3~", ".tmp.1.2.3", "notes.tmp.a.b.c",
    };
    for (const auto& name : stale) test::WriteFileText(data / name, "stale");
    for (const auto& name : kept) test::WriteFileText(data / name, "keep");
    // Entries of the right name that the writer never makes: a directory (with content) and a
    // link whose target must survive.
    fs::create_directories(data / "wallet.dat.tmp.7.8.9" / "inner");
    const fs::path link_target = dir.path() / "precious";
    test::WriteFileText(link_target, "precious");
    fs::create_symlink(link_target, data / "rpc.cookie.tmp.1.2.3");
    // Not descended into.
    fs::create_directories(data / "sub");
    test::WriteFileText(data / "sub" / "utxo.dat.tmp.1.2.3", "nested");

    // The second argument lists configured files outside the data directory, none here. Process id
    // 1 is in use on a running system, yet "utxo.dat.pubkeys.tmp.1.2.3" goes, so ids are not
    // consulted in this directory.
    const std::vector<fs::path> removed = RemoveStaleTempFiles(data, {});

    std::vector<std::string> expected = stale;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(SortedNames(removed), expected);
    for (const auto& name : stale) EXPECT_FALSE(fs::exists(data / name)) << name;
    for (const auto& name : kept) EXPECT_EQ(test::ReadFileText(data / name), "keep") << name;
    EXPECT_TRUE(fs::is_directory(data / "wallet.dat.tmp.7.8.9" / "inner"));
    EXPECT_TRUE(fs::is_symlink(data / "rpc.cookie.tmp.1.2.3"));
    EXPECT_EQ(test::ReadFileText(link_target), "precious");
    EXPECT_TRUE(fs::exists(data / "sub" / "utxo.dat.tmp.1.2.3"));
}

// A directory outside the data directory is not covered by its lock and holds other people's
// files: only the configured file's own temporaries go, and only those of a process that is gone.
TEST(StaleTempFilesTest, BesideAnOutsideFileOnlyItsOwnDeadTemporariesGo) {
    test::TempDir dir;
    const fs::path data = dir.path() / "node";
    const fs::path wallets = dir.path() / "wallets";
    fs::create_directories(data);
    fs::create_directories(wallets);
    const std::string gone = "main.wallet.tmp." + std::string(kGonePid) + ".1.2";
    // This process is running, yet a file with its own id counts as stale.
    const std::string mine = "main.wallet.tmp." + std::to_string(::getpid()) + ".1.2";
    // A further dotted part after the configured name, here ".meta", still belongs to that file.
    // In prefix_only the name goes on with "x" instead of a dot, so it is another file's
    // temporary.
    const std::string companion = "main.wallet.meta.tmp." + std::string(kGonePid) + ".1.2";
    // The parent process is alive while the test runs, so this name stands for a writer that may
    // still be busy.
    const std::string live = "main.wallet.tmp." + std::to_string(::getppid()) + ".1.2";
    const std::string other_file = "other.wallet.tmp." + std::string(kGonePid) + ".1.2";
    const std::string prefix_only = "main.walletx.tmp." + std::string(kGonePid) + ".1.2";
    for (const auto& name : {gone, mine, companion, live, other_file, prefix_only}) {
        test::WriteFileText(wallets / name, "x");
    }

    const std::vector<fs::path> removed = RemoveStaleTempFiles(data, {wallets / "main.wallet"});

    std::vector<std::string> expected = {gone, mine, companion};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(SortedNames(removed), expected);
    for (const auto& name : {live, other_file, prefix_only}) {
        EXPECT_TRUE(fs::exists(wallets / name)) << name;
    }
}

TEST(StaleTempFilesTest, MissingDirectoriesAreSkipped) {
    test::TempDir dir;
    // Both the data directory and the outside file's directory are absent. The result is an empty
    // list, not an exception.
    EXPECT_TRUE(RemoveStaleTempFiles(dir.path() / "absent", {dir.path() / "nowhere" / "wallet.dat"}).empty());
}

}  // namespace
}  // namespace brivane::daemon
