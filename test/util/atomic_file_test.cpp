/*
 * Checks that AtomicWriteFile and AtomicWriteFileBytes swap a complete new file into place or
 * leave the old one alone. The content goes to a temporary file beside the target, which is then
 * renamed over it; AtomicWriteFile lets a callback produce that content. Tests compare the return
 * value, the error text, the target and the directory listing, so a stray temporary file shows up
 * as an extra name. ParseAtomicTempName is held to the same naming scheme, with a name caught
 * during a real write and then a table. The last test runs writers and a reader in parallel.
 */
#include "util/atomic_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "test_util/files.h"
#include "test_util/hex.h"
#include "test_util/scoped_umask.h"
#include "test_util/temp_dir.h"

namespace brivane::util {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::ReadFileText;
using test::WriteFileText;

// Every test works in a fresh directory of its own.
class AtomicFileTest : public ::testing::Test {
protected:
    // Names in the directory, sorted; shows leftover temporary files.
    static std::vector<std::string> Names(const fs::path& d) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(d)) names.push_back(entry.path().filename().string());
        // directory_iterator gives names in unspecified order; sorting makes the comparison with a
        // fixed list stable.
        std::sort(names.begin(), names.end());
        return names;
    }
    // Uses lstat, so a symbolic link would be inspected itself and not followed. The mask keeps
    // the nine permission bits and drops the file type. EXPECT_EQ is needed here because ASSERT_EQ
    // cannot be used in a function that returns a value.
    static unsigned ModeOf(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0);
        return st.st_mode & 0777U;
    }

    // Must stay declared before dir_: members are initialized in declaration order, and dir_ reads
    // temp_.path().
    test::TempDir temp_;
    const fs::path dir_ = temp_.path();
};

TEST_F(AtomicFileTest, WritesNewAndReplacesExistingFile) {
    const fs::path target = dir_ / "data.bin";
    std::string error = "untouched";
    ASSERT_TRUE(AtomicWriteFileBytes(target, Bytes("first"), &error));
    EXPECT_EQ(ReadFileText(target), "first");
    // Inserting returns the stream, whose conversion to bool is explicit, hence the cast: the
    // writer reports success only if both insertions worked.
    ASSERT_TRUE(AtomicWriteFile(
        target, [](std::ofstream& out) { return static_cast<bool>(out << "second\n" << 42); }, &error));
    EXPECT_EQ(ReadFileText(target), "second\n42");
    EXPECT_EQ(error, "untouched");  // success leaves the error text alone
    EXPECT_EQ(Names(dir_), std::vector<std::string>{"data.bin"});
}

TEST_F(AtomicFileTest, EmptyAndBinaryContent) {
    const fs::path target = dir_ / "data.bin";
    WriteFileText(target, "old");
    // Empty content is a valid write, not an error: the three old bytes give way to a file of size
    // 0.
    ASSERT_TRUE(AtomicWriteFileBytes(target, {}, nullptr));
    EXPECT_EQ(fs::file_size(target), 0U);
    // Covers NUL, line feed and carriage return along with the rest, so stopping at a zero byte or
    // translating line ends would show.
    std::vector<uint8_t> all(256);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
    ASSERT_TRUE(AtomicWriteFileBytes(target, all, nullptr));
    EXPECT_EQ(Bytes(ReadFileText(target)), all);
}

TEST_F(AtomicFileTest, CreatesMissingParentDirectories) {
    const fs::path target = dir_ / "a" / "b" / "c" / "file.txt";
    ASSERT_TRUE(AtomicWriteFileBytes(target, Bytes("x"), nullptr));
    EXPECT_EQ(ReadFileText(target), "x");
    EXPECT_EQ(Names(target.parent_path()), std::vector<std::string>{"file.txt"});
}

TEST_F(AtomicFileTest, ParentThatIsAFileFails) {
    WriteFileText(dir_ / "plain", "p");
    std::string error;
    // "plain" is a regular file, so "plain/sub" cannot be made and the call has to stop at the
    // directory step.
    EXPECT_FALSE(AtomicWriteFileBytes(dir_ / "plain" / "sub" / "file", Bytes("x"), &error));
    // rfind with position 0 can match only at the start, which makes this a prefix test. What
    // follows the prefix is not compared, only required to be non-empty.
    EXPECT_EQ(error.rfind("create_directories failed: ", 0), 0U) << error;
    EXPECT_GT(error.size(), std::string("create_directories failed: ").size());
    EXPECT_EQ(ReadFileText(dir_ / "plain"), "p");
}

