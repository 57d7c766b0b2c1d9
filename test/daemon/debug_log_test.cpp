/*
 * Exercises the daemon's debug log by writing through it into scratch directories and reading the
 * files back as text. Most cases follow one path: build options, call Open with a stream that
 * collects warnings, call Write, then compare the resulting lines with the expected banner and
 * message shapes. Timestamps are matched by shape, since their values change from run to run. The
 * rotation cases depend on exact byte counts, so filler sizes, line prefixes and the size limit
 * have to be changed together.
 */
#include "daemon/debug_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "daemon/options.h"
#include "test_support.h"
#include "text_shape.h"

namespace brivane::daemon {
namespace {

namespace fs = std::filesystem;

// 1,048,576 bytes, the tests' measure for a limit of 1 in log_max_size_mb.
constexpr uint64_t kMiB = 1 << 20;

// The defaults suit tests that are not about rotation: with zero backups the log stays in one
// file, as SizeLimitWithoutBackupsNeverRotates checks.
Options LogOptions(const fs::path& path, const std::string& level = "debug", uint64_t max_mb = 0,
                   uint64_t max_files = 0) {
    Options options;
    options.debug_log_path = path.string();
    options.log_level = level;
    options.log_max_size_mb = max_mb;
    options.log_max_files = max_files;
    return options;
}

// A newline at the end adds no empty entry, and a last line without one still counts, so the line
// counts below say nothing about how the file ends.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

bool IsBanner(const std::string& line) {
    return test::MatchesShape(line, "---- brivod debug log started " + std::string(test::kTimestampShape) + " ----");
}

// "[<time>] [DEBUG] <message>".
bool IsMessageLine(const std::string& line, const std::string& message) {
    // The shape stands in for a real timestamp character by character, so the prefix's length is
    // also the length of a real prefix.
    const std::string prefix = "[" + std::string(test::kTimestampShape) + "] [DEBUG] ";
    // The length test must come first: substr throws when its start lies beyond the end of a short
    // line. The message is compared literally, outside the shape match.
    return line.size() == prefix.size() + message.size() &&
           test::MatchesShape(line.substr(0, prefix.size()), prefix) && line.substr(prefix.size()) == message;
}

// An unknown name gives an empty optional instead of a default; the fallback to debug is seen only
// through Open.
TEST(LogLevelTest, NamesInAnyCase) {
    EXPECT_EQ(ParseLogLevel("debug"), LogLevel::kDebug);
    EXPECT_EQ(ParseLogLevel("Info"), LogLevel::kInfo);
    EXPECT_EQ(ParseLogLevel("WARNING"), LogLevel::kWarn);
    EXPECT_EQ(ParseLogLevel("warn"), LogLevel::kWarn);
    EXPECT_EQ(ParseLogLevel("error"), LogLevel::kError);
    EXPECT_FALSE(ParseLogLevel("verbose").has_value());
    EXPECT_FALSE(ParseLogLevel("").has_value());
}

TEST(LogTimestampTest, IsLocalTimeToTheSecond) {
    EXPECT_TRUE(test::MatchesShape(LogTimestamp(), test::kTimestampShape)) << LogTimestamp();
}

TEST(DebugLogTest, OpensInANewDirectoryAndWritesBannerThenLines) {
    test::TempDir dir;
    // Neither "logs" nor "nested" exists yet, so Open has to create both levels.
    const fs::path path = dir.path() / "logs" / "nested" / "debug.log";
    DebugLogState log;
    std::ostringstream warnings;
    log.Open(LogOptions(path), warnings);
    log.Write("first message");
    log.Write("second");
    EXPECT_EQ(warnings.str(), "");

    // The log is still open here, so Write must have handed its lines to the file already and not
    // be holding them in a buffer.
    const auto lines = Lines(test::ReadFileText(path));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(IsBanner(lines[0])) << lines[0];
    EXPECT_TRUE(IsMessageLine(lines[1], "first message")) << lines[1];
    EXPECT_TRUE(IsMessageLine(lines[2], "second")) << lines[2];
}

TEST(DebugLogTest, AboveDebugLevelOnlyTheBannerIsWritten) {
    test::TempDir dir;
    const fs::path path = dir.path() / "debug.log";
    DebugLogState log;
    std::ostringstream warnings;
    log.Open(LogOptions(path, "WARNING"), warnings);
    log.Write("not written");
    const auto lines = Lines(test::ReadFileText(path));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(IsBanner(lines[0]));
    EXPECT_EQ(warnings.str(), "");
}

// The warning repeats the level as it was typed, capital included, and the two lines expected are
// the banner and the message.
TEST(DebugLogTest, UnknownLevelWarnsAndFallsBackToDebug) {
    test::TempDir dir;
    const fs::path path = dir.path() / "debug.log";
    DebugLogState log;
    std::ostringstream warnings;
    log.Open(LogOptions(path, "Chatty"), warnings);
    log.Write("still written");
    EXPECT_EQ(warnings.str(), "[brivod] warn: invalid log level: Chatty (falling back to debug level)\n");
    EXPECT_EQ(Lines(test::ReadFileText(path)).size(), 2u);
}

// Write before any Open must return quietly and create no file.
TEST(DebugLogTest, WithoutAnOpenFileNothingHappens) {
    test::TempDir dir;
    DebugLogState log;
    log.Write("lost");
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(DebugLogTest, OpenFailureNamesThePath) {
    test::TempDir dir;
    DebugLogState log;
    std::ostringstream warnings;
    // A directory cannot be opened as the log file; neither can a path below a regular file.
    const fs::path blocker = dir.path() / "file";
    test::WriteFileText(blocker, "x");
    for (const fs::path& path : {dir.path(), blocker / "debug.log"}) {
        try {
            log.Open(LogOptions(path), warnings);
            ADD_FAILURE() << "opened " << path;
        } catch (const std::runtime_error& e) {
            // A filesystem_error is a runtime_error too and would also be caught, so it is this
            // exact text that demands the log's own message for both paths.
            EXPECT_EQ(std::string(e.what()), "failed to open debug log: " + path.string());
        }
    }
}

TEST(DebugLogTest, RestartAppendsAndCountsTheExistingSize) {
    test::TempDir dir;
    const fs::path path = dir.path() / "debug.log";
    {
        // The inner scopes destroy one log before the next opens the same path, which is what
        // makes this a restart.
        DebugLogState log;
        std::ostringstream warnings;
        log.Open(LogOptions(path), warnings);
        log.Write("from the first run");
    }
    {
        DebugLogState log;
        std::ostringstream warnings;
        log.Open(LogOptions(path), warnings);
        log.Write("from the second run");
    }
    const auto lines = Lines(test::ReadFileText(path));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(IsBanner(lines[0]));
    EXPECT_TRUE(IsMessageLine(lines[1], "from the first run"));
    EXPECT_TRUE(IsBanner(lines[2]));
    EXPECT_TRUE(IsMessageLine(lines[3], "from the second run"));

    // A file already at the limit is rotated before the first message of the next run.
    test::WriteFileText(path, std::string(kMiB, 'x'));
    // The file already holds 1,048,576 bytes, so a log that counted only its own output from zero
    // would not rotate here.
    DebugLogState log;
    std::ostringstream warnings;
    log.Open(LogOptions(path, "debug", 1, 1), warnings);
    log.Write("after rotation");
    const auto rotated = Lines(test::ReadFileText(path));
    // One line, not two: the banner was written by Open into the old file, and the file begun by a
    // rotation gets none.
    ASSERT_EQ(rotated.size(), 1u);
    EXPECT_TRUE(IsMessageLine(rotated[0], "after rotation"));
    EXPECT_EQ(test::ReadFileText(path.string() + ".1").substr(0, 4), "xxxx");
}

TEST(DebugLogTest, RotatesIntoNumberedBackupsDroppingTheOldest) {
    test::TempDir dir;
    const fs::path path = dir.path() / "debug.log";
    DebugLogState log;
    std::ostringstream warnings;
    log.Open(LogOptions(path, "debug", 1, 2), warnings);

    // A tag line and sixteen 64 KiB lines take a generation just past one MiB, so the next
    // generation's tag line rotates.
    const std::string filler(64 * 1024, 'f');
    // Sixteen fillers alone are 16 * 65,536 = 1,048,576 bytes. Before the last one the file holds
    // 983,040 bytes plus short prefixes, still under the limit, so that line goes into the same
    // file. Only the next Write finds the limit passed, which is why no backup exists after the
    // first generation.
    auto fill_generation = [&](const std::string& tag) {
        log.Write(tag);
        for (int i = 0; i < 16; ++i) {
            log.Write(filler);
        }
    };
    fill_generation("generation-1");
    EXPECT_FALSE(fs::exists(path.string() + ".1"));
    fill_generation("generation-2");  // its first line triggers the first rotation
    ASSERT_TRUE(fs::exists(path.string() + ".1"));
    EXPECT_FALSE(fs::exists(path.string() + ".2"));
    // Copies the line, because the vector that front() refers into is gone at the end of this
    // statement.
    const auto first_line = Lines(test::ReadFileText(path)).front();
    EXPECT_TRUE(IsMessageLine(first_line, "generation-2")) << first_line.substr(0, 60);

    fill_generation("generation-3");
    fill_generation("generation-4");  // third rotation: generation 1 is dropped
    EXPECT_FALSE(fs::exists(path.string() + ".3"));
    // The tag must lie within the first 64 bytes: enough for the timestamp and level before it,
    // far too few for a filler line to come first.
    auto starts_with_tag = [](const std::string& file, const std::string& tag) {
        const std::string text = test::ReadFileText(file);
        return text.find(tag) != std::string::npos && text.find(tag) < 64;
    };
    EXPECT_TRUE(starts_with_tag(path.string(), "generation-4"));
    EXPECT_TRUE(starts_with_tag(path.string() + ".1", "generation-3"));
    EXPECT_TRUE(starts_with_tag(path.string() + ".2", "generation-2"));
    // Each file exceeds the limit by at most one line (plus the banner in the first).
    EXPECT_LT(fs::file_size(path.string() + ".1"), kMiB + filler.size() + 64);
}

TEST(DebugLogTest, SizeLimitWithoutBackupsNeverRotates) {
    test::TempDir dir;
    const fs::path path = dir.path() / "debug.log";
    DebugLogState log;
    std::ostringstream warnings;
    log.Open(LogOptions(path, "debug", 1, 0), warnings);
    const std::string filler(64 * 1024, 'f');
    // 40 * 65,536 bytes is 2.5 MiB, well past the 1 MiB limit, yet all of it must stay in the one
    // file.
    for (int i = 0; i < 40; ++i) {
        log.Write(filler);
    }
    EXPECT_GT(fs::file_size(path), 2 * kMiB);
    EXPECT_FALSE(fs::exists(path.string() + ".1"));
}

TEST(DebugLogTest, ConcurrentWritersKeepEveryLineWholeAcrossRotations) {
    test::TempDir dir;
    const fs::path path = dir.path() / "debug.log";
    DebugLogState log;
    std::ostringstream warnings;
    // Enough backups to keep everything that is written.
    log.Open(LogOptions(path, "debug", 1, 20), warnings);

    constexpr int kThreads = 4;
    constexpr int kLinesPerThread = 300;
    const std::string payload(4000, 'p');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is captured by value because the loop changes it while the threads run; the rest is
        // shared by reference and outlives them through the joins below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLinesPerThread; ++i) {
                log.Write("t" + std::to_string(t) + " " + payload);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }

    // A line passes only if it is exactly one thread's message, so text cut short or mixed with
    // another thread's fails.
    auto whole = [&](const std::string& line) {
        for (int t = 0; t < kThreads; ++t) {
            if (IsMessageLine(line, "t" + std::to_string(t) + " " + payload)) {
                return true;
            }
        }
        return false;
    };
    int lines = 0;
    int files = 0;
    // The directory holds only the log and its backups, so each entry counts as a log file. Adding
    // up lines over all of them shows that no message was lost or written twice in a rotation.
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        ++files;
        for (const auto& line : Lines(test::ReadFileText(entry.path()))) {
            if (IsBanner(line)) {
                continue;
            }
            EXPECT_TRUE(whole(line)) << line.substr(0, 40);
            ++lines;
        }
    }
    EXPECT_EQ(lines, kThreads * kLinesPerThread);
    // 1,200 lines of a little over 4,000 bytes, in files that end soon after 1 MiB, need more than
    // four files and stay far below the 20 backups allowed.
    EXPECT_GE(files, 4);  // about 4.8 MB were written
}

}  // namespace
}  // namespace brivane::daemon
