/*
 * Checks the small text file beside a snapshot that holds a height on its first line and a hash on
 * its second. The write tests compare exact bytes and read them back, while the read tests put raw
 * text at the path SnapshotMetaPath gives. Files live in a temporary directory, and the
 * table-driven test reuses one path, each case replacing the last.
 */
#include "node/snapshot_meta.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "test_util/files.h"
#include "test_util/hex.h"
#include "test_util/temp_dir.h"

namespace brivane::node {
namespace {

const std::string kHash(64, 'a');

TEST(SnapshotMetaTest, PathAppendsToTheLastComponent) {
    EXPECT_EQ(SnapshotMetaPath("data/utxo.dat"), "data/utxo.dat.meta");
    EXPECT_EQ(SnapshotMetaPath("data/utxo.dat.pubkeys"), "data/utxo.dat.pubkeys.meta");
}

TEST(SnapshotMetaTest, WritesTwoLinesAndReadsThemBack) {
    test::TempDir dir;
    const std::string snapshot = dir.File("sub/utxo.dat");
    std::string error;
    ASSERT_TRUE(WriteSnapshotTipMeta(snapshot, 12, kHash, &error)) << error;
    EXPECT_EQ(test::ReadFileBytes(snapshot + ".meta"), test::Bytes("12\n" + kHash + "\n"));

    uint32_t height = 0;
    std::string hash;
    ASSERT_TRUE(ReadSnapshotTipMeta(snapshot, &height, &hash));
    EXPECT_EQ(height, 12U);
    EXPECT_EQ(hash, kHash);

    // Written over the first file, so the new text must replace the old; had it been appended, the
    // read would still give 12.
    ASSERT_TRUE(WriteSnapshotTipMeta(snapshot, 4294967295U, kHash, &error));
    ASSERT_TRUE(ReadSnapshotTipMeta(snapshot, &height, &hash));
    EXPECT_EQ(height, 4294967295U);
}

TEST(SnapshotMetaTest, WriteFailureCarriesTheAtomicWritersText) {
    test::TempDir dir;
    // A regular file stands where the write needs a directory, so creating the parent path fails.
    test::WriteFileBytes(dir.File("file"), {1});
    std::string error;
    EXPECT_FALSE(WriteSnapshotTipMeta(dir.File("file/utxo.dat"), 1, kHash, &error));
    EXPECT_EQ(error.rfind("create_directories failed: ", 0), 0U) << error;
}

TEST(SnapshotMetaTest, ReadsHeightLinesLikeAnUnsignedDecimal) {
    struct Case {
        std::string text;
        bool ok;
        uint32_t height;
        std::string hash;
    };
    // Heights behave as a 64-bit unsigned parse capped at 4294967295. So -1 wraps to a huge number
    // and is capped, -18446744073709551615 wraps to 1 and fits, and a number too big for 64 bits
    // is refused rather than capped.
    const std::vector<Case> cases = {
        {"7\n" + kHash, true, 7, kHash},  // no final newline
        {"7\n" + kHash + "\n", true, 7, kHash},
        {"  \t+12\n" + kHash + "\n", true, 12, kHash},
        {"12abc\n" + kHash + "\n", true, 12, kHash},
        {"0\n" + kHash + "\n", true, 0, kHash},
        {"4294967295\n" + kHash + "\n", true, 4294967295U, kHash},
        {"4294967296\n" + kHash + "\n", true, 4294967295U, kHash},
        {"18446744073709551615\n" + kHash + "\n", true, 4294967295U, kHash},
        {"-1\n" + kHash + "\n", true, 4294967295U, kHash},  // 2^64 - 1
        {"-18446744073709551615\n" + kHash + "\n", true, 1, kHash},
        {"5\n" + kHash + "\r\n", true, 5, kHash + "\r"},  // a carriage return stays
        {"5\nnot-a-hash\n", true, 5, "not-a-hash"},       // the hash text is not checked
        {"abc\n" + kHash + "\n", false, 0, ""},
        {"\n" + kHash + "\n", false, 0, ""},
        {"+\n" + kHash + "\n", false, 0, ""},
        {"18446744073709551616\n" + kHash + "\n", false, 0, ""},  // beyond 64 bits
        {"7\n", false, 0, ""},                                    // only one line
        {"7", false, 0, ""},
        {"7\n\n", false, 0, ""},  // empty second line
        {"", false, 0, ""},
    };
    test::TempDir dir;
    const std::string snapshot = dir.File("utxo.dat");
    for (const Case& c : cases) {
        test::WriteFileBytes(SnapshotMetaPath(snapshot), test::Bytes(c.text));
        // Neither start value occurs in the table, so a success that leaves an output unset is
        // caught.
        uint32_t height = 99;
        std::string hash = "unchanged";
        EXPECT_EQ(ReadSnapshotTipMeta(snapshot, &height, &hash), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(height, c.height) << c.text;
            EXPECT_EQ(hash, c.hash) << c.text;
        }
    }
    uint32_t height = 0;
    std::string hash;
    EXPECT_FALSE(ReadSnapshotTipMeta(dir.File("missing.dat"), &height, &hash));
    // The last case left an empty file; without a good one here, the null checks would pass for
    // lack of content.
    test::WriteFileBytes(SnapshotMetaPath(snapshot), test::Bytes("7\n" + kHash + "\n"));
    EXPECT_FALSE(ReadSnapshotTipMeta(snapshot, nullptr, &hash));
    EXPECT_FALSE(ReadSnapshotTipMeta(snapshot, &height, nullptr));
}

}  // namespace
}  // namespace brivane::node
