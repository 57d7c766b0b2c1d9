/*
 * Checks the block store's record format, its reads by walk and by offset, and its repair of files
 * that end in a torn record. MakeBlock is deterministic, so tests rebuild a block to compare it
 * instead of keeping it. Record and the two serializers build records without AppendBlock; tests
 * join, cut or alter those bytes, hand them to a BlockStore, and use Walk to see which blocks can
 * still be reached. A current record is 40 bytes plus payload (magic 4, size 4, digest 32), a
 * legacy one 8 bytes plus payload.
 */
#include "storage/block_store.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "crypto/sha3.h"
#include "primitives/block_serialize.h"
#include "primitives/merkle.h"
#include "primitives/serialize.h"
#include "test_util/files.h"
#include "test_util/temp_dir.h"

namespace brivane::storage {
namespace {

namespace fs = std::filesystem;
using primitives::CBlock;

// A small block with one coinbase-shaped transaction; `nonce` makes blocks distinct and
// `script_size` lets a test push a length into the multi-byte CompactSize range.
CBlock MakeBlock(uint32_t nonce, std::size_t script_size = 34) {
    // The result depends on the arguments alone, so two calls of MakeBlock(3) give equal blocks.
    // `nonce` also moves the time: nonce 7 gives 1'700'000'007.
    CBlock block;
    block.version = 1;
    block.time = 1'700'000'000U + nonce;
    block.bits = 0x207fffff;
    block.nonce = nonce;
    primitives::CTransaction tx;
    primitives::CTxIn in;
    in.prevout.SetNull();
    // Only the low byte of `nonce` fits here, so 1 and 257 give the same descriptor; the header's
    // nonce and time still tell such blocks apart.
    in.unlocking_descriptor = {0x01, static_cast<uint8_t>(nonce)};
    tx.vin.push_back(in);
    tx.vout.push_back(primitives::CTxOut{5'000'000'000ULL, std::vector<uint8_t>(script_size, 0x51)});
    block.vtx.push_back(tx);
    // The root is computed from `vtx`, so this has to come after the transaction is in; a later
    // change to `vtx` would leave it stale.
    block.merkle_root = primitives::ComputeMerkleRoot(block.vtx);
    return block;
}

std::vector<uint8_t> Serialize(const CBlock& block) {
    std::vector<uint8_t> out;
    primitives::SerializeBlock(block, out);
    return out;
}

// The block (no witness data) with every count and length in the legacy CompactSize form,
// which writes 253..0xFFFF as 0xFD and four bytes.
std::vector<uint8_t> SerializeLegacy(const CBlock& block) {
    // The field order has to match SerializeBlock's for a block without witness data, as only
    // counts and lengths may differ. Below 253 both forms use one byte, so a block with a 34-byte
    // script comes out the same, while the length of a 300-byte script takes five bytes here and
    // three in the canonical form.
    std::vector<uint8_t> out;
    primitives::SerializeBlockHeader(block, out);
    primitives::WriteLegacyCompactSize(out, block.vtx.size());
    for (const auto& tx : block.vtx) {
        primitives::WriteU32(out, tx.version);
        primitives::WriteLegacyCompactSize(out, tx.vin.size());
        for (const auto& in : tx.vin) {
            out.insert(out.end(), in.prevout.txid.begin(), in.prevout.txid.end());
            primitives::WriteU32(out, in.prevout.index);
            primitives::WriteLegacyCompactSize(out, in.unlocking_descriptor.size());
            out.insert(out.end(), in.unlocking_descriptor.begin(), in.unlocking_descriptor.end());
            primitives::WriteU32(out, in.sequence);
        }
        primitives::WriteLegacyCompactSize(out, tx.vout.size());
        for (const auto& o : tx.vout) {
            primitives::WriteU64(out, o.value);
            primitives::WriteLegacyCompactSize(out, o.script_pubkey.size());
            out.insert(out.end(), o.script_pubkey.begin(), o.script_pubkey.end());
        }
        primitives::WriteU32(out, tx.lock_time);
    }
    return out;
}

// A record of either form around arbitrary payload bytes; `size` overrides the size field.
std::vector<uint8_t> Record(uint32_t magic, const std::vector<uint8_t>& payload, std::optional<uint32_t> size = {}) {
    // Without `size` the field matches the payload. A test passes one to announce something else,
    // such as payload.size() + 1 for a record that ends a byte early. Nothing is checked here, so
    // empty and unparsable payloads go through as given.
    std::vector<uint8_t> out;
    primitives::WriteU32(out, magic);
    primitives::WriteU32(out, size.value_or(static_cast<uint32_t>(payload.size())));
    if (magic == kBlockRecordMagic) {
        // The digest covers the payload only, not magic or size, and is computed from the bytes as
        // given. A payload that does not parse thus still gets a matching digest, and the reader
        // has to refuse it for its content. Legacy records carry no digest.
        const primitives::Hash256 digest = crypto::Sha3_256(payload);
        out.insert(out.end(), digest.begin(), digest.end());
    }
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::vector<uint8_t> CurrentRecord(const CBlock& block) { return Record(kBlockRecordMagic, Serialize(block)); }

// ReadRecord is static and reads from a stream, so a record can be judged from memory, with no
// store or file. Either output may be null.
RecordStatus StatusOf(const std::vector<uint8_t>& bytes, CBlock* out = nullptr, uint64_t* length = nullptr) {
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    return BlockStore::ReadRecord(in, out, length);
}

// What the walk's callback was given for one record: the block, its index from 0, and the byte
// offset that ReadBlockAt accepts.
struct Walked {
    CBlock block;
    uint64_t number;
    uint64_t offset;
};

// Clears `out` first, so one vector can serve several walks and holds only the last one's blocks.
// After a failed walk it still has the blocks delivered before the damage, which WalkEndsAtDamage
// counts.
bool Walk(const BlockStore& store, std::vector<Walked>* out) {
    out->clear();
    return store.ForEachBlock([out](CBlock block, uint64_t number, uint64_t offset) {
        out->push_back({std::move(block), number, offset});
        return true;
    });
}

// fs::file_size throws when the file is missing, whereas BlockStore::FileSize reports 0, so call
// this only once the file exists.
uint64_t SizeOf(const std::string& path) { return static_cast<uint64_t>(fs::file_size(path)); }

// Offsets are predicted by adding up the serialized sizes plus 40 per record, then checked three
// ways: against what AppendBlock reports, against the walk, and by reading each block back on its
// own.
TEST(BlockStoreTest, AppendsAndReadsBackAtRecordOffsets) {
    test::TempDir dir;
    const std::string path = dir.File("nested/dir/blocks.dat");
    BlockStore store(path);
    EXPECT_TRUE(fs::is_directory(dir.path() / "nested/dir")) << "constructor creates the parent directories";
    EXPECT_FALSE(store.Exists()) << "the file itself is created by the first append only";

    // The second block has a 300-byte script, so the records differ in length and an offset
    // computed as index times record size would fail.
    const std::vector<CBlock> blocks = {MakeBlock(1), MakeBlock(2, 300), MakeBlock(3)};
    std::vector<uint64_t> positions;
    uint64_t expected = 0;
    for (const CBlock& block : blocks) {
        // Seeded with a wrong value because the first record belongs at offset 0: with 0 here, an
        // append that did not write its output would pass.
        uint64_t position = 12345;
        ASSERT_TRUE(store.AppendBlock(block, &position));
        EXPECT_EQ(position, expected);
        positions.push_back(position);
        expected += Serialize(block).size() + 40;  // header, digest, payload
    }
    EXPECT_TRUE(store.Exists());
    EXPECT_EQ(SizeOf(path), expected);

    std::vector<Walked> walked;
    ASSERT_TRUE(Walk(store, &walked));
    ASSERT_EQ(walked.size(), blocks.size());
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(walked[i].block, blocks[i]);
        EXPECT_EQ(walked[i].number, i);
        EXPECT_EQ(walked[i].offset, positions[i]);

        CBlock read;
        ASSERT_TRUE(store.ReadBlockAt(positions[i], &read));
        EXPECT_EQ(read, blocks[i]);
        EXPECT_TRUE(store.ReadBlockAt(positions[i], nullptr)) << "read and verify without output";
    }
    // The failing reads below share this filled block, so one that wrote to it before giving up
    // would show in the comparison after them.
    CBlock untouched = MakeBlock(99);
    EXPECT_FALSE(store.ReadBlockAt(expected, &untouched)) << "offset at the end";
    EXPECT_FALSE(store.ReadBlockAt(expected + 1000, &untouched)) << "offset past the end";
    EXPECT_FALSE(store.ReadBlockAt(positions[1] + 1, &untouched)) << "offset inside a record";
    // The largest uint64_t becomes -1 when cast to a signed stream offset, so this covers offsets
    // that no file can reach.
    EXPECT_FALSE(store.ReadBlockAt(~uint64_t{0}, &untouched));
    EXPECT_EQ(untouched, MakeBlock(99)) << "a failed read leaves the output alone";

    // The appended bytes are exactly the documented record layout.
    const std::vector<uint8_t> file = test::ReadFileBytes(path);
    const std::vector<uint8_t> first = CurrentRecord(blocks[0]);
    ASSERT_GE(file.size(), first.size());
    EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(first.size())), first);
    // Record takes its magic from kBlockRecordMagic, so the comparison above could still hold if
    // that constant changed; the literal bytes pin what is on disk.
    EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + 4), (std::vector<uint8_t>{'B', 'B', 'L', '2'}));
}