TEST_F(AtomicFileTest, TemporaryFileThatCannotBeCreatedFails) {
    // The temporary name is longer than the target's; past the name limit it cannot exist.
    const fs::path target = dir_ / std::string(250, 'n');
    std::string error;
    // Even the shortest suffix, ".tmp.0.0.0", adds 10 characters: 250 + 10 = 260, over the usual
    // limit of 255 for one name, while the target's own 250 would fit.
    EXPECT_FALSE(AtomicWriteFileBytes(target, Bytes("x"), &error));
    EXPECT_EQ(error, "failed to open temp file for write");
    EXPECT_TRUE(Names(dir_).empty());
}

TEST_F(AtomicFileTest, FailingWriterKeepsOldFileAndLeavesNoTemporary) {
    const fs::path target = dir_ / "data.bin";
    WriteFileText(target, "old content");
    std::string error;
    EXPECT_FALSE(AtomicWriteFile(
        target,
        [](std::ofstream& out) {
            out << "partial new data";
            // Pushes the partial data out of the stream buffer before the writer gives up, so the
            // temporary file already has content when it must be removed.
            out.flush();
            return false;
        },
        &error));
    // The writer set no text of its own, so the general message appears; the next test covers a
    // writer that does set one.
    EXPECT_EQ(error, "writer failed");
    EXPECT_EQ(ReadFileText(target), "old content");
    EXPECT_EQ(Names(dir_), std::vector<std::string>{"data.bin"});
}

TEST_F(AtomicFileTest, WriterErrorTextIsKept) {
    const fs::path target = dir_ / "data.bin";
    std::string error;
    // Captures the same string that is passed as the error output, so the text is set while
    // AtomicWriteFile is still running and must survive its failure path.
    auto writer = [&error](std::ofstream&) {
        error = "serialization failed";
        return false;
    };
    EXPECT_FALSE(AtomicWriteFile(target, writer, &error));
    EXPECT_EQ(error, "serialization failed");
    // There was no old file here, so a failed write must not bring the target into existence.
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(Names(dir_).empty());
}

TEST_F(AtomicFileTest, ThrowingWriterLeavesNoTemporary) {
    const fs::path target = dir_ / "data.bin";
    WriteFileText(target, "old");
    // The exception has to reach the caller with its type intact, and the temporary file must
    // still be removed on the way out.
    EXPECT_THROW(AtomicWriteFile(
                     target, [](std::ofstream&) -> bool { throw std::runtime_error("boom"); }, nullptr),
                 std::runtime_error);
    EXPECT_EQ(ReadFileText(target), "old");
    EXPECT_EQ(Names(dir_), std::vector<std::string>{"data.bin"});
}

TEST_F(AtomicFileTest, FailedStreamIsFlushFailure) {
    const fs::path target = dir_ / "data.bin";
    WriteFileText(target, "old");
    std::string error;
    EXPECT_FALSE(AtomicWriteFile(
        target,
        [](std::ofstream& out) {
            out << "new";
            // The writer returns true with a broken stream: the stream state counts as well as the
            // return value, and the rename must not happen.
            out.setstate(std::ios::badbit);
            return true;
        },
        &error));
    EXPECT_EQ(error, "flush failed");
    EXPECT_EQ(ReadFileText(target), "old");
    EXPECT_EQ(Names(dir_), std::vector<std::string>{"data.bin"});
}

TEST_F(AtomicFileTest, FailedRenameKeepsOldTargetAndRemovesTemporary) {
    // A non-empty directory cannot be replaced by a file.
    const fs::path target = dir_ / "occupied";
    fs::create_directories(target);
    WriteFileText(target / "inside", "keep me");
    std::string error;
    // Everything up to the rename succeeds, so at the point of failure a complete temporary file
    // exists and has to be deleted.
    EXPECT_FALSE(AtomicWriteFileBytes(target, Bytes("new"), &error));
    EXPECT_EQ(error.rfind("rename failed: ", 0), 0U) << error;
    EXPECT_GT(error.size(), std::string("rename failed: ").size());
    ASSERT_TRUE(fs::is_directory(target));
    EXPECT_EQ(ReadFileText(target / "inside"), "keep me");
    EXPECT_EQ(Names(dir_), std::vector<std::string>{"occupied"});
}

