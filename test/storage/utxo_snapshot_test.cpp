/*
 * Checks that coin sets survive a save and load through a snapshot file, and that files which are
 * damaged, oversized or made for another network are refused. Expected files are assembled byte by
 * byte with helpers and compared with what the saver writes, so the layout itself is pinned as
 * well as the round trip. Most tests work on a single-coin file whose fixed offsets let one field
 * be altered at a time. The current network is shared state that saving and loading both depend
 * on, and guards switch it for a scope.
 */
#include "storage/utxo_snapshot.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "storage/snapshot_test_util.h"
#include "test_util/files.h"
#include "test_util/temp_dir.h"

namespace brivane::storage {
namespace {

using consensus::Coin;
using consensus::UTXOSet;
using primitives::COutPoint;
using test::FilledHash;

constexpr uint32_t kBTX2 = 0x32585442;
constexpr uint32_t kBTXO = 0x4254584F;

// The three coins sit at the edges of the encoding: an empty script, a 300-byte script whose
// length needs more than one CompactSize byte, output index 0xFFFFFFFE and height 0xFFFFFFFF.
UTXOSet SampleSet() {
    UTXOSet set;
    set.InsertOrAssign(COutPoint{FilledHash(0x11), 0}, Coin{5'000'000'000ULL, std::vector<uint8_t>(34, 0x51), 1, true});
    set.InsertOrAssign(COutPoint{FilledHash(0x11), 7}, Coin{1, {}, 2, false});
    set.InsertOrAssign(COutPoint{FilledHash(0x22), 0xFFFFFFFE}, Coin{42, std::vector<uint8_t>(300, 0xAB), 0xFFFFFFFF, false});
    return set;
}

// One coin, empty script: header 54 bytes, then txid 32, index 4, length 4, record 14, digest 32.
const primitives::Hash256 kTxid = FilledHash(0x33);
constexpr uint32_t kIndex = 3;
// Height 5, coinbase byte 1, value 42 and an empty script, in record order. The tests that compare
// against this file expect Coin{42, {}, 5, true}.
std::vector<uint8_t> OneCoinRecord() { return test::CoinRecordBytes(5, 1, 42, {}); }
// `id` selects only the genesis hash and `name` is written as given, so the two can be made to
// disagree. Passing regtest alone still writes the name "mainnet".
std::vector<uint8_t> OneCoinFile(config::NetworkId id = config::NetworkId::mainnet, const std::string& name = "mainnet") {
    std::vector<uint8_t> file = test::SnapshotHeader(kBTX2, 2, name, test::GenesisOf(id), 1);
    test::PutBytes(file, test::CoinEntryBytes(kTxid, kIndex, OneCoinRecord()));
    return file;
}
constexpr std::size_t kHeaderSize = 54;
// The offsets come to 86 for the index, 90 for the length, 94 for the record and 108 for the
// digest, which ends the file at 140 bytes. They hold only for the 7-letter name "mainnet" and a
// 14-byte record.
constexpr std::size_t kEntryIndexAt = kHeaderSize + 32;
constexpr std::size_t kEntryLengthAt = kEntryIndexAt + 4;
constexpr std::size_t kEntryRecordAt = kEntryLengthAt + 4;
constexpr std::size_t kEntryDigestAt = kEntryRecordAt + 14;

// Overwrites four bytes in place, lowest byte first: 4,194,305 is 0x00400001 and becomes 01 00 40
// 00. There is no bounds check, so `at` + 4 must not exceed the size.
void PutU32At(std::vector<uint8_t>& bytes, std::size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}
void PutU64At(std::vector<uint8_t>& bytes, std::size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

TEST(UTXOSnapshotTest, RoundTrip) {
    test::TempDir dir;
    // The file lies in a subdirectory that the test does not create itself.
    const std::string path = dir.File("data/utxo.dat");
    const UTXOSet set = SampleSet();
    ASSERT_TRUE(SaveUTXOSnapshot(set, path));
    UTXOSet loaded;
    ASSERT_TRUE(LoadUTXOSnapshot(&loaded, path));
    EXPECT_EQ(loaded, set);

    ASSERT_TRUE(SaveUTXOSnapshot(UTXOSet(), path));
    EXPECT_EQ(test::ReadFileBytes(path), test::SnapshotHeader(kBTX2, 2, "mainnet", test::GenesisOf(config::NetworkId::mainnet), 0))
        << "an empty set is the header and count 0";
    // Loading adds to the set it is given, so without this reset the coins from the first load
    // would remain and hide the result.
    loaded = UTXOSet();
    ASSERT_TRUE(LoadUTXOSnapshot(&loaded, path));
    EXPECT_TRUE(loaded.empty());
}

TEST(UTXOSnapshotTest, LayoutOfOneCoin) {
    test::TempDir dir;
    const std::string path = dir.File("utxo.dat");
    UTXOSet set;
    set.InsertOrAssign(COutPoint{kTxid, kIndex}, Coin{42, {}, 5, true});
    ASSERT_TRUE(SaveUTXOSnapshot(set, path));
    EXPECT_EQ(OneCoinRecord().size(), 14U) << "4 + 1 + 8 + 1";
    const std::vector<uint8_t> file = test::ReadFileBytes(path);
    EXPECT_EQ(file, OneCoinFile());
    // OneCoinFile takes its magic from the same constant as the other expected headers, so the
    // letters are spelled out here to pin the byte order on disk.
    EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + 4), (std::vector<uint8_t>{'B', 'T', 'X', '2'}));
}

// Any non-zero coinbase byte reads as coinbase, and the writer puts it back as 1: the digest of
// the record as read must not travel with the coin, or the next snapshot carries a digest that
// no longer matches its own record and the start after it rebuilds the whole set.
TEST(UTXOSnapshotTest, ACoinbaseByteWrittenBackDifferentlyGetsAFreshDigest) {
    test::TempDir dir;
    const std::string path = dir.File("utxo.dat");
    for (const uint8_t coinbase_byte : {uint8_t{0}, uint8_t{1}, uint8_t{2}, uint8_t{0xFF}}) {
        // The cast makes the trace print a number; a uint8_t would be streamed as a character.
        SCOPED_TRACE(static_cast<int>(coinbase_byte));
        std::vector<uint8_t> file = test::SnapshotHeader(kBTX2, 2, "mainnet", test::GenesisOf(config::NetworkId::mainnet), 1);
        test::PutBytes(file, test::CoinEntryBytes(kTxid, kIndex, test::CoinRecordBytes(5, coinbase_byte, 42, {})));
        test::WriteFileBytes(path, file);
        UTXOSet read;
        ASSERT_TRUE(LoadUTXOSnapshot(&read, path));
        const Coin expected{42, {}, 5, coinbase_byte != 0};
        // Looked up through the const form: the other one forgets the digest the load kept.
        EXPECT_EQ(*std::as_const(read).Find(COutPoint{kTxid, kIndex}), expected);

        ASSERT_TRUE(SaveUTXOSnapshot(read, path));
        UTXOSet again;
        ASSERT_TRUE(LoadUTXOSnapshot(&again, path)) << "the snapshot written from what was read must load";
        EXPECT_EQ(*again.Find(COutPoint{kTxid, kIndex}), expected);
        // Byte 0 is written back unchanged, so the file stays identical. Bytes 1, 2 and 0xFF all
        // come back as 1, which is exactly the one-coin file with its digest computed over the
        // rewritten record.
        EXPECT_EQ(test::ReadFileBytes(path), coinbase_byte == 0 ? file : OneCoinFile());
    }
}

TEST(UTXOSnapshotTest, LoadAddsToTheSetAndOverwritesEqualOutpoints) {
    test::TempDir dir;
    const std::string path = dir.File("utxo.dat");
    test::WriteFileBytes(path, OneCoinFile());
    UTXOSet set;
    set.InsertOrAssign(COutPoint{kTxid, kIndex}, Coin{999, {1, 2}, 1, false});
    // This neighbour at index 4 is not in the file. It has to survive the load, while the coin at
    // index 3 changes from value 999 to 42, leaving the size at 2.
    set.InsertOrAssign(COutPoint{kTxid, kIndex + 1}, Coin{7, {}, 1, false});
    ASSERT_TRUE(LoadUTXOSnapshot(&set, path));
    ASSERT_EQ(set.size(), 2U);
    EXPECT_EQ(*set.Find(COutPoint{kTxid, kIndex}), (Coin{42, {}, 5, true}));
    EXPECT_NE(set.Find(COutPoint{kTxid, kIndex + 1}), nullptr);
}

TEST(UTXOSnapshotTest, DamagedOrForeignFilesFailToLoad) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    std::vector<Case> cases;
    // Starts from a new valid file on each call, so changes never accumulate from one case to the
    // next.
    auto mutated = [](auto change) {
        std::vector<uint8_t> bytes = OneCoinFile();
        change(bytes);
        return bytes;
    };
    // Record byte 5 is the lowest byte of the value, after the 4-byte height and the coinbase
    // byte. The value turns from 42 into 43 and the record still parses, so the digest has to
    // expose it.
    cases.push_back({"coin record byte changed", mutated([](auto& b) { b[kEntryRecordAt + 5] ^= 1; })});
    // A different txid or index is still well formed, so this case and the next require the digest
    // to cover the outpoint and not just the record.
    cases.push_back({"txid byte changed", mutated([](auto& b) { b[kHeaderSize] ^= 1; })});
    cases.push_back({"index byte changed", mutated([](auto& b) { b[kEntryIndexAt] ^= 1; })});
    cases.push_back({"digest byte changed", mutated([](auto& b) { b[kEntryDigestAt + 31] ^= 1; })});
    cases.push_back({"record length 0", mutated([](auto& b) { PutU32At(b, kEntryLengthAt, 0); })});
    // One byte above the record limit of 4,194,304.
    cases.push_back({"record length 4,194,305", mutated([](auto& b) { PutU32At(b, kEntryLengthAt, 4'194'305); })});
    // The version takes two bytes after the magic; offset 4 is the low one.
    cases.push_back({"version 3", mutated([](auto& b) { b[4] = 3; })});
    cases.push_back({"unknown magic", mutated([](auto& b) { b[3] = '9'; })});
    cases.push_back({"last byte missing", mutated([](auto& b) { b.pop_back(); })});
    // The count fills the last 8 header bytes, at offset 46. With 2 there, the loader runs out of
    // file when it looks for a second entry.
    cases.push_back({"count above the entries", mutated([](auto& b) { PutU64At(b, kHeaderSize - 8, 2); })});
    // A lowered count would leave the coins after it out of the set.
    cases.push_back({"count below the entries", mutated([](auto& b) { PutU64At(b, kHeaderSize - 8, 0); })});
    cases.push_back({"byte after the last entry", mutated([](auto& b) { b.push_back(0); })});
    cases.push_back({"count no file could hold", mutated([](auto& b) { PutU64At(b, kHeaderSize - 8, ~uint64_t{0}); })});
    // In this case and the next only one of name and genesis hash is foreign, so a loader that
    // compared just one of them would let a case through.
    cases.push_back({"other network's name", OneCoinFile(config::NetworkId::mainnet, "regtest")});
    cases.push_back({"other genesis hash", OneCoinFile(config::NetworkId::regtest, "mainnet")});
    cases.push_back({"name one byte short", OneCoinFile(config::NetworkId::mainnet, "mainne")});
    {
        // A name length in the three-byte form, then the rest of a valid file.
        std::vector<uint8_t> b = OneCoinFile();
        b[6] = 0xFD;
        // Offset 6 held the single length byte 7. It becomes FD 07 00, which still decodes to 7,
        // so the file must be refused for the longer form and not for a wrong name.
        b.insert(b.begin() + 7, {7, 0});
        cases.push_back({"multi-byte name length", b});
    }
    {
        std::vector<uint8_t> b = test::SnapshotHeader(kBTX2, 2, std::string(65, 'm'), test::GenesisOf(config::NetworkId::mainnet), 0);
        cases.push_back({"name length 65", b});
    }
    {
        // One byte after the script, with length and digest made to match.
        std::vector<uint8_t> record = OneCoinRecord();
        // The record grows to 15 bytes while its script length still says 0. The entry helper
        // computes length and digest from the altered record, so neither of those checks can be
        // what rejects it.
        record.push_back(0);
        std::vector<uint8_t> b = test::SnapshotHeader(kBTX2, 2, "mainnet", test::GenesisOf(config::NetworkId::mainnet), 1);
        test::PutBytes(b, test::CoinEntryBytes(kTxid, kIndex, record));
        cases.push_back({"byte after the script", b});
    }
    {
        // A script length that runs past the record.
        std::vector<uint8_t> record = test::CoinRecordBytes(5, 0, 42, {1, 2, 3});
        // The script length still says 3 but two script bytes remain, in a record of 16 bytes
        // instead of 17.
        record.pop_back();
        std::vector<uint8_t> b = test::SnapshotHeader(kBTX2, 2, "mainnet", test::GenesisOf(config::NetworkId::mainnet), 1);
        test::PutBytes(b, test::CoinEntryBytes(kTxid, kIndex, record));
        cases.push_back({"script past the record", b});
    }
    cases.push_back({"empty file", {}});

    test::TempDir dir;
    const std::string path = dir.File("utxo.dat");
    for (const Case& c : cases) {
        test::WriteFileBytes(path, c.bytes);
        UTXOSet set;
        EXPECT_FALSE(LoadUTXOSnapshot(&set, path)) << c.name;
    }
    // The unmodified file does load, so each case fails for its own change.
    test::WriteFileBytes(path, OneCoinFile());
    UTXOSet set;
    EXPECT_TRUE(LoadUTXOSnapshot(&set, path));
    EXPECT_FALSE(LoadUTXOSnapshot(nullptr, path));
    EXPECT_FALSE(LoadUTXOSnapshot(&set, dir.File("missing.dat")));
}

TEST(UTXOSnapshotTest, FileOfOneNetworkDoesNotLoadOnAnother) {
    test::TempDir dir;
    const std::string path = dir.File("utxo.dat");
    ASSERT_TRUE(SaveUTXOSnapshot(SampleSet(), path));
    {
        // The guard selects regtest until the end of this block, so it must outlive both the save
        // and the load below. The save replaces the mainnet file at the same path.
        test::NetworkGuard regtest(config::NetworkId::regtest);
        UTXOSet set;
        EXPECT_FALSE(LoadUTXOSnapshot(&set, path));

        ASSERT_TRUE(SaveUTXOSnapshot(SampleSet(), path));
        ASSERT_TRUE(LoadUTXOSnapshot(&set, path));
        EXPECT_EQ(set, SampleSet());
    }
    UTXOSet set;
    EXPECT_FALSE(LoadUTXOSnapshot(&set, path)) << "back on mainnet, the regtest file is foreign";
}

TEST(UTXOSnapshotTest, LegacyForm) {
    test::TempDir dir;
    const std::string path = dir.File("utxo.dat");

    // No network in the legacy form: count 0 loads anywhere.
    std::vector<uint8_t> empty;
    // The legacy header is 12 bytes, a 4-byte magic and an 8-byte count, with no version, name or
    // genesis hash.
    primitives::WriteU32(empty, kBTXO);
    primitives::WriteU64(empty, 0);
    test::WriteFileBytes(path, empty);
    for (const auto id : {config::NetworkId::mainnet, config::NetworkId::regtest, config::NetworkId::signet}) {
        test::NetworkGuard guard(id);
        UTXOSet set;
        EXPECT_TRUE(LoadUTXOSnapshot(&set, path));
        EXPECT_TRUE(set.empty());
    }

    // Entries without digest; bytes after the script are ignored here.
    std::vector<uint8_t> padded = test::CoinRecordBytes(9, 0, 1234, {0x51, 0x52});
    // The entry length counts this extra byte, so the next entry is still found, yet the loaded
    // script must be just 0x51, 0x52. The newer form refuses such a record.
    padded.push_back(0xEE);
    std::vector<uint8_t> file;
    primitives::WriteU32(file, kBTXO);
    primitives::WriteU64(file, 2);
    test::PutBytes(file, test::CoinEntryBytes(kTxid, 0, padded, /*with_digest=*/false));
    test::PutBytes(file, test::CoinEntryBytes(kTxid, 1, test::CoinRecordBytes(10, 2, 5, {}), /*with_digest=*/false));
    test::WriteFileBytes(path, file);
    UTXOSet set;
    ASSERT_TRUE(LoadUTXOSnapshot(&set, path));
    ASSERT_EQ(set.size(), 2U);
    EXPECT_EQ(*set.Find(COutPoint{kTxid, 0}), (Coin{1234, {0x51, 0x52}, 9, false}));
    EXPECT_EQ(*set.Find(COutPoint{kTxid, 1}), (Coin{5, {}, 10, true})) << "any non-zero byte means coinbase";

    // Record length 0 still fails in the legacy form, as does a count above or below the entries.
    std::vector<uint8_t> zero = file;
    // Offset 48 is the first entry's length field, past the magic, count, txid and index.
    PutU32At(zero, 4 + 8 + 32 + 4, 0);
    test::WriteFileBytes(path, zero);
    EXPECT_FALSE(LoadUTXOSnapshot(&set, path));
    std::vector<uint8_t> short_count = file;
    // The legacy count starts at offset 4, right after the magic. The file holds two entries, so 3
    // asks for one too many and 1 below leaves one unread.
    PutU64At(short_count, 4, 3);
    test::WriteFileBytes(path, short_count);
    EXPECT_FALSE(LoadUTXOSnapshot(&set, path));
    std::vector<uint8_t> lowered_count = file;
    PutU64At(lowered_count, 4, 1);
    test::WriteFileBytes(path, lowered_count);
    EXPECT_FALSE(LoadUTXOSnapshot(&set, path));
}

TEST(UTXOSnapshotTest, OversizedCoinRecordKeepsTheOldFile) {
    test::TempDir dir;
    const std::string path = dir.File("utxo.dat");
    ASSERT_TRUE(SaveUTXOSnapshot(SampleSet(), path));
    const std::vector<uint8_t> before = test::ReadFileBytes(path);

    UTXOSet huge = SampleSet();
    // 4 + 1 + 8 + 5 + 4,194,304 bytes: over the record limit.
    huge.InsertOrAssign(COutPoint{FilledHash(0x44), 0}, Coin{1, std::vector<uint8_t>(kMaxCoinRecordSize, 0), 1, false});
    EXPECT_FALSE(SaveUTXOSnapshot(huge, path));
    // A refused save must leave the earlier snapshot byte for byte as it was, not truncated or
    // partly rewritten.
    EXPECT_EQ(test::ReadFileBytes(path), before);

    // The largest record that fits is written and read back.
    UTXOSet largest;
    // The 18 bytes are height 4, coinbase 1, value 8 and a 5-byte script length, so this record is
    // exactly kMaxCoinRecordSize bytes long.
    largest.InsertOrAssign(COutPoint{FilledHash(0x45), 0}, Coin{1, std::vector<uint8_t>(kMaxCoinRecordSize - 18, 7), 1, false});
    ASSERT_TRUE(SaveUTXOSnapshot(largest, path));
    UTXOSet loaded;
    ASSERT_TRUE(LoadUTXOSnapshot(&loaded, path));
    EXPECT_EQ(loaded, largest);
}

TEST(UTXOSnapshotTest, SaveFailsWhenTheDirectoryCannotBeMade) {
    test::TempDir dir;
    // A regular file takes the name that the snapshot path needs as its directory, so the
    // directory cannot be created and the save has to report failure.
    test::WriteFileBytes(dir.File("file"), {1});
    EXPECT_FALSE(SaveUTXOSnapshot(SampleSet(), dir.File("file/utxo.dat")));
}

}  // namespace
}  // namespace brivane::storage