// FileSize is 0 for a missing file and for an empty one. Exists and the walk tell them apart: the
// walk fails on the missing file and succeeds with no blocks on the empty one.
TEST(BlockStoreTest, EmptyAndMissingFiles) {
    test::TempDir dir;
    BlockStore missing(dir.File("absent.dat"));
    std::vector<Walked> walked;
    EXPECT_FALSE(missing.Exists());
    EXPECT_FALSE(Walk(missing, &walked)) << "a missing file cannot be walked";
    EXPECT_FALSE(missing.ReadBlockAt(0, nullptr));
    EXPECT_EQ(missing.FileSize(), std::optional<uint64_t>(0));

    test::WriteFileBytes(dir.File("empty.dat"), {});
    BlockStore empty(dir.File("empty.dat"));
    EXPECT_TRUE(empty.Exists());
    EXPECT_TRUE(Walk(empty, &walked));
    EXPECT_TRUE(walked.empty());
    EXPECT_EQ(empty.FileSize(), std::optional<uint64_t>(0));
}

// The status tells how far the reader got. Fewer than the 8 bytes of a header is kEnd, a plausible
// header with too few bytes behind it is kReadError, and bytes that are present but wrong are
// kCorrupt. The walk depends on the difference: a cut last record ends it with success, a corrupt
// one makes it fail.
TEST(BlockStoreTest, ReadRecordStatuses) {
    const CBlock block = MakeBlock(7, 300);
    const std::vector<uint8_t> payload = Serialize(block);
    const std::vector<uint8_t> good = Record(kBlockRecordMagic, payload);

    std::vector<uint8_t> flipped_payload = good;
    // A current record's payload starts at 40, so this flips a bit in payload byte 10. Index 8
    // below is the first byte of the digest, right after magic and size. Either flip breaks the
    // match between digest and payload.
    flipped_payload[40 + 10] ^= 0x01;
    std::vector<uint8_t> flipped_digest = good;
    flipped_digest[8] ^= 0x80;
    // Record computes the digest with the extra byte included, so the digest matches, and only the
    // rule that parsing must use up the whole payload can refuse this record.
    std::vector<uint8_t> trailing_byte = payload;
    trailing_byte.push_back(0);
    std::vector<uint8_t> bad_magic = good;
    bad_magic[3] = '3';
    std::vector<uint8_t> garbage_payload(200, 0xEE);

    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        RecordStatus status;
    };
    // The record of size 1,048,577 has only a small payload behind it, yet it expects kCorrupt and
    // not kReadError: the limit is tested before the missing bytes matter. The legacy length form
    // is accepted only under the legacy magic, while a legacy record may use either form.
    const std::vector<Case> cases = {
        {"whole current record", good, RecordStatus::kOk},
        {"nothing left", {}, RecordStatus::kEnd},
        {"5 stray bytes", {1, 2, 3, 4, 5}, RecordStatus::kEnd},
        {"7 bytes of a header", std::vector<uint8_t>(good.begin(), good.begin() + 7), RecordStatus::kEnd},
        {"cut inside the digest", std::vector<uint8_t>(good.begin(), good.begin() + 20), RecordStatus::kReadError},
        {"cut inside the payload", std::vector<uint8_t>(good.begin(), good.end() - 1), RecordStatus::kReadError},
        {"size 0", Record(kBlockRecordMagic, {}, 0), RecordStatus::kCorrupt},
        {"size 1,048,577", Record(kBlockRecordMagic, payload, kMaxBlockRecordPayload + 1), RecordStatus::kCorrupt},
        {"bad magic", bad_magic, RecordStatus::kCorrupt},
        {"payload byte flipped", flipped_payload, RecordStatus::kCorrupt},
        {"digest byte flipped", flipped_digest, RecordStatus::kCorrupt},
        {"payload not consumed exactly", Record(kBlockRecordMagic, trailing_byte), RecordStatus::kCorrupt},
        {"unparsable payload", Record(kBlockRecordMagic, garbage_payload), RecordStatus::kCorrupt},
        {"current record in the legacy length form", Record(kBlockRecordMagic, SerializeLegacy(block)),
         RecordStatus::kCorrupt},
        {"legacy record in the legacy length form", Record(kLegacyBlockRecordMagic, SerializeLegacy(block)),
         RecordStatus::kOk},
        {"legacy record in the canonical form", Record(kLegacyBlockRecordMagic, payload), RecordStatus::kOk},
        {"legacy record cut short", Record(kLegacyBlockRecordMagic, payload, static_cast<uint32_t>(payload.size() + 1)),
         RecordStatus::kReadError},
        {"legacy record that parses in neither form", Record(kLegacyBlockRecordMagic, garbage_payload),
         RecordStatus::kCorrupt},
    };
    for (const Case& c : cases) {
        CBlock out;
        EXPECT_EQ(StatusOf(c.bytes, &out), c.status) << c.name;
        // The block is compared for good records alone; the legacy records, in either length form,
        // have to give the same block as the current one.
        if (c.status == RecordStatus::kOk) {
            EXPECT_EQ(out, block) << c.name;
        }
    }
    // The legacy serialization really differs from the canonical one for this block.
    EXPECT_NE(SerializeLegacy(block), payload);
    // With a 34-byte script every count and length in the block is below 253, so it takes the
    // 300-byte script above to tell the two forms apart.
    EXPECT_EQ(SerializeLegacy(MakeBlock(7)), Serialize(MakeBlock(7))) << "same bytes below 253";

    // The record length is known from the header alone, whatever the rest holds.
    uint64_t length = 0;
    // The flip is in the payload, so the header is intact and the length is reported although the
    // record is corrupt. The overhead follows the magic: 40 bytes for a current record, 8 for a
    // legacy one.
    EXPECT_EQ(StatusOf(flipped_payload, nullptr, &length), RecordStatus::kCorrupt);
    EXPECT_EQ(length, payload.size() + 40);
    EXPECT_EQ(StatusOf(Record(kLegacyBlockRecordMagic, payload), nullptr, &length), RecordStatus::kOk);
    EXPECT_EQ(length, payload.size() + 8);

    // A stream that is not open.
    std::ifstream closed("/nonexistent/brivo/blocks.dat", std::ios::binary);
    // kCorrupt and not kEnd, so a file that failed to open cannot pass for a store with no more
    // records.
    EXPECT_EQ(BlockStore::ReadRecord(closed, nullptr, nullptr), RecordStatus::kCorrupt);
}