TEST_F(AtomicFileTest, OwnerOnlyModeHoldsFromCreation) {
    // Fixes the umask for both halves of the test; otherwise the 0644 expected at the end would
    // depend on the environment.
    const test::ScopedUmask umask(022);
    const fs::path target = dir_ / "secret.key";
    WriteFileText(target, "old");
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
    unsigned mode_while_writing = 0;
    std::size_t temporaries = 0;
    const fs::path dir = dir_;
    // The mode is sampled inside the callback because a check after the call could not tell a file
    // created with 0600 from one narrowed only after the secret was written.
    ASSERT_TRUE(AtomicWriteFile(
        target,
        [&](std::ofstream& out) {
            // Before the first byte: the temporary file beside the target already has 0600.
            for (const auto& entry : fs::directory_iterator(dir)) {
                if (entry.path() == target) continue;
                ++temporaries;
                mode_while_writing = ModeOf(entry.path());
            }
            out << "secret";
            return true;
        },
        nullptr, FilePermissions::kOwnerOnly));
    // Guards the next check: exactly one other entry was seen, so the recorded mode belongs to the
    // temporary file.
    EXPECT_EQ(temporaries, 1U);
    EXPECT_EQ(mode_while_writing, 0600U);
    EXPECT_EQ(ModeOf(target), 0600U);  // replaces the wider mode of the old file
    EXPECT_EQ(ReadFileText(target), "secret");

    // The default follows the umask.
    ASSERT_TRUE(AtomicWriteFileBytes(dir_ / "public.txt", Bytes("p"), nullptr));
    // A usual creation mode of 0666 with the bits of 022 removed gives 0644.
    EXPECT_EQ(ModeOf(dir_ / "public.txt"), 0644U);
}

TEST_F(AtomicFileTest, SymlinkTargetIsReplacedNotWrittenThrough) {
    const fs::path elsewhere = dir_ / "elsewhere";
    WriteFileText(elsewhere, "must stay");
    const fs::path target = dir_ / "link";
    fs::create_symlink(elsewhere, target);
    // Renaming replaces the directory entry, here the link itself. Opening the target for writing
    // would instead follow the link and overwrite "elsewhere".
    ASSERT_TRUE(AtomicWriteFileBytes(target, Bytes("new"), nullptr));
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(ReadFileText(target), "new");
    EXPECT_EQ(ReadFileText(elsewhere), "must stay");
}

TEST_F(AtomicFileTest, RelativeTargetUsesCurrentDirectory) {
    const fs::path old_cwd = fs::current_path();
    fs::current_path(dir_);
    // A bare file name has an empty parent path, which must not be taken for a missing directory.
    // The result is kept in a variable because a failing ASSERT returns at once, which would skip
    // restoring the process-wide current directory.
    const bool ok = AtomicWriteFileBytes("relative.txt", Bytes("r"), nullptr);
    fs::current_path(old_cwd);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ReadFileText(dir_ / "relative.txt"), "r");
    EXPECT_EQ(Names(dir_), std::vector<std::string>{"relative.txt"});
}

// The writer's own temporary name, seen from inside the writer, is what the name test accepts:
// start-up cleanup and the writer share one definition of the shape.
TEST_F(AtomicFileTest, TemporaryNameOfAWriteParsesBackToTargetAndPid) {
    const fs::path target = dir_ / "utxo.dat.meta";
    std::vector<std::string> during;
    ASSERT_TRUE(AtomicWriteFile(
        target,
        [&](std::ofstream& out) {
            // The target does not exist yet, so the temporary file should be the only entry at
            // this moment.
            during = Names(dir_);
            out << "x";
            return true;
        },
        nullptr));
    ASSERT_EQ(during.size(), 1u);
    const std::optional<AtomicTempName> parsed = ParseAtomicTempName(during[0]);
    ASSERT_TRUE(parsed.has_value()) << during[0];
    EXPECT_EQ(parsed->target, "utxo.dat.meta");
    EXPECT_EQ(parsed->pid, static_cast<uint64_t>(::getpid()));
}

