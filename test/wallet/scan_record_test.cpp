// The scan record beside the wallet file: written with every save for exactly that file, moved
// without a save while the file holds every scan result, and adopted on load only when it names
// the file being loaded.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "wallet/hd_wallet.h"
#include "wallet/scan_record.h"
#include "wallet_test_support.h"

namespace brivane::wallet {
namespace {

using test::ReadFileBytes;
using test::WriteFileBytes;

primitives::Hash256 Filled(uint8_t byte) {
    primitives::Hash256 hash;
    hash.bytes.fill(byte);
    return hash;
}

// A chain that knows every block `Filled(fill)` at height `fill`, and has passed every height.
std::optional<uint64_t> FilledHeight(const primitives::Hash256& hash) { return hash.bytes[0]; }
constexpr uint64_t kFilledChainBlocks = 256;

// Marks the wallet as having scanned up to the block `fill` at `height`.
void ScannedTo(HDWallet& wallet, uint32_t height, uint8_t fill) {
    wallet.scan_tip = ScanTip{height, Filled(fill)};
    wallet.last_scan_height = height + 1;
}

TEST(ScanRecordTest, ReadsOnlyARecordOfItsExactShape) {
    test::TempDir dir;
    const std::string path = ScanRecordPath(dir.File("wallet.dat"));
    EXPECT_EQ(path, dir.File("wallet.dat.scan"));
    std::string problem = "stale";
    EXPECT_FALSE(ReadScanRecord(path, &problem)) << "no file";
    EXPECT_EQ(problem, "") << "a missing record is no problem";

    const ScanRecord written{ScanTip{0x01020304, Filled(0xAB)}, Filled(0xCD)};
    ASSERT_TRUE(WriteScanRecord(path, written, nullptr));
    const std::vector<uint8_t> bytes = ReadFileBytes(path);
    ASSERT_EQ(bytes.size(), kScanRecordBytes);
    EXPECT_EQ((std::vector<uint8_t>(bytes.begin(), bytes.begin() + 10)),
              (std::vector<uint8_t>{0x42, 0x57, 0x53, 0x52, 0x01, 0x00, 0x04, 0x03, 0x02, 0x01}));
    EXPECT_EQ(test::FileMode(path), 0600U);
    const std::optional<ScanRecord> read = ReadScanRecord(path);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->tip, written.tip);
    EXPECT_EQ(read->wallet_digest, written.wallet_digest);

    const struct {
        const char* name;
        std::size_t offset;  // byte changed, or the new size when `resize` is set
        bool resize;
    } damaged[] = {
        {"magic", 0, false},
        {"version", 4, false},
        {"one byte short", kScanRecordBytes - 1, true},
        {"one byte more", kScanRecordBytes + 1, true},
    };
    for (const auto& c : damaged) {
        std::vector<uint8_t> copy = bytes;
        if (c.resize) {
            copy.resize(c.offset, 0);
        } else {
            copy[c.offset] ^= 0xFF;
        }
        WriteFileBytes(path, copy);
        EXPECT_FALSE(ReadScanRecord(path, &problem)) << c.name;
        EXPECT_NE(problem, "") << c.name;
    }
}

// A wallet file at `path`, its record's path beside it.
class ScanRecordFileTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(wallet, nullptr); }

    test::TempDir dir;
    const std::string path = dir.File("wallet.dat");
    const std::string record_path = ScanRecordPath(path);
    std::unique_ptr<HDWallet> wallet = HDWallet::Create(path, "pw", 0);
};