// One file may hold both kinds of record: the store appends current ones behind legacy ones, and
// the magic tells the reader which follows. Block `a` has a 300-byte script, so its record really
// uses the legacy length form.
TEST(BlockStoreTest, ReadsFilesWithLegacyRecords) {
    test::TempDir dir;
    const std::string path = dir.File("blocks.dat");
    const CBlock a = MakeBlock(1, 300);
    const CBlock b = MakeBlock(2);
    std::vector<uint8_t> file = Record(kLegacyBlockRecordMagic, SerializeLegacy(a));
    const uint64_t second = file.size();
    test::AppendFileBytes(path, file);
    BlockStore store(path);
    uint64_t position = 0;
    ASSERT_TRUE(store.AppendBlock(b, &position));
    // To land here the append has to take the legacy record as whole; counting 40 bytes of
    // overhead for it instead of 8 would be off by 32.
    EXPECT_EQ(position, second);

    std::vector<Walked> walked;
    ASSERT_TRUE(Walk(store, &walked));
    ASSERT_EQ(walked.size(), 2U);
    EXPECT_EQ(walked[0].block, a);
    EXPECT_EQ(walked[1].block, b);
    EXPECT_EQ(walked[1].offset, second) << "a legacy record advances the offset by payload + 8";
}

// A walk treats missing bytes and wrong bytes differently: a last record that is cut short ends it
// with success, a record that is complete but wrong makes it fail. Blocks before the damage are
// delivered in both cases.
TEST(BlockStoreTest, WalkEndsAtDamage) {
    test::TempDir dir;
    const std::string path = dir.File("blocks.dat");
    const std::vector<uint8_t> r1 = CurrentRecord(MakeBlock(1));
    const std::vector<uint8_t> r2 = CurrentRecord(MakeBlock(2));
    const std::vector<uint8_t> r3 = CurrentRecord(MakeBlock(3));
    BlockStore store(path);
    std::vector<Walked> walked;

    // Last record cut inside its payload: the earlier records, and success.
    std::vector<uint8_t> file = r1;
    file.insert(file.end(), r2.begin(), r2.end());
    file.insert(file.end(), r3.begin(), r3.end() - 5);
    test::WriteFileBytes(path, file);
    EXPECT_TRUE(Walk(store, &walked));
    EXPECT_EQ(walked.size(), 2U);

    // Five stray bytes after whole records.
    file = r1;
    file.insert(file.end(), r2.begin(), r2.end());
    file.insert(file.end(), {9, 9, 9, 9, 9});
    test::WriteFileBytes(path, file);
    EXPECT_TRUE(Walk(store, &walked));
    EXPECT_EQ(walked.size(), 2U);

    // A flipped byte in the middle record: the walk stops there and fails, never skipping it,
    // and says where.
    file = r1;
    file.insert(file.end(), r2.begin(), r2.end());
    file.insert(file.end(), r3.begin(), r3.end());
    // Byte 60 of the second record is payload byte 20, so magic and size stay right and the digest
    // no longer matches. The third record is whole, yet only one block is delivered, because the
    // walk does not search past the damage.
    file[r1.size() + 60] ^= 0x01;
    test::WriteFileBytes(path, file);
    EXPECT_FALSE(Walk(store, &walked));
    EXPECT_EQ(walked.size(), 1U);
    std::string error;
    EXPECT_FALSE(store.ForEachBlock([](CBlock, uint64_t, uint64_t) { return true; }, &error));
    EXPECT_EQ(error, "corrupt record at offset " + std::to_string(r1.size()));
    // The same string is passed again, so the new message has to replace the old one and not be
    // added to it.
    EXPECT_FALSE(BlockStore(path + ".missing").ForEachBlock([](CBlock, uint64_t, uint64_t) { return true; }, &error));
    EXPECT_EQ(error, "failed to open block store: No such file or directory");

    // A callback that returns false ends the walk with success.
    file = r1;
    file.insert(file.end(), r2.begin(), r2.end());
    test::WriteFileBytes(path, file);
    // The file holds two records, so a count of one shows that the second was not delivered.
    int calls = 0;
    EXPECT_TRUE(store.ForEachBlock([&calls](CBlock, uint64_t, uint64_t) {
        ++calls;
        return false;
    }));
    EXPECT_EQ(calls, 1);
}

