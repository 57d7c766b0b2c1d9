/*
 * Covers two small files in the data directory: seeds.json, which adds seed hosts, and
 * peers.version, which decides whether the saved peers.json may be kept. Each test that touches
 * the disk plants files in its own temporary directory, calls the loader or the reset, and
 * compares the host list, the message stream and what is left on disk. Bad content is never fatal
 * here: seeds are left as they were, and an unreadable version counts as 0. Version 5 is the
 * current one throughout, so any other value leads to a reset.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/peers_version.h"
#include "daemon/seeds_file.h"
#include "test_support.h"

namespace brivane::daemon {
namespace {

namespace fs = std::filesystem;
using Hosts = std::vector<std::string>;

TEST(SeedsFileTest, TakesTheStringsOfAnArrayOrOfStaticSeeds) {
    // Elements that are not strings are skipped one by one, so the first case keeps 2 of its 5
    // elements and does not look inside the nested array. A document of another shape, or an
    // object without an array under static_seeds, gives an empty list instead of an error.
    const struct {
        const char* json;
        Hosts expected;
    } cases[] = {
        {R"(["a.example", 5, "10.0.0.1", null, ["x"]])", {"a.example", "10.0.0.1"}},
        {R"({"static_seeds": ["b.example"], "other": ["c"]})", {"b.example"}},
        {R"({"seeds": ["b.example"]})", {}},
        {R"({"static_seeds": "b.example"})", {}},
        {R"("a.example")", {}},
        {R"(42)", {}},
        {R"([])", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SeedHostsFromJson(nlohmann::json::parse(c.json)), c.expected) << c.json;
    }
}

TEST(SeedsFileTest, AppendsFromTheDataDirectoryAndWarnsOnSyntaxErrors) {
    test::TempDir dir;
    Hosts seeds = {"existing"};
    // One stream serves all three loads, so text written by an earlier load would still be there
    // at the final check.
    std::ostringstream warnings;
    LoadExtraSeeds(dir.path(), seeds, warnings);  // no file: nothing, silently
    EXPECT_EQ(seeds, Hosts{"existing"});
    EXPECT_EQ(warnings.str(), "");

    test::WriteFileText(dir.path() / "seeds.json", R"(["one", 2, "three"])");
    LoadExtraSeeds(dir.path(), seeds, warnings);
    EXPECT_EQ(seeds, (Hosts{"existing", "one", "three"}));

    // The string is complete but the array is never closed. The parse fails as a whole, so
    // "unterminated" must not be added and the list stays at 3.
    test::WriteFileText(dir.path() / "seeds.json", R"(["unterminated")");
    LoadExtraSeeds(dir.path(), seeds, warnings);
    EXPECT_EQ(seeds.size(), 3u);
    // rfind with position 0 can match only at the start, so this is a prefix test. It also shows
    // that the two earlier loads wrote nothing. The rest of the message is the JSON library's own
    // wording and is not compared.
    EXPECT_EQ(warnings.str().rfind("[brivod] warn: failed to load seeds.json: [json.exception.parse_error", 0), 0u)
        << warnings.str();
    EXPECT_EQ(warnings.str().back(), '\n');
}

// Only a regular file is read: a directory (whose first read fails) or a FIFO (whose open would
// wait for a writer) is a warning and adds nothing; a link to a good file is read through.
TEST(SeedsFileTest, SomethingElseThanAFileIsAWarningAndAddsNothing) {
    test::TempDir dir;
    const fs::path good = dir.path() / "good-seeds.json";
    test::WriteFileText(good, R"(["linked.example"])");
    const struct {
        const char* label;
        // A lambda without captures converts to this pointer type, which is why the link target is
        // passed as an argument. It returns void because ASSERT_EQ in the fifo case leaves the
        // function with a plain return.
        void (*plant)(const fs::path& file, const fs::path& good);
        Hosts expected;
        bool warns;
    } cases[] = {
        {"directory", [](const fs::path& file, const fs::path&) { fs::create_directories(file / "inner"); }, {}, true},
        {"fifo", [](const fs::path& file, const fs::path&) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, {}, true},
        {"link", [](const fs::path& file, const fs::path& target) { fs::create_symlink(target, file); },
         {"linked.example"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Every case gets its own data directory named after its label, so what one case plants
        // cannot disturb the next.
        const fs::path data_dir = dir.path() / c.label;
        fs::create_directories(data_dir);
        const fs::path file = data_dir / "seeds.json";
        c.plant(file, good);
        Hosts seeds;
        std::ostringstream warnings;
        ASSERT_NO_THROW(LoadExtraSeeds(data_dir, seeds, warnings));
        EXPECT_EQ(seeds, c.expected);
        EXPECT_EQ(warnings.str(),
                  c.warns ? "[brivod] warn: failed to load seeds.json: not a regular file: " + file.string() + "\n"
                          : "");
    }
}

TEST(PeersVersionTest, ReadsTheLeadingNumber) {
    test::TempDir dir;
    const fs::path file = dir.path() / "peers.version";
    EXPECT_EQ(ReadPeersCacheVersion(file), 0u);
    // Leading blanks are skipped and reading stops at the first character that is not a digit, so
    // "12junk" gives 12. Text without a leading number, a negative number and a number too large
    // for 64 bits all give 0, the same answer as for a missing file.
    const struct {
        const char* text;
        uint64_t expected;
    } cases[] = {
        {"5\n", 5}, {"  4\n", 4}, {"12junk", 12}, {"junk", 0}, {"", 0}, {"-5", 0}, {"99999999999999999999999", 0},
    };
    for (const auto& c : cases) {
        test::WriteFileText(file, c.text);
        EXPECT_EQ(ReadPeersCacheVersion(file), c.expected) << c.text;
    }
}

TEST(PeersVersionTest, FirstStartCreatesTheDirectoryAndRecordsTheVersion) {
    test::TempDir dir;
    // Neither level of this path exists yet, so the reset has to create both before it can write
    // the version file.
    const fs::path data_dir = dir.path() / "data" / "regtest";
    std::ostringstream out;
    ResetStalePeersCache(data_dir, out);
    EXPECT_EQ(out.str(), "[brivod] info: resetting peers cache after protocol/protocol-id change (0 -> 5)\n");
    EXPECT_EQ(test::ReadFileText(data_dir / "peers.version"), "5\n");

    // The next start keeps the address book this run saves.
    test::WriteFileText(data_dir / "peers.json", "[]");
    // A fresh stream, because the first one already holds the reset message. The version on disk
    // is now 5, so this call must neither print nor delete.
    std::ostringstream again;
    ResetStalePeersCache(data_dir, again);
    EXPECT_EQ(again.str(), "");
    EXPECT_TRUE(fs::exists(data_dir / "peers.json"));
    EXPECT_EQ(test::ReadFileText(data_dir / "peers.version"), "5\n");
}

TEST(PeersVersionTest, OtherVersionDiscardsTheCache) {
    test::TempDir dir;
    test::WriteFileText(dir.path() / "peers.version", "4\n");
    test::WriteFileText(dir.path() / "peers.json", "[]");
    std::ostringstream out;
    ResetStalePeersCache(dir.path(), out);
    EXPECT_EQ(out.str(), "[brivod] info: resetting peers cache after protocol/protocol-id change (4 -> 5)\n");
    EXPECT_FALSE(fs::exists(dir.path() / "peers.json"));
    EXPECT_EQ(test::ReadFileText(dir.path() / "peers.version"), "5\n");
}

// What sits at the name is damaged cache state, never a reason to stop or to write elsewhere:
// a directory, a link (even to a good file) and a FIFO count as version 0 and the cache is reset;
// the new version replaces a link without writing through it.
TEST(PeersVersionTest, EntriesThatAreNotARegularFileCountAsZero) {
    test::TempDir dir;
    const fs::path good = dir.path() / "good-version";
    test::WriteFileText(good, "5\n");
    const struct {
        const char* label;
        void (*plant)(const fs::path& file, const fs::path& good);
    } cases[] = {
        {"directory", [](const fs::path& file, const fs::path&) { fs::create_directories(file / "inner"); }},
        {"link", [](const fs::path& file, const fs::path& target) { fs::create_symlink(target, file); }},
        {"dangling link", [](const fs::path& file, const fs::path& target) {
             fs::create_symlink(target.parent_path() / "missing", file);
         }},
        {"fifo", [](const fs::path& file, const fs::path&) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path data_dir = dir.path() / c.label;
        fs::create_directories(data_dir);
        const fs::path file = data_dir / "peers.version";
        c.plant(file, good);
        // The good file holds 5, so a reader that followed the link would return 5. The 0 shows
        // that the link itself is judged, unlike seeds.json, where a link is followed.
        EXPECT_EQ(ReadPeersCacheVersion(file), 0u);
        // Planted so that its removal below proves the reset took place.
        test::WriteFileText(data_dir / "peers.json", "[]");
        std::ostringstream out;
        ResetStalePeersCache(data_dir, out);
        EXPECT_EQ(out.str(), "[brivod] info: resetting peers cache after protocol/protocol-id change (0 -> 5)\n");
        EXPECT_FALSE(fs::exists(data_dir / "peers.json"));
        EXPECT_EQ(test::ReadFileText(good), "5\n");
        // Writing through the dangling link would have created this file.
        EXPECT_FALSE(fs::exists(dir.path() / "missing"));
        // symlink_status looks at the entry itself, not at a link's target. A directory with
        // content stays in place, so the version cannot be recorded there. A FIFO that is still
        // present is not read, since opening it would wait for a writer.
        if (fs::is_directory(fs::symlink_status(file))) {
            EXPECT_TRUE(fs::is_directory(file / "inner"));
        } else if (!fs::is_fifo(fs::symlink_status(file))) {
            // A link is replaced by the new file.
            EXPECT_FALSE(fs::is_symlink(file));
            EXPECT_EQ(test::ReadFileText(file), "5\n");
        }
    }
}

TEST(PeersVersionTest, ReadsOnlyTheStartOfAHugeFile) {
    test::TempDir dir;
    const fs::path file = dir.path() / "peers.version";
    // The digit is followed by 1 MiB of blanks, so the answer is 7 even when only the first few
    // bytes are looked at.
    test::WriteFileText(file, "7" + std::string(1 << 20, ' '));
    EXPECT_EQ(ReadPeersCacheVersion(file), 7u);
}

}  // namespace
}  // namespace brivane::daemon