TEST_F(ScanRecordFileTest, ALoadTrustsTheRecordOnlyForTheFileItWasWrittenWith) {
    EXPECT_FALSE(std::filesystem::exists(record_path)) << "a wallet that scanned nothing has no record";

    ScannedTo(*wallet, 7, 7);
    ASSERT_TRUE(wallet->Save());
    const std::vector<uint8_t> saved_at_7 = ReadFileBytes(path);
    {
        auto loaded = HDWallet::Load(path, "pw");
        ASSERT_NE(loaded, nullptr);
        EXPECT_FALSE(loaded->scan_tip) << "not before the chain has placed the record's block";
        EXPECT_EQ(loaded->unchecked_scan_tip, (ScanTip{7, Filled(7)}));
        loaded->AdoptScanRecord(FilledHeight, kFilledChainBlocks);
        EXPECT_EQ(loaded->scan_tip, (ScanTip{7, Filled(7)}));
        EXPECT_EQ(loaded->last_scan_height, 8U);
        EXPECT_TRUE(loaded->TakeScanRecordWarnings().empty());
    }

    // Blocks that pay nothing move only the record; the file keeps its older height.
    ScannedTo(*wallet, 9, 9);
    ASSERT_TRUE(wallet->StoreScanRecord());
    EXPECT_EQ(ReadFileBytes(path), saved_at_7);
    {
        auto loaded = HDWallet::Load(path, "pw");
        ASSERT_NE(loaded, nullptr);
        loaded->AdoptScanRecord(FilledHeight, kFilledChainBlocks);
        EXPECT_EQ(loaded->scan_tip, (ScanTip{9, Filled(9)}));
        EXPECT_EQ(loaded->last_scan_height, 10U);
    }

    // A scan result the file lacks holds the record where it is.
    wallet->scan_unsaved = true;
    ScannedTo(*wallet, 12, 12);
    ASSERT_TRUE(wallet->StoreScanRecord());
    EXPECT_EQ(ReadScanRecord(record_path)->tip, (ScanTip{9, Filled(9)}));

    // Another file at the path (a backup put back, or a crash between the two writes): the
    // record does not speak for it, and the stored heights decide.
    ASSERT_TRUE(wallet->Save());
    WriteFileBytes(path, saved_at_7);
    {
        auto loaded = HDWallet::Load(path, "pw");
        ASSERT_NE(loaded, nullptr);
        EXPECT_FALSE(loaded->unchecked_scan_tip);
        loaded->AdoptScanRecord(FilledHeight, kFilledChainBlocks);
        EXPECT_FALSE(loaded->scan_tip);
        EXPECT_EQ(loaded->last_scan_height, 8U);
        EXPECT_TRUE(loaded->TakeScanRecordWarnings().empty()) << "a record of another file is expected";
    }

    // Heights set by hand, out of step with the tip: the save drops the record.
    ASSERT_TRUE(wallet->Save());
    ASSERT_TRUE(std::filesystem::exists(record_path));
    wallet->last_scan_height = 3;
    ASSERT_TRUE(wallet->Save());
    EXPECT_FALSE(std::filesystem::exists(record_path));
    auto loaded = HDWallet::Load(path, "pw");
    ASSERT_NE(loaded, nullptr);
    EXPECT_FALSE(loaded->unchecked_scan_tip);
    EXPECT_FALSE(loaded->scan_tip);
    EXPECT_EQ(loaded->last_scan_height, 3U);
}

// A record that cannot be written is reported once, not at every save or second of a sync;
// once a write succeeds, a new failure is reported again.
TEST_F(ScanRecordFileTest, AnUnwritableRecordIsReportedOncePerSpell) {
    ScannedTo(*wallet, 7, 7);
    const std::string prefix = "[wallet] warn: failed to write scan record " + record_path + ": ";

    std::filesystem::create_directories(record_path + "/kept");
    EXPECT_FALSE(wallet->StoreScanRecord());
    EXPECT_FALSE(wallet->StoreScanRecord());
    std::vector<std::string> lines = wallet->TakeScanRecordWarnings();
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].rfind(prefix, 0), 0U) << lines[0];

    // Without a consistent tip the record is removed instead; a directory is not.
    wallet->last_scan_height = 3;
    EXPECT_FALSE(wallet->StoreScanRecord());
    EXPECT_TRUE(wallet->TakeScanRecordWarnings().empty()) << "the same spell";
    EXPECT_TRUE(std::filesystem::is_directory(record_path));

    std::filesystem::remove_all(record_path);
    ScannedTo(*wallet, 8, 8);
    EXPECT_TRUE(wallet->StoreScanRecord());
    EXPECT_EQ(ReadScanRecord(record_path)->tip, (ScanTip{8, Filled(8)}));
    std::filesystem::remove(record_path);
    std::filesystem::create_directories(record_path + "/kept");
    EXPECT_FALSE(wallet->StoreScanRecord());
    lines = wallet->TakeScanRecordWarnings();
    ASSERT_EQ(lines.size(), 1U) << "a new spell";
    EXPECT_EQ(lines[0].rfind(prefix, 0), 0U) << lines[0];
}

}  // namespace
}  // namespace brivane::wallet