// The script alone is as long as the largest allowed payload, so the other fields push the
// serialized block over the limit. The refusal must leave no trace: the first append creates no
// file, and the later one leaves the bytes of the earlier record as they were.
TEST(BlockStoreTest, OversizedOrEmptyBlockIsRefusedBeforeTouchingTheFile) {
    test::TempDir dir;
    const std::string path = dir.File("blocks.dat");
    BlockStore store(path);
    // Has to stay 77: a refused append does not write its position.
    uint64_t position = 77;
    EXPECT_FALSE(store.AppendBlock(MakeBlock(1, kMaxBlockRecordPayload), &position));
    EXPECT_FALSE(store.Exists()) << "no file was created";
    EXPECT_EQ(position, 77U);

    ASSERT_TRUE(store.AppendBlock(MakeBlock(2)));
    const std::vector<uint8_t> before = test::ReadFileBytes(path);
    EXPECT_FALSE(store.AppendBlock(MakeBlock(3, kMaxBlockRecordPayload)));
    EXPECT_EQ(test::ReadFileBytes(path), before);
}

// A crash mid-append leaves a fragment; the next append must cut it away first, or the record
// would sit behind bytes that the next walk reads as part of a record.
TEST(BlockStoreTest, AppendCutsAwayATornTail) {
    // Each tail ends in a different part of a record: 5 bytes are less than a header, 8 are a
    // header with nothing behind it, 20 are the header and 12 bytes of digest, and dropping the
    // last 3 bytes cuts the payload.
    const std::vector<uint8_t> r1 = CurrentRecord(MakeBlock(1));
    const std::vector<uint8_t> r2 = CurrentRecord(MakeBlock(2));
    struct Case {
        const char* name;
        std::vector<uint8_t> tail;
    };
    const std::vector<Case> cases = {
        {"record cut inside its payload", std::vector<uint8_t>(r2.begin(), r2.end() - 3)},
        {"record cut inside its digest", std::vector<uint8_t>(r2.begin(), r2.begin() + 20)},
        {"header cut short", std::vector<uint8_t>(r2.begin(), r2.begin() + 5)},
        {"header only", std::vector<uint8_t>(r2.begin(), r2.begin() + 8)},
    };
    // Each case gets its own directory and store, which keeps what the process remembers about one
    // file out of the next case.
    for (const Case& c : cases) {
        test::TempDir dir;
        const std::string path = dir.File("blocks.dat");
        std::vector<uint8_t> file = r1;
        file.insert(file.end(), c.tail.begin(), c.tail.end());
        test::WriteFileBytes(path, file);

        BlockStore store(path);
        uint64_t position = 0;
        testing::internal::CaptureStderr();
        const bool appended = store.AppendBlock(MakeBlock(3), &position);
        // The capture ends before the first assertion that can return. ASSERT_TRUE leaves the test
        // when it fails, and a capture still open then would make googletest abort at the next
        // CaptureStderr.
        const std::string warned = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(appended) << c.name;
        EXPECT_EQ(warned, "[chain] warn: cut torn block store tail at offset " + std::to_string(r1.size()) + " (" +
                              std::to_string(c.tail.size()) + " bytes)\n")
            << c.name;
        EXPECT_EQ(position, r1.size()) << c.name;
        std::vector<Walked> walked;
        ASSERT_TRUE(Walk(store, &walked)) << c.name;
        ASSERT_EQ(walked.size(), 2U) << c.name;
        EXPECT_EQ(walked[1].block, MakeBlock(3)) << c.name;
        EXPECT_EQ(SizeOf(path), r1.size() + CurrentRecord(MakeBlock(3)).size()) << c.name;
    }
}

