// A pool journal path that keeps no record (a character device) is reported once when brivod
// starts, in the form the journal's own refusals take, instead of first by the payments it fails.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "daemon/brivod_process.h"
#include "daemon/journal_path_check.h"
#include "daemon/text_shape.h"
#include "test_util/temp_dir.h"

namespace brivane::test {
namespace {

// Calls the path check directly on four kinds of path, then starts a real brivod on the one kind
// that yields a warning. The check answers nullopt when it has nothing to say, otherwise the
// complete stderr line, newline included, so both tests compare against the same text.
TEST(JournalPathCheck, OnlyACharacterDeviceIsReportedHere) {
    TempDir dir;
    const std::filesystem::path regular = dir.path() / "regular";
    const std::filesystem::path device = dir.path() / "device";
    const std::filesystem::path folder = dir.path() / "folder";
    { std::ofstream(regular) << "x"; }
    // A link stands in for a device node, which would take privileges to create. The check has to
    // follow it to see the character device, yet the warning names the link's own path.
    std::filesystem::create_symlink("/dev/null", device);
    std::filesystem::create_directories(folder);
    EXPECT_EQ(daemon::UnusableJournalWarning(dir.path() / "missing"), std::nullopt);
    EXPECT_EQ(daemon::UnusableJournalWarning(regular), std::nullopt);
    EXPECT_EQ(daemon::UnusableJournalWarning(folder), std::nullopt) << "the journal's own read reports it";
    EXPECT_EQ(daemon::UnusableJournalWarning(device),
              "[mempool] warn: failed to read the mempool journal: " + device.string() + ": not a regular file\n");
}

TEST(JournalPathEndToEnd, ANullDeviceAtTheJournalPathIsReportedOnceAtStart) {
    TempDir dir;
    const std::filesystem::path pool_file = dir.path() / "pool.json";
    // The node is given only the pool file; its journal is that path with ".journal" appended, so
    // this name must match.
    const std::filesystem::path journal_file = dir.path() / "pool.json.journal";
    std::filesystem::create_symlink("/dev/null", journal_file);
    RpcNode node({"--disable-wallet", "--mempool-persist-path", pool_file.string()});
    const std::string warning =
        "[mempool] warn: failed to read the mempool journal: " + journal_file.string() + ": not a regular file\n";
    // Exactly one: zero would mean a silent start, two a repeated report.
    EXPECT_EQ(Occurrences(node.process().err(), warning), 1U) << node.process().err();
    ASSERT_EQ(node.Stop(), 0) << node.process().err();
}

}  // namespace
}  // namespace brivane::test