// The name must be a target, ".tmp." and three decimal fields, the first being the pid. The last
// marker counts: "x.tmp.y.tmp.7.8.9" gives target "x.tmp.y" and pid 7. A pid of
// 18446744073709551615 still fits in 64 bits; one more is refused.
TEST(AtomicTempNameTest, AcceptsOnlyTheExactShape) {
    const struct {
        const char* name;
        bool accepted;
        const char* target;
        uint64_t pid;
    } cases[] = {
        {"utxo.dat.tmp.1234.987654321.0", true, "utxo.dat", 1234},
        {"a.tmp.0.0.0", true, "a", 0},
        {"x.tmp.y.tmp.7.8.9", true, "x.tmp.y", 7},
        {"peers.json.tmp.18446744073709551615.1.2", true, "peers.json", UINT64_MAX},
        {".tmp.1.2.3", false, "", 0},                           // no target
        {"utxo.dat.tmp.1.2", false, "", 0},                     // a field missing
        {"utxo.dat.tmp.1.2.3.4", false, "", 0},                 // one too many
        {"utxo.dat.tmp.1.2.", false, "", 0},                    // empty field
        {"utxo.dat.tmp.1.-2.3", false, "", 0},                  // sign
        {"utxo.dat.tmp.1.+2.3", false, "", 0},
        {"utxo.dat.tmp.1.2.3a", false, "", 0},                  // not digits only
        {"utxo.dat.tmp.1.2.3 ", false, "", 0},
        {"utxo.dat.TMP.1.2.3", false, "", 0},                   // marker is exact
        {"utxo.dattmp.1.2.3", false, "", 0},
        {"utxo.dat.tmp.1.2.123456789012345678901", false, "", 0},  // wider than a u64
        {"utxo.dat.tmp.18446744073709551616.1.2", false, "", 0},  // overflows a u64
        {"dir/utxo.dat.tmp.1.2.3", false, "", 0},               // a path, not a name
        {"utxo.dat", false, "", 0},
        {"", false, "", 0},
    };
    for (const auto& c : cases) {
        const std::optional<AtomicTempName> parsed = ParseAtomicTempName(c.name);
        ASSERT_EQ(parsed.has_value(), c.accepted) << c.name;
        // Refused rows carry only placeholder values for target and pid, so these are compared
        // just for accepted names.
        if (parsed) {
            EXPECT_EQ(parsed->target, c.target) << c.name;
            EXPECT_EQ(parsed->pid, c.pid) << c.name;
        }
    }
}

// Several threads replace one target over and over while a reader checks that it only ever
// sees a complete file written by one of them.
TEST_F(AtomicFileTest, ConcurrentWritersEachLeaveACompleteFile) {
    constexpr int kThreads = 6;
    constexpr int kRounds = 25;
    constexpr std::size_t kSize = 64 * 1024;
    const fs::path target = dir_ / "shared.bin";
    // Each writer fills its file with one letter, 'A' for 0 up to 'F' for 5, so a mixture of two
    // writes shows as a second letter.
    auto content_of = [](int writer) { return std::string(kSize, static_cast<char>('A' + writer)); };
    // The target exists before the reader starts; otherwise an early read of an absent file would
    // count as torn.
    ASSERT_TRUE(AtomicWriteFileBytes(target, Bytes(content_of(0)), nullptr));

    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done.load()) {
            const std::string seen = ReadFileText(target);
            if (seen.size() != kSize || seen.find_first_not_of(seen[0]) != std::string::npos) ++torn;
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kThreads; ++w) {
        // w is captured by value because the loop changes it while the threads run; the objects
        // captured by reference outlive the threads, which are joined below.
        writers.emplace_back([&, w] {
            const std::vector<uint8_t> bytes = Bytes(content_of(w));
            for (int r = 0; r < kRounds; ++r) {
                std::string error;
                if (!AtomicWriteFileBytes(target, bytes, &error)) ++failures;
            }
        });
    }
    for (auto& t : writers) t.join();
    // Set only after the writers have finished, so the reader overlaps all 150 replacements, and
    // before reader.join(), which would otherwise never return.
    done = true;
    reader.join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(torn.load(), 0);
    // Which writer comes last is not determined, so only a full size and a single letter are
    // required.
    const std::string final_content = ReadFileText(target);
    ASSERT_EQ(final_content.size(), kSize);
    EXPECT_EQ(final_content.find_first_not_of(final_content[0]), std::string::npos);
    EXPECT_EQ(Names(dir_), std::vector<std::string>{"shared.bin"});
}

}  // namespace
}  // namespace brivane::util