TEST(BlockStoreTest, FragmentWrittenAfterAnAppendInTheSameProcessIsCutToo) {
    test::TempDir dir;
    const std::string path = dir.File("blocks.dat");
    BlockStore store(path);
    // After this append the process knows the file as whole. The three bytes added from outside
    // make it longer, and the next append, through a second BlockStore on the same path, has to
    // notice that and check the end again.
    ASSERT_TRUE(store.AppendBlock(MakeBlock(1)));
    const uint64_t whole = SizeOf(path);
    test::AppendFileBytes(path, {1, 2, 3});
    uint64_t position = 0;
    ASSERT_TRUE(BlockStore(path).AppendBlock(MakeBlock(2), &position));
    EXPECT_EQ(position, whole);
    std::vector<Walked> walked;
    ASSERT_TRUE(Walk(store, &walked));
    EXPECT_EQ(walked.size(), 2U);
}

// Neither run has anything to cut. A missing file counts as whole with size 0 and is not created
// by the check; `end` starts at 99 so that the 0 must have been written.
TEST(BlockStoreTest, TrimTornTailOfMissingAndWholeFiles) {
    test::TempDir dir;
    const std::string path = dir.File("blocks.dat");
    BlockStore store(path);
    uint64_t end = 99;
    std::string error;
    EXPECT_EQ(store.TrimTornTail(&end, &error), TailRepair::kDone) << "a missing file needs no repair";
    EXPECT_EQ(end, 0U);
    EXPECT_FALSE(store.Exists());

    const std::vector<uint8_t> r1 = CurrentRecord(MakeBlock(1));
    test::WriteFileBytes(path, r1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(store.TrimTornTail(&end, &error), TailRepair::kDone);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "nothing cut, nothing said";
    EXPECT_EQ(end, r1.size());
    EXPECT_EQ(test::ReadFileBytes(path), r1);
}

// Bytes after the last whole record are cut only when no whole, verifying record follows them;
// otherwise the damage sits in the middle of the file, and cutting would throw away good blocks.
TEST(BlockStoreTest, OnlyARealTornTailIsCut) {
    const std::vector<uint8_t> r1 = CurrentRecord(MakeBlock(1));
    const std::vector<uint8_t> r2 = CurrentRecord(MakeBlock(2, 300));
    const std::vector<uint8_t> r3 = CurrentRecord(MakeBlock(3));
    const std::vector<uint8_t> legacy3 = Record(kLegacyBlockRecordMagic, SerializeLegacy(MakeBlock(3, 300)));
    const auto cat = [](std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> out;
        for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
        return out;
    };
    const auto prefix = [](const std::vector<uint8_t>& bytes, std::size_t n) {
        return std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    };
    // r2 with its size field raised so that the record runs past the end of the file.
    std::vector<uint8_t> r2_long = r2;
    // Bytes 4 to 7 hold the size, lowest byte first, so 0x0F here makes it at least 983,040. That
    // is still within the limit of 1,048,576, so the header looks plausible and the record runs
    // past the end of the file instead of being refused for its size.
    r2_long[6] = 0x0F;
    std::vector<uint8_t> r3_long = r3;
    r3_long[6] = 0x0F;
    // r3 with its digest damaged: a whole record, but not one that verifies.
    std::vector<uint8_t> r3_bad_digest = r3;
    r3_bad_digest[20] ^= 0x01;
    // A magic and a header announcing a record that is not there.
    const std::vector<uint8_t> stray_header = {'B', 'B', 'L', '2', 0x10, 0, 0, 0, 'K', 'L', 'B', 'B', 3, 0, 0, 0};

    // The length of the two good records that the kDone cases start with, and so the size a cut
    // has to leave. It is also where the bytes after r2_long begin, since r2_long keeps r2's real
    // length despite its raised size field.
    const uint64_t two = r1.size() + r2.size();
    const std::string kRunsPast = "record at offset " + std::to_string(r1.size()) +
                                  " runs past the end of the file, but a whole record follows at offset ";
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        TailRepair repair;
        uint64_t end;       // kDone: the size afterwards
        std::string error;  // kDamaged: the text
    };
    // In the kDone cases no good record lies behind the break: the stray headers announce more
    // bytes than follow them, and r3_bad_digest is whole but fails its digest. In the cases that
    // run past the end, the search does find one, and not only where a record could be expected:
    // three stray bytes move it from `two` to `two + 3`. A wrong magic in a complete header is
    // damage at once, although nothing good follows it.
    const std::vector<Case> cases = {
        {"record cut inside its payload", cat({r1, r2, prefix(r3, r3.size() - 5)}), TailRepair::kDone, two, ""},
        {"record cut inside its digest", cat({r1, r2, prefix(r3, 20)}), TailRepair::kDone, two, ""},
        {"five stray bytes", cat({r1, r2, {9, 9, 9, 9, 9}}), TailRepair::kDone, two, ""},
        {"torn record holding stray magics", cat({r1, r2, prefix(r3, 45), stray_header}), TailRepair::kDone, two,
         ""},
        {"torn record followed by one whose digest fails", cat({r1, r2, r3_long, r3_bad_digest}),
         TailRepair::kDone, two, ""},
        {"size field past the end, then a whole record", cat({r1, r2_long, r3}), TailRepair::kDamaged, 0,
         kRunsPast + std::to_string(two)},
        {"size field past the end, then a whole legacy record", cat({r1, r2_long, legacy3}), TailRepair::kDamaged, 0,
         kRunsPast + std::to_string(two)},
        {"size field past the end, then stray bytes and a whole record", cat({r1, r2_long, {1, 2, 3}, r3}),
         TailRepair::kDamaged, 0, kRunsPast + std::to_string(two + 3)},
        {"record cut short in the middle, then whole records", cat({r1, prefix(r2, 8), r3, r3}), TailRepair::kDamaged,
         0, kRunsPast + std::to_string(r1.size() + 8)},
        {"bad magic", cat({r1, {'X', 'B', 'L', '2', 1, 0, 0, 0, 0}}), TailRepair::kDamaged, 0,
         "corrupt record at offset " + std::to_string(r1.size())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const std::string path = dir.File("blocks.dat");
        test::WriteFileBytes(path, c.file);
        BlockStore store(path);
        uint64_t end = 0;
        std::string error;
        testing::internal::CaptureStderr();
        const TailRepair repair = store.TrimTornTail(&end, &error);
        const std::string warned = testing::internal::GetCapturedStderr();
        ASSERT_EQ(repair, c.repair) << error;
        if (c.repair == TailRepair::kDone) {
            EXPECT_EQ(end, c.end);
            // Comparing with a prefix of the input shows that the repair only shortens the file
            // and rewrites nothing before the cut.
            EXPECT_EQ(test::ReadFileBytes(path), prefix(c.file, c.end));
            EXPECT_EQ(warned, "[chain] warn: cut torn block store tail at offset " + std::to_string(c.end) + " (" +
                                  std::to_string(c.file.size() - c.end) + " bytes)\n");
            std::vector<Walked> walked;
            ASSERT_TRUE(Walk(store, &walked));
            EXPECT_EQ(walked.size(), 2U) << "the good records stay";
            continue;
        }
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(warned, "");
        EXPECT_EQ(test::ReadFileBytes(path), c.file) << "damage is left in place, byte for byte";
        // An append neither cuts the damage away nor writes behind it.
        EXPECT_FALSE(store.AppendBlock(MakeBlock(4)));
        // The append had to fail as well: a record written behind the damage could not be reached
        // by a walk, which ends there.
        EXPECT_EQ(test::ReadFileBytes(path), c.file);
    }
}

// The process remembers files it made whole; a change in place that keeps the size must still
// be seen by the explicit check that start-up runs.
TEST(BlockStoreTest, TrimTornTailLooksAgainAtAFileChangedInPlace) {
    test::TempDir dir;
    const std::string path = dir.File("blocks.dat");
    BlockStore store(path);
    // The offset of the second record is kept because that is the one to alter: the third stays
    // whole behind it, which makes this damage and not a torn tail.
    uint64_t second = 0;
    ASSERT_TRUE(store.AppendBlock(MakeBlock(1)));
    ASSERT_TRUE(store.AppendBlock(MakeBlock(2), &second));
    ASSERT_TRUE(store.AppendBlock(MakeBlock(3)));
    std::vector<uint8_t> file = test::ReadFileBytes(path);
    file[second + 6] = 0x0F;  // the second record now runs past the end
    {
        // Opened for reading and writing, because std::ios::out alone would empty the file. The
        // inner scope closes the stream, and so flushes the byte, before the file is read again.
        std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(static_cast<std::streamoff>(second + 6));
        out.put(0x0F);
    }
    ASSERT_EQ(test::ReadFileBytes(path), file);
    std::string error;
    // The first argument may be null when only the verdict matters.
    EXPECT_EQ(store.TrimTornTail(nullptr, &error), TailRepair::kDamaged);
    EXPECT_EQ(test::ReadFileBytes(path), file);
}

// The size given to TruncateTo is an upper bound. A file already at or below it, or a missing one,
// is left as it is, and the call still succeeds.
TEST(BlockStoreTest, TruncateToOnlyShrinks) {
    test::TempDir dir;
    const std::string path = dir.File("blocks.dat");
    BlockStore store(path);
    std::string error;
    EXPECT_TRUE(store.TruncateTo(0, &error)) << "nothing to cut in a missing file";
    EXPECT_FALSE(store.Exists());

    ASSERT_TRUE(store.AppendBlock(MakeBlock(1)));
    const uint64_t one = SizeOf(path);
    ASSERT_TRUE(store.AppendBlock(MakeBlock(2)));
    EXPECT_EQ(store.FileSize(), std::optional<uint64_t>(SizeOf(path)));

    EXPECT_TRUE(store.TruncateTo(one, &error));
    EXPECT_EQ(SizeOf(path), one);
    // Growing would write zero bytes that read back as a corrupt record.
    EXPECT_TRUE(store.TruncateTo(one + 1000, &error));
    EXPECT_EQ(SizeOf(path), one);

    // A cut inside a record is repaired by the next append.
    ASSERT_TRUE(store.TruncateTo(one - 7, &error));
    uint64_t position = 0;
    // The file now holds a single record that lacks its last 7 bytes, so no whole record is left
    // and the repair goes back to offset 0, where block 3 is written.
    ASSERT_TRUE(store.AppendBlock(MakeBlock(3), &position));
    EXPECT_EQ(position, 0U);
    std::vector<Walked> walked;
    ASSERT_TRUE(Walk(store, &walked));
    ASSERT_EQ(walked.size(), 1U);
    EXPECT_EQ(walked[0].block, MakeBlock(3));
}

// Runs `body` with the process's file size limit set to `limit` bytes, so that writes past it
// fail (EFBIG) the way a full disk makes them fail.
template <typename Body>
void WithFileSizeLimit(rlim_t limit, Body body) {
    // Limit and signal handler belong to the whole process, so `body` should do just the write
    // under test, leave its result in a variable and return normally; checks follow once the limit
    // is lifted. A failing ASSERT here returns from this function only, not from the test that
    // called it.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // A write past the limit raises SIGXFSZ, whose default action ends the process. It has to be
    // ignored before the limit is set, so that the write returns an error instead.
    auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit capped = old;
    // Only the soft limit is lowered. An unprivileged process cannot raise a hard limit again, so
    // lowering that too would make the restore below fail.
    capped.rlim_cur = limit;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &capped), 0);
    body();
    ::setrlimit(RLIMIT_FSIZE, &old);
    // Restored after the limit, so that the default action and the low limit are not in force
    // together.
    std::signal(SIGXFSZ, old_handler);
}

TEST(BlockStoreTest, FailedAppendIsCutBackToItsPreviousSize) {
    test::TempDir dir;
    const std::string path = dir.File("blocks.dat");
    BlockStore store(path);
    ASSERT_TRUE(store.AppendBlock(MakeBlock(1)));
    const std::vector<uint8_t> before = test::ReadFileBytes(path);

    // The 50 spare bytes below hold the next record's header, its digest and 10 bytes of payload,
    // so the write breaks off inside the record. 555 and true are values that a failed append must
    // leave alone and replace, in that order.
    uint64_t position = 555;
    bool appended = true;
    // Room for part of the next record only.
    WithFileSizeLimit(before.size() + 50, [&] { appended = store.AppendBlock(MakeBlock(2, 300), &position); });
    EXPECT_FALSE(appended);
    EXPECT_EQ(position, 555U);
    EXPECT_EQ(test::ReadFileBytes(path), before) << "no fragment of the failed record is left";

    // With the limit gone, the same store object appends again, at the offset where the failed
    // record would have started, so the failure must not leave the object unusable either.
    ASSERT_TRUE(store.AppendBlock(MakeBlock(3), &position));
    EXPECT_EQ(position, before.size());
    std::vector<Walked> walked;
    ASSERT_TRUE(Walk(store, &walked));
    EXPECT_EQ(walked.size(), 2U);
}

TEST(BlockStoreTest, FailedFirstAppendLeavesNoFile) {
    test::TempDir dir;
    const std::string path = dir.File("blocks.dat");
    BlockStore store(path);
    // The limit of 20 bytes leaves room for the header and 12 bytes of digest, so the write can
    // start before it fails. Cutting back to the previous size of 0 is not enough here: the file
    // has to be gone.
    bool appended = true;
    WithFileSizeLimit(20, [&] { appended = store.AppendBlock(MakeBlock(1)); });
    EXPECT_FALSE(appended);
    // An empty blocks.dat would read as a store without a genesis block on the next start.
    EXPECT_FALSE(store.Exists());
}

// The parent path runs through `file`, which is a regular file, so the directories cannot be made
// and the constructor throws before any append is tried. Failed appends in the tests above return
// false instead, so code that opens a store has to handle both.
TEST(BlockStoreTest, ParentThatCannotBeCreatedThrows) {
    test::TempDir dir;
    test::WriteFileBytes(dir.File("file"), {1});
    EXPECT_THROW(BlockStore(dir.File("file/sub/blocks.dat")), fs::filesystem_error);
}

}  // namespace
}  // namespace brivane::storage
