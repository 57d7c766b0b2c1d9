// Loading, replay, snapshot adoption, block processing and reorganisation of the chain state,
// driven by real regtest blocks from the chain fixture.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "chain_processing_util.h"
#include "crypto/sha3.h"
#include "node/chain_state.h"
#include "node/chain_state_test_access.h"
#include "node/snapshot_meta.h"
#include "primitives/block_serialize.h"
#include "primitives/serialize.h"
#include "storage/block_store.h"
#include "storage/pubkeys_snapshot.h"
#include "storage/utxo_snapshot.h"
#include "test_util/files.h"
#include "test_util/regtest_test.h"
#include "test_util/temp_dir.h"

namespace brivane::node {
namespace {

using Access = ChainStateTestAccess;
using primitives::CBlock;
using test::ChainFixture;
using test::TestKey;

// The whole error text, compared for equality by two cases: an empty blocks.dat and a store whose
// first record is another network's genesis block.
const char* const kGenesisMismatch = "block store does not contain the expected genesis block for this network";

// Each test gets a data directory of its own, and a restart is played by dropping the chain and
// calling Open again on that directory.
class ChainProcessing : public brivane::test::RegtestTest {
protected:
    // Called without an argument, a failed start counts as a test failure and its text is printed.
    // Called with an error string, the failure is left for the caller to judge. Either way a
    // failed start gives null, so a returned chain has been initialized.
    std::unique_ptr<ChainState> Open(std::string* error = nullptr) {
        auto chain = std::make_unique<ChainState>(dir.blocks, dir.utxo);
        std::string local;
        const bool ok = chain->Initialize(error != nullptr ? error : &local);
        if (error == nullptr) {
            EXPECT_TRUE(ok) << local;
        }
        return ok ? std::move(chain) : nullptr;
    }

    // A member rather than a local of the test, so the directory outlives the chains the test body
    // opens in it.
    test::ChainDir dir;
};

// Submits every fixture block above the chain's height; each must connect.
void Feed(ChainState& chain, const ChainFixture& fixture, uint32_t from = 1) {
    // Blocks() is indexed by height and height 0 is the genesis block, which Initialize has
    // already put in place, so feeding starts at 1. A caller that has fed part of the fixture
    // passes the next height, as in Feed(chain, fixture, 4) after three blocks. A failed ASSERT
    // leaves this function but not the calling test.
    for (uint32_t h = from; h <= fixture.Height(); ++h) {
        std::string error;
        bool connected = false;
        ASSERT_TRUE(chain.ProcessBlock(fixture.Blocks()[h], &error, &connected)) << "height " << h << ": " << error;
        ASSERT_TRUE(connected) << "height " << h;
    }
}

// The fixture keeps its own coin and revealed-key sets while it mines, so this compares two
// separately built results and not the chain with itself. The height is asserted first, because
// the remaining comparisons say little when the heights differ.
void ExpectMatches(const ChainState& chain, const ChainFixture& fixture) {
    ASSERT_EQ(chain.GetHeight(), fixture.Height());
    EXPECT_EQ(chain.GetTip()->hash, fixture.Tip().GetHash());
    EXPECT_TRUE(chain.CopyUTXOSet() == fixture.Coins());
    EXPECT_TRUE(chain.CopyRevealedPubkeySet() == fixture.Revealed());
}

// Reads the meta file that belongs to the given snapshot path. The coin snapshot and the
// ".pubkeys" snapshot have separate metas, so tests check them one by one.
void ExpectMetaNames(const std::string& snapshot, uint64_t height, const CBlock& block) {
    uint32_t h = 0;
    std::string hex;
    ASSERT_TRUE(ReadSnapshotTipMeta(snapshot, &h, &hex)) << snapshot;
    EXPECT_EQ(h, height);
    EXPECT_EQ(hex, test::HexOf(block));
}

// A chain whose coinbase at height 1 pays alice and has matured, and one more block in which
// alice spends it (revealing her key).
struct SpendChain {
    // The keys are new for each SpendChain, so hashes differ from run to run and tests take
    // expected values from the fixture instead of fixed strings.
    TestKey alice = TestKey::Generate();
    TestKey bob = TestKey::Generate();
    ChainFixture fixture;
    SpendChain() {
        // Heights add up as 1 for alice, 100 more to reach 101, and the spend in block 102. The
        // spend thus sits 101 blocks above the coinbase it uses, and the finished fixture has
        // height 102, or 103 blocks with genesis.
        fixture.MineBlocks(1, {alice.script});
        fixture.MineBlocks(100);
        // The output is 1000 below the input, and that difference is the fee. The coin has to be
        // looked up in Coins() before the block is mined, since mining it removes the coin from
        // that set.
        auto tx = test::MakeSpend({{fixture.CoinbaseOutPoint(1), &alice}}, fixture.Coins(),
                                  {{fixture.CoinbaseValue(1) - 1000, bob.script}});
        fixture.Mine({tx});
    }
};

// A start with no files at all has to create the store and both snapshots with their metas. A
// ChainFixture on which nothing was mined holds the genesis block alone, so it serves as the
// expected state.
TEST_F(ChainProcessing, FreshDirectoryWritesGenesisAndAllFourSnapshotFiles) {
    auto chain = Open();
    ASSERT_NE(chain, nullptr);
    const ChainFixture fixture;
    ExpectMatches(*chain, fixture);
    EXPECT_EQ(chain->GetBlockCount(), 1u);
    EXPECT_EQ(Access::DiskPos(*chain, chain->GetTip()), 0u);
    // A second store object reads the file itself, so this checks what reached the disk and not
    // what the chain has in memory.
    storage::BlockStore store(dir.blocks);
    CBlock stored;
    ASSERT_TRUE(store.ReadBlockAt(0, &stored));
    EXPECT_EQ(stored.GetHash(), fixture.Tip().GetHash());
    ExpectMetaNames(dir.utxo, 0, fixture.Tip());
    ExpectMetaNames(dir.utxo + ".pubkeys", 0, fixture.Tip());
    // Dirty would mean that a snapshot on disk lags behind memory. Both flags must be clear
    // already after Initialize, before any block is processed.
    const auto t = chain->GetTelemetry();
    EXPECT_FALSE(t.utxo_snapshot_dirty);
    EXPECT_FALSE(t.pubkeys_snapshot_dirty);
}

TEST_F(ChainProcessing, ExtendsTheChainAndRestartAdoptsMatchingSnapshots) {
    SpendChain s;
    {
        auto chain = Open();
        Feed(*chain, s.fixture);
        ExpectMatches(*chain, s.fixture);
        // Alice's spend is the one transaction that reveals a key; bob has been paid but has not
        // spent.
        EXPECT_EQ(chain->GetRevealedPubkeyCount(), 1u);
        // Checked while the chain is still open, so the metas must have followed the last block as
        // it connected and not been written at shutdown.
        ExpectMetaNames(dir.utxo, s.fixture.Height(), s.fixture.Tip());
        ExpectMetaNames(dir.utxo + ".pubkeys", s.fixture.Height(), s.fixture.Tip());
    }
    {
        auto chain = Open();
        ExpectMatches(*chain, s.fixture);
        // Adoption replays nothing, yet the active chain must be marked from genesis to tip, or
        // lookups by height and fork searches would miss blocks.
        for (uint64_t h = 0; h <= s.fixture.Height(); ++h)
            EXPECT_TRUE(Access::InActiveChain(*chain, chain->GetBlockIndexAtHeight(h)));
    }
    // Adoption trusts the files without replaying: a coin file replaced under the same meta
    // is taken as it is.
    ASSERT_TRUE(storage::SaveUTXOSnapshot(consensus::UTXOSet(), dir.utxo));
    // Height 102 with zero coins can only come from adoption, because a replay would have filled
    // the coin set again.
    auto chain = Open();
    EXPECT_EQ(chain->GetHeight(), s.fixture.Height());
    EXPECT_EQ(chain->GetUTXOCount(), 0u);
}

// The replay is the long way to start, so the node says once why it takes it and how many
// blocks it replays; the start after it adopts the snapshots it wrote and says nothing.
TEST_F(ChainProcessing, SnapshotsThatDoNotProvablyBelongToTheTipAreRebuiltByReplay) {
    SpendChain s;
    {
        auto chain = Open();
        Feed(*chain, s.fixture);
    }
    // Genesis serves as the wrong block in the metas: it is a real block of this store, so the
    // refusal comes from its not being the best tip and not from an unknown hash.
    const CBlock& genesis = s.fixture.Blocks()[0];
    const std::string tip_height = std::to_string(s.fixture.Height());
    const std::string keys = dir.utxo + ".pubkeys";
    // The damage functions are plain function pointers and capture nothing, so the directory and
    // the genesis block are handed to them. The reason is the middle part of the warning line,
    // which the loop below completes.
    struct Case {
        const char* name;
        void (*damage)(const test::ChainDir&, const CBlock& genesis);
        std::string reason;
    };
    // The cases cover three kinds of doubt: a file that is absent or unreadable, metas that agree
    // on a block other than the best tip, and metas that contradict each other. Each must give its
    // own reason, since that text is what tells the kinds apart.
    const Case cases[] = {
        {"revealed-key snapshot missing",
         [](const test::ChainDir& d, const CBlock&) { std::filesystem::remove(d.utxo + ".pubkeys"); },
         keys + " is missing"},
        {"revealed-key snapshot damaged",
         [](const test::ChainDir& d, const CBlock&) { test::WriteFileBytes(d.utxo + ".pubkeys", {1, 2, 3}); },
         keys + " is damaged or of another network"},
        {"coin snapshot damaged", [](const test::ChainDir& d, const CBlock&) { test::WriteFileBytes(d.utxo, {9, 9}); },
         dir.utxo + " is damaged or of another network"},
        {"both metas agree on an older block",
         [](const test::ChainDir& d, const CBlock& g) {
             // Both metas are changed alike, so they agree with each other and the refusal must
             // come from comparing them with the best tip.
             ASSERT_TRUE(WriteSnapshotTipMeta(d.utxo, 0, test::HexOf(g), nullptr));
             ASSERT_TRUE(WriteSnapshotTipMeta(d.utxo + ".pubkeys", 0, test::HexOf(g), nullptr));
         },
         "the snapshots name block 0 " + test::HexOf(genesis) + ", older than the best tip at height " + tip_height},
        {"both metas agree on another block at the tip's height",
         [](const test::ChainDir& d, const CBlock& g) {
             // The height is read back from the existing meta and kept, so the hash alone is
             // wrong. A check that compared heights only would adopt these snapshots.
             uint32_t height = 0;
             std::string hash;
             ASSERT_TRUE(ReadSnapshotTipMeta(d.utxo, &height, &hash));
             ASSERT_TRUE(WriteSnapshotTipMeta(d.utxo, height, test::HexOf(g), nullptr));
             ASSERT_TRUE(WriteSnapshotTipMeta(d.utxo + ".pubkeys", height, test::HexOf(g), nullptr));
         },
         "the snapshots name block " + tip_height + " " + test::HexOf(genesis) + ", not the best tip " + tip_height +
             " " + test::HexOf(s.fixture.Tip())},
        {"metas disagree (crash between the two meta writes)",
         [](const test::ChainDir& d, const CBlock& g) {
             // The revealed-key meta still names the tip, which leaves the pair as a crash after
             // the first of two meta writes would.
             ASSERT_TRUE(WriteSnapshotTipMeta(d.utxo, 0, test::HexOf(g), nullptr));
         },
         "the coin and revealed-key snapshots name different blocks"},
        {"coin meta missing",
         [](const test::ChainDir& d, const CBlock&) { std::filesystem::remove(SnapshotMetaPath(d.utxo)); },
         SnapshotMetaPath(dir.utxo) + " is missing or unreadable"},
    };
    // All cases share one directory. That works because the start inside each case rewrites the
    // snapshots and metas, leaving a sound state for the next one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Stale contents that adoption would wrongly keep.
        ASSERT_TRUE(storage::SaveUTXOSnapshot(consensus::UTXOSet(), dir.utxo));
        // The damage comes after the empty coin file is saved; the other way round, the save would
        // overwrite the damaged file of the "coin snapshot damaged" case.
        c.damage(dir, genesis);
        // The capture has to begin before Open, as the warning is written during Initialize. The
        // block count in it includes genesis: height 102 gives 103 blocks.
        testing::internal::CaptureStderr();
        auto chain = Open();
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[chain] warn: snapshots not adopted: " + c.reason + "; replaying " +
                      std::to_string(s.fixture.Height() + 1) + " blocks from " + dir.blocks +
                      " to rebuild the coin set\n");
        ASSERT_NE(chain, nullptr);
        ExpectMatches(*chain, s.fixture);
        ExpectMetaNames(dir.utxo, s.fixture.Height(), s.fixture.Tip());
        ExpectMetaNames(dir.utxo + ".pubkeys", s.fixture.Height(), s.fixture.Tip());
        // The file is loaded directly, to show that the replay also replaced the empty coin
        // snapshot on disk and did not just fill the set in memory.
        consensus::UTXOSet on_disk;
        ASSERT_TRUE(storage::LoadUTXOSnapshot(&on_disk, dir.utxo));
        EXPECT_TRUE(on_disk == s.fixture.Coins());
        // Needed before the next Open: in a plain assignment the new chain would be built while
        // the old one still had the directory open.
        chain.reset();
        testing::internal::CaptureStderr();
        chain = Open();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

// Covers stores that must stop the start with an exact text. An existing but empty blocks.dat is
// an error, unlike a missing one, which makes the node write the genesis block and begin.
TEST_F(ChainProcessing, BlockStoresThatCannotBeLoadedFailWithTheirTexts) {
    // No chain has been opened here yet, so the data directory has to be made before a file can be
    // written into it.
    std::filesystem::create_directories(std::filesystem::path(dir.blocks).parent_path());
    {
        SCOPED_TRACE("empty blocks.dat");
        test::WriteFileBytes(dir.blocks, {});
        std::string error;
        EXPECT_EQ(Open(&error), nullptr);
        EXPECT_EQ(error, kGenesisMismatch);
    }
    {
        SCOPED_TRACE("another network's genesis");
        std::filesystem::remove(dir.blocks);
        storage::BlockStore store(dir.blocks);
        ASSERT_TRUE(store.AppendBlock(consensus::GetChainParameters(config::NetworkId::mainnet).genesis_block));
        std::string error;
        EXPECT_EQ(Open(&error), nullptr);
        EXPECT_EQ(error, kGenesisMismatch);
    }
    {
        SCOPED_TRACE("corrupt record");
        std::filesystem::remove(dir.blocks);
        { auto chain = Open(); }
        // The bytes appended next begin at the old end of the file, so the size taken now is the
        // offset the error must name.
        const uint64_t bad_at = std::filesystem::file_size(dir.blocks);
        test::AppendFileBytes(dir.blocks, {'X', 'X', 'X', 'X', 1, 0, 0, 0, 0});
        std::string error;
        EXPECT_EQ(Open(&error), nullptr);
        EXPECT_EQ(error, "failed to read block store: corrupt record at offset " + std::to_string(bad_at));
    }
}

// Every file of a data directory, by name.
using DirBytes = std::map<std::string, std::vector<uint8_t>>;
// Keyed by file name, so comparing two of these maps also shows a file that was added or removed,
// not just changed bytes.
DirBytes ReadDirBytes(const std::filesystem::path& dir) {
    DirBytes files;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        files[entry.path().filename().string()] = test::ReadFileBytes(entry.path().string());
    return files;
}
// The directory is emptied first; otherwise files that a damage step or an earlier start had added
// would survive into the next case.
void RestoreDir(const std::filesystem::path& dir, const DirBytes& files) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    for (const auto& [name, bytes] : files) test::WriteFileBytes((dir / name).string(), bytes);
}

// Damage found at start-up either stops it with the offset named and every file as it was, or
// (a torn tail, a snapshot that cannot be trusted) is repaired without losing a good block.
TEST_F(ChainProcessing, DamagedDataDirectories) {
    SpendChain s;
    {
        auto chain = Open();
        Feed(*chain, s.fixture);
    }
    const std::filesystem::path data = std::filesystem::path(dir.blocks).parent_path();
    // Taken after the chain in the block above has closed. Every case starts from these bytes and
    // the repaired directories are compared with them.
    const DirBytes pristine = ReadDirBytes(data);
    const std::vector<uint8_t>& blocks = pristine.at("blocks.dat");
    // Blocks were fed in height order with no side branch, so offsets[h] is where the record of
    // height h starts. The size check of 103 entries guards that indexing.
    std::vector<uint64_t> offsets;
    ASSERT_TRUE(storage::BlockStore(dir.blocks).ForEachBlock([&offsets](CBlock, uint64_t, uint64_t offset) {
        offsets.push_back(offset);
        return true;
    }));
    ASSERT_EQ(offsets.size(), s.fixture.Height() + 1);
    // The sum is 46, the position of the first byte of the entry count. Both snapshot files are
    // poked at this same place.
    const std::size_t kCountAt = 4 + 2 + 1 + 7 + 32;  // magic, version, name "regtest", genesis hash

    // Changes one byte of a file in the data directory.
    const auto poke = [&](const char* name, std::size_t at, auto change) {
        // The whole file is read, changed and written back, so its length stays the same. The
        // bound check stops a wrong position before it is used as an index.
        std::vector<uint8_t> bytes = test::ReadFileBytes((data / name).string());
        ASSERT_LT(at, bytes.size());
        bytes[at] = change(bytes[at]);
        test::WriteFileBytes((data / name).string(), bytes);
    };
    // A byte of 0 would wrap round to 255 and raise the count instead of lowering it, hence the
    // check inside.
    const auto lower_count = [&](const char* name) {
        poke(name, kCountAt, [](uint8_t b) {
            EXPECT_NE(b, 0);
            return static_cast<uint8_t>(b - 1);
        });
    };
    // A record whose write stopped halfway: marker, full payload size and digest of the full
    // payload, followed by just the first 50 payload bytes. That makes 4 + 4 + 32 + 50 = 90 bytes,
    // the length the torn-tail warning must report.
    std::vector<uint8_t> torn_record;
    {
        ChainFixture other;
        // The script of 34 sevens makes this block differ from those of the main fixture.
        other.MineBlocks(1, {std::vector<uint8_t>(34, 7)});
        std::vector<uint8_t> payload;
        primitives::SerializeBlock(other.Tip(), payload);
        primitives::WriteU32(torn_record, storage::kBlockRecordMagic);
        primitives::WriteU32(torn_record, static_cast<uint32_t>(payload.size()));
        const primitives::Hash256 digest = crypto::Sha3_256(payload);
        torn_record.insert(torn_record.end(), digest.begin(), digest.end());
        torn_record.insert(torn_record.end(), payload.begin(), payload.begin() + 50);
    }

    // The one line of a start that cannot adopt the snapshot at `path`.
    const auto replaying = [&](const std::string& path) {
        return "[chain] warn: snapshots not adopted: " + path + " is damaged or of another network; replaying " +
               std::to_string(s.fixture.Height() + 1) + " blocks from " + dir.blocks + " to rebuild the coin set\n";
    };
    // An empty error means the start must succeed, and then the warning is compared. For a start
    // that must fail, the warning field is not looked at. The damage is a std::function because
    // these lambdas capture offsets and helpers.
    struct Case {
        const char* name;
        std::function<void()> damage;
        std::string error;    // empty: start-up succeeds
        std::string warning;  // standard error of a start-up that succeeds
    };
    // A record begins with a 4-byte marker, a 4-byte size and a 32-byte digest. Offset 6 therefore
    // falls in the size field, and offset 60 is payload byte 20, where a flipped bit no longer
    // fits the digest. The oversized middle record must not be taken for a torn tail: cutting
    // there would drop blocks 2 to 102, though whole records follow. The real torn tail has
    // nothing behind it and may be cut.
    const std::vector<Case> cases = {
        {"size field of a middle record past the end, whole records after it",
         [&] { poke("blocks.dat", offsets[2] + 6, [](uint8_t) { return uint8_t{0x0F}; }); },
         "failed to read block store: record at offset " + std::to_string(offsets[2]) +
             " runs past the end of the file, but a whole record follows at offset " + std::to_string(offsets[3]),
         ""},
        {"payload byte of a middle record flipped",
         [&] { poke("blocks.dat", offsets[5] + 60, [](uint8_t b) { return static_cast<uint8_t>(b ^ 1); }); },
         "failed to read block store: corrupt record at offset " + std::to_string(offsets[5]), ""},
        {"torn tail", [&] { test::AppendFileBytes(dir.blocks, torn_record); }, "",
         "[chain] warn: cut torn block store tail at offset " + std::to_string(blocks.size()) + " (" +
             std::to_string(torn_record.size()) + " bytes)\n"},
        {"coin snapshot count lowered by one", [&] { lower_count("utxo.dat"); }, "", replaying(dir.utxo)},
        {"revealed-key snapshot count lowered by one", [&] { lower_count("utxo.dat.pubkeys"); }, "",
         replaying(dir.utxo + ".pubkeys")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RestoreDir(data, pristine);
        c.damage();
        // Read after the damage and before the start, so a refused start can be shown to have left
        // even the damaged bytes alone.
        const DirBytes damaged = ReadDirBytes(data);
        std::string error;
        testing::internal::CaptureStderr();
        auto chain = Open(&error);
        const std::string warned = testing::internal::GetCapturedStderr();
        if (!c.error.empty()) {
            EXPECT_EQ(chain, nullptr);
            EXPECT_EQ(error, c.error);
            EXPECT_TRUE(ReadDirBytes(data) == damaged) << "start-up that stops changes nothing on disk";
            continue;
        }
        ASSERT_NE(chain, nullptr) << error;
        EXPECT_EQ(warned, c.warning);
        ExpectMatches(*chain, s.fixture);
        // The chain is closed before the directory is read, so that the comparison sees the files
        // as the finished run leaves them.
        chain.reset();
        // Every good block is kept, and the snapshots were rewritten whole. Coins are written in
        // the set's iteration order, so utxo.dat is compared by what it holds.
        DirBytes after = ReadDirBytes(data);
        // Everything except utxo.dat must equal the pristine bytes. For the torn tail this means
        // that blocks.dat was cut exactly at the end of the last good record.
        DirBytes expected = pristine;
        after.erase("utxo.dat");
        expected.erase("utxo.dat");
        EXPECT_TRUE(after == expected);
        consensus::UTXOSet on_disk;
        ASSERT_TRUE(storage::LoadUTXOSnapshot(&on_disk, dir.utxo));
        EXPECT_TRUE(on_disk == s.fixture.Coins());
    }
}

// Two leftovers at the end of the store are treated differently: a whole record with no known
// parent stays in the file but gets no index entry, while an incomplete fragment is cut off.
TEST_F(ChainProcessing, TornTailAndUnlinkedRecordsAreDroppedAndTheNextBlockSurvivesRestart) {
    ChainFixture fixture;
    fixture.MineBlocks(3);
    {
        auto chain = Open();
        Feed(*chain, fixture);
    }
    // A record whose parent is unknown ends the walk; a torn fragment follows it.
    ChainFixture other;
    // Two blocks are mined but just the second is stored, so its parent appears nowhere in this
    // store.
    other.MineBlocks(2, {std::vector<uint8_t>(34, 7)});
    storage::BlockStore store(dir.blocks);
    ASSERT_TRUE(store.AppendBlock(other.Blocks()[2]));
    const auto size_with_orphan = store.FileSize();
    test::AppendFileBytes(dir.blocks, {0x42, 0x42, 0x4C, 0x32, 0x10, 0x00});

    auto chain = Open();
    ExpectMatches(*chain, fixture);
    EXPECT_EQ(chain->FindBlockIndex(test::HexOf(other.Blocks()[2])), nullptr);
    // The size goes back to the end of the unlinked record, which shows that the record itself was
    // kept.
    EXPECT_EQ(store.FileSize(), size_with_orphan);  // fragment cut away

    fixture.MineBlocks(1);
    Feed(*chain, fixture, 4);
    // The block really landed where its index says.
    CBlock read;
    ASSERT_TRUE(chain->GetBlock(chain->GetTip(), &read, nullptr));
    EXPECT_EQ(read.GetHash(), fixture.Tip().GetHash());
    // Block 4 starts exactly where the fragment had been. Had the fragment stayed, the new record
    // would begin behind it and the recorded position would be different.
    EXPECT_EQ(Access::DiskPos(*chain, chain->GetTip()), size_with_orphan);
}

// Here the snapshots are ahead of the blocks, the reverse of a stale snapshot. The node cannot
// restore the lost blocks, so it falls back to what the store still holds, says so, and must not
// repeat the message at the next start.
TEST_F(ChainProcessing, LostBlocksBehindTheSnapshotsAreReportedOnce) {
    ChainFixture fixture;
    fixture.MineBlocks(5);
    std::vector<uint64_t> offsets;
    // Rebuilds a five-block directory for each case. Its own Open runs before the capture begins,
    // so anything it prints stays out of the compared text. The chain is local to the lambda and
    // is closed before the loss is played.
    const auto fresh_chain = [&] {
        std::filesystem::remove(dir.blocks);
        std::filesystem::remove(dir.utxo);
        auto chain = Open();
        Feed(*chain, fixture);
        // Cleared so that the index equals the height again in the second case instead of running
        // on from the first case's entries.
        offsets.clear();
        ASSERT_TRUE(storage::BlockStore(dir.blocks).ForEachBlock([&offsets](CBlock, uint64_t, uint64_t offset) {
            offsets.push_back(offset);
            return true;
        }));
    };
    // Cutting the file at offsets[3], the start of block 3, leaves the records of heights 0, 1 and
    // 2, hence the expected height 2.
    const struct {
        const char* name;
        std::function<void()> lose;
        uint64_t height;
        std::string warning;
    } cases[] = {
        {"block store deleted", [&] { std::filesystem::remove(dir.blocks); }, 0,
         "[chain] warn: " + dir.blocks +
             " was missing while the snapshots name block 5; started over from the genesis block at height 0\n"},
        {"block store cut after block 2", [&] { std::filesystem::resize_file(dir.blocks, offsets[3]); }, 2,
         "[chain] warn: " + dir.blocks +
             " holds blocks up to height 2 while the snapshots name block 5; rebuilt the chain state from those "
             "blocks at height 2\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_chain();
        c.lose();
        testing::internal::CaptureStderr();
        auto chain = Open();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);
        ASSERT_NE(chain, nullptr);
        EXPECT_EQ(chain->GetHeight(), c.height);
        EXPECT_EQ(chain->GetTip()->hash, fixture.Blocks()[c.height].GetHash());
        ExpectMetaNames(dir.utxo, c.height, fixture.Blocks()[c.height]);
        // Closed first, so that the second start reads the files left by a finished run.
        chain.reset();
        // The snapshots now match the blocks: the next start has nothing to report.
        testing::internal::CaptureStderr();
        chain = Open();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

// The metas name block 3 while the store's best block is 4, so the snapshots are not adopted and a
// replay is tried. Block 4 fails in it, and the start settles on the block the meta names.
TEST_F(ChainProcessing, UnreplayableBestChainFallsBackToTheBlockTheMetaNames) {
    ChainFixture fixture;
    fixture.MineBlocks(3);
    {
        auto chain = Open();
        Feed(*chain, fixture);
    }
    // A fourth block, stored directly, that is too far in the future to replay.
    CBlock late = fixture.BuildBlock({});
    // 100,000 seconds is nearly 28 hours ahead. BuildBlock does not connect the block, so the
    // fixture stays at height 3 and still describes the expected state.
    late.time = test::NowSeconds() + 100'000;
    test::FinalizeBlock(late);
    // Written straight into the store, because ProcessBlock would refuse the block and it would
    // never reach the disk.
    ASSERT_TRUE(storage::BlockStore(dir.blocks).AppendBlock(late));

    auto chain = Open();
    ExpectMatches(*chain, fixture);
    // The block that failed must no longer count as the best tip; otherwise the node would go on
    // aiming at a chain it cannot connect.
    EXPECT_EQ(Access::BestTip(*chain), chain->GetTip());

    // Without a meta file naming a usable block the replay error ends start-up.
    chain.reset();
    // With the coin meta gone there is no named block to fall back to, so the same replay failure
    // now ends the start.
    std::filesystem::remove(SnapshotMetaPath(dir.utxo));
    std::string error;
    EXPECT_EQ(Open(&error), nullptr);
    // rfind with position 0 is a prefix test. The text is compared just up to the timestamp, which
    // depends on when the test runs.
    EXPECT_EQ(error.rfind("block 4 invalid: block timestamp too far in the future (timestamp=", 0), 0u) << error;
}

// Reports failure without touching the disk, so no coin file or meta can appear while it is
// installed.
bool FailingWriter(const consensus::UTXOSet&, const std::string&) { return false; }

TEST_F(ChainProcessing, SnapshotWriterFailuresNeverStopTheChain) {
    ChainFixture fixture;
    fixture.MineBlocks(3);
    // Built by hand and not through Open, because the failing writer must be in place before
    // Initialize writes the first snapshot.
    auto chain = std::make_unique<ChainState>(dir.blocks, dir.utxo);
    chain->SetUTXOSnapshotWriter(&FailingWriter);
    std::string error;
    ASSERT_TRUE(chain->Initialize(&error)) << error;
    auto t = chain->GetTelemetry();
    EXPECT_EQ(t.utxo_snapshot_failures, 1u);
    EXPECT_TRUE(t.utxo_snapshot_dirty);
    // The revealed-key snapshot is dirty although its failure count stays 0: after the coin
    // snapshot fails it is still outstanding, but that is not counted as a failure of its own.
    EXPECT_TRUE(t.pubkeys_snapshot_dirty);
    EXPECT_FALSE(std::filesystem::exists(SnapshotMetaPath(dir.utxo)));

    Feed(*chain, fixture);
    t = chain->GetTelemetry();
    // One failure at Initialize and one for each of the three connected blocks: 1 + 3 = 4. The
    // chain itself advances all the same.
    EXPECT_EQ(t.utxo_snapshot_failures, 4u);
    EXPECT_EQ(t.pubkeys_snapshot_failures, 0u);
    EXPECT_TRUE(t.utxo_snapshot_dirty);
    ExpectMatches(*chain, fixture);

    // Restart with a working writer replays the blocks and cleans up.
    chain.reset();
    chain = Open();
    ExpectMatches(*chain, fixture);
    EXPECT_FALSE(chain->GetTelemetry().utxo_snapshot_dirty);
}

TEST_F(ChainProcessing, RejectsOrphansDuplicatesAndInvalidBlocksWithoutChangingAnything) {
    SpendChain s;
    auto chain = Open();
    Feed(*chain, s.fixture);
    // The coin set and the store size are kept as a baseline. Every refusal below must leave both
    // unchanged, including the bytes on disk.
    const auto coins = chain->CopyUTXOSet();
    const auto size = storage::BlockStore(dir.blocks).FileSize();

    // The copy runs two blocks further, to heights 103 and 104. Submitting 104 while 103 is
    // withheld gives a block with an unknown parent.
    ChainFixture ahead = s.fixture;
    ahead.MineBlocks(2);
    std::string error;
    // Starts as true, so the later check for false proves that ProcessBlock wrote the flag even
    // when it refused the block.
    bool connected = true;
    EXPECT_FALSE(chain->ProcessBlock(ahead.Blocks()[s.fixture.Height() + 2], &error, &connected));
    EXPECT_EQ(error, "unknown parent");
    EXPECT_FALSE(connected);
    EXPECT_EQ(chain->GetTelemetry().orphan_blocks, 1u);
    EXPECT_EQ(chain->FindBlockIndex(test::HexOf(ahead.Tip())), nullptr);

    EXPECT_FALSE(chain->ProcessBlock(s.fixture.Tip(), &error));
    EXPECT_EQ(error, "duplicate block");

    struct Case {
        const char* name;
        CBlock block;
        const char* expected_prefix;
    };
    // The coinbase is raised by a single unit, the smallest overpayment there is. The block is
    // finalized after the change, so that it is refused for the amount and not for a stale header.
    CBlock rich = s.fixture.BuildBlock({});
    rich.vtx[0].vout[0].value += 1;
    test::FinalizeBlock(rich);
    CBlock early = s.fixture.BuildBlock({});
    // The time must be strictly later than the median time past, so the equal value is the nearest
    // one that is refused.
    early.time = s.fixture.MedianTimePast();
    test::FinalizeBlock(early);
    CBlock late = s.fixture.BuildBlock({});
    late.time = test::NowSeconds() + 8000;
    test::FinalizeBlock(late);
    // MakeSpend needs the coin it spends, but the fixture's set lost it in block 102. This small
    // set brings it back for building the transaction; the chain under test never sees it.
    consensus::UTXOSet before_spend;  // alice's coin as it was before the tip spent it
    before_spend.InsertOrAssign(s.fixture.CoinbaseOutPoint(1),
                                consensus::Coin{s.fixture.CoinbaseValue(1), s.alice.script, 1, true});
    CBlock double_spend = s.fixture.BuildBlock(
        {test::MakeSpend({{s.fixture.CoinbaseOutPoint(1), &s.alice}}, before_spend, {{1000, s.bob.script}})});
    const Case cases[] = {
        {"coinbase pays too much", rich, "validation failed: "},
        {"time equal to the median time past", early,
         "validation failed: block timestamp too early (timestamp="},
        {"too far in the future", late, "validation failed: block timestamp too far in the future (timestamp="},
        {"spends a spent coin", double_spend, "validation failed: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Had the refused block stayed in the index, the second attempt would answer "duplicate
        // block" instead of the validation text.
        for (int attempt = 0; attempt < 2; ++attempt) {  // the entry is removed: same text again
            // Emptied so that text left by the previous attempt cannot satisfy the prefix check.
            error.clear();
            EXPECT_FALSE(chain->ProcessBlock(c.block, &error, &connected));
            EXPECT_EQ(error.rfind(c.expected_prefix, 0), 0u) << error;
            // Something must follow the prefix, so a bare "validation failed: " without a reason
            // does not pass.
            EXPECT_GT(error.size(), std::string(c.expected_prefix).size());
        }
        EXPECT_EQ(chain->FindBlockIndex(test::HexOf(c.block)), nullptr);
        EXPECT_EQ(Access::BestTip(*chain), chain->GetTip());
    }
    ExpectMatches(*chain, s.fixture);
    EXPECT_TRUE(chain->CopyUTXOSet() == coins);
    EXPECT_EQ(storage::BlockStore(dir.blocks).FileSize(), size);

    // The valid block still connects afterwards.
    Feed(*chain, ahead, s.fixture.Height() + 1);
    // Block 104, refused earlier as an orphan, connects now that 103 goes in before it.
    ExpectMatches(*chain, ahead);
}

// Follows a side block through its life: accepted with equal work but neither connected nor
// stored, then written to disk when its child gives the branch more work.
TEST_F(ChainProcessing, EqualWorkSideBlockIsCachedThenItsChildReorganises) {
    TestKey carol = TestKey::Generate();
    ChainFixture a;
    a.MineBlocks(3, {carol.script});
    // The copy is taken at height 3, so both fixtures share blocks 0 to 3 and then mine their own
    // block 4.
    ChainFixture b = a;
    a.MineBlocks(1);
    b.MineBlocks(1, {carol.script});  // same height and bits, different block
    auto chain = Open();
    Feed(*chain, a);

    std::string error;
    bool connected = true;
    ASSERT_TRUE(chain->ProcessBlock(b.Tip(), &error, &connected)) << error;
    EXPECT_FALSE(connected);
    ExpectMatches(*chain, a);
    const BlockIndex* side = chain->FindBlockIndex(test::HexOf(b.Tip()));
    ASSERT_NE(side, nullptr);
    // No disk position yet: until its branch wins, the block lives just in the cache, and a
    // restart at this point would lose it.
    EXPECT_FALSE(Access::DiskPos(*chain, side).has_value());
    EXPECT_NE(Access::Cached(*chain, side->hash_hex), nullptr);
    const auto tips = chain->GetChainTips();
    ASSERT_EQ(tips.size(), 2u);

    b.MineBlocks(1);
    ASSERT_TRUE(chain->ProcessBlock(b.Tip(), &error, &connected)) << error;
    EXPECT_TRUE(connected);
    ExpectMatches(*chain, b);
    const auto t = chain->GetTelemetry();
    EXPECT_EQ(t.reorg_events, 1u);
    // One block, the old block 4, was disconnected, so the depth is 1 even though two blocks were
    // connected in its place.
    EXPECT_EQ(t.max_reorg_depth, 1u);
    // Both heights of the new branch must have moved from the cache to the store, the waiting
    // block 4 as well as the block 5 that set off the switch.
    for (const uint32_t h : {4u, 5u}) {
        const BlockIndex* e = chain->GetBlockIndexAtHeight(h);
        ASSERT_TRUE(Access::DiskPos(*chain, e).has_value());
        EXPECT_EQ(Access::Cached(*chain, e->hash_hex), nullptr);
        CBlock read;
        ASSERT_TRUE(storage::BlockStore(dir.blocks).ReadBlockAt(*Access::DiskPos(*chain, e), &read));
        EXPECT_EQ(read.GetHash(), b.Blocks()[h].GetHash());
    }
    // The disconnected block keeps its record and stays readable.
    const BlockIndex* old = chain->FindBlockIndex(test::HexOf(a.Tip()));
    EXPECT_FALSE(Access::InActiveChain(*chain, old));
    CBlock read;
    EXPECT_TRUE(chain->GetBlock(old, &read, &error)) << error;

    // The store now holds two records for height 4, and the restart has to choose the branch that
    // block 5 extends.
    chain.reset();
    chain = Open();
    ExpectMatches(*chain, b);
}

// A side block is not fully validated on arrival, so a bad one is found when a child makes its
// branch the heavier one. The switch must then fail as a whole and leave the old chain in place.
TEST_F(ChainProcessing, InvalidSideBlockFailsTheReorganisationOfItsChild) {
    ChainFixture a;
    a.MineBlocks(2);
    ChainFixture b = a;
    a.MineBlocks(1);
    auto chain = Open();
    Feed(*chain, a);

    CBlock bad = b.BuildBlock({}, {std::vector<uint8_t>(34, 3)});
    bad.vtx[0].vout[0].value += 1;
    test::FinalizeBlock(bad);
    std::string error;
    bool connected = true;
    // Accepted, because block 3 of this branch merely equals the active tip's work and nothing
    // needs connecting.
    ASSERT_TRUE(chain->ProcessBlock(bad, &error, &connected));  // not validated yet
    EXPECT_FALSE(connected);

    // The copy keeps the other header fields; parent, time and coinbase are replaced for height 4.
    // Its coinbase claims just 1 unit, so the overpayment lies in the parent alone.
    CBlock child = bad;  // any block on top of it
    child.prev_block_hash = bad.GetHash();
    child.time = bad.time + 600;
    child.vtx = {test::MakeCoinbase(4, {{1, std::vector<uint8_t>(34, 0)}})};
    test::FinalizeBlock(child);
    EXPECT_FALSE(chain->ProcessBlock(child, &error, &connected));
    EXPECT_EQ(error.rfind("validation failed: ", 0), 0u) << error;
    EXPECT_FALSE(connected);
    // The child that set off the attempt is forgotten, while its parent stays indexed and cached
    // as before.
    EXPECT_EQ(chain->FindBlockIndex(test::HexOf(child)), nullptr);
    EXPECT_NE(chain->FindBlockIndex(test::HexOf(bad)), nullptr);
    EXPECT_NE(Access::Cached(*chain, test::HexOf(bad)), nullptr);
    ExpectMatches(*chain, a);
    // An attempt that fails is not counted as a reorganisation.
    EXPECT_EQ(chain->GetTelemetry().reorg_events, 0u);
}

// After every fork, whichever branch wins, the sets equal a fresh application of the winning
// branch from genesis (the fixture's own sets) and a restart comes back to the same state.
// Each rival branch spends a different mature coinbase, so the coin and revealed-key sets of
// the two branches really differ.
TEST_F(ChainProcessing, ForksOfEveryDepthEndInTheStateOfTheWinningBranch) {
    SpendChain s;
    auto chain = Open();
    Feed(*chain, s.fixture);
    // Holds the branch that is active now; each round forks off it and then replaces it with the
    // winner.
    auto current = std::make_unique<ChainFixture>(s.fixture);
    const TestKey dave = TestKey::Generate();
    uint64_t expected_reorgs = 0;
    uint32_t round = 0;
    for (const uint32_t depth : {1u, 2u, 4u, 1u}) {
        SCOPED_TRACE("depth " + std::to_string(depth));
        ++round;
        ChainFixture winner;
        // Copies the active chain up to depth blocks below its tip. In the first round the height
        // is 102 and the depth 1, so blocks 1 to 101 are copied and the fork is at 101.
        for (uint32_t h = 1; h + depth <= current->Height(); ++h)
            ASSERT_TRUE(winner.Connect(current->Blocks()[h], nullptr));
        const uint32_t fork_height = winner.Height();
        // Coinbases of heights 2.. pay to an unspendable script; only alice's coin at height 1
        // and what bob received are spendable. Alternate which of them the rival spends.
        std::vector<primitives::CTransaction> txs;
        // Alice's coin is there if the fork lies below the block that spent it. The forks are at
        // 101, 101, 100 and 104: the first three drop the earlier spend and make a new one, while
        // the last keeps the spend of block 101 and so adds no transaction. The fee of 500 times
        // the round keeps the spends different.
        if (const consensus::Coin* coin = winner.Coins().Find(winner.CoinbaseOutPoint(1)); coin != nullptr) {
            txs.push_back(test::MakeSpend({{winner.CoinbaseOutPoint(1), &s.alice}}, winner.Coins(),
                                          {{coin->value - 500 * round, dave.script}}));
        }
        // Runs depth + 1 times, one block more than is being replaced, so the rival ends with more
        // work. From 102 the tips become 103, 104, 105 and 106. The spend goes into the first
        // block alone.
        for (uint32_t i = 0; i <= depth; ++i) {
            winner.Mine(i == 0 ? txs : std::vector<primitives::CTransaction>{},
                        {dave.script, std::vector<uint8_t>(34, static_cast<uint8_t>(round))});
        }
        for (uint32_t h = fork_height + 1; h <= winner.Height(); ++h) {
            std::string error;
            bool connected = false;
            ASSERT_TRUE(chain->ProcessBlock(winner.Blocks()[h], &error, &connected)) << error;
            // Until the last block the rival has at most equal work and its blocks wait as side
            // blocks; the last one tips the balance and connects them all.
            EXPECT_EQ(connected, h == winner.Height()) << h;
        }
        ++expected_reorgs;
        ExpectMatches(*chain, winner);
        const auto t = chain->GetTelemetry();
        EXPECT_EQ(t.reorg_events, expected_reorgs);
        // At least, not equal: the figure is a maximum over the chain's life, so after the depth
        // of 4 the final round of depth 1 leaves it at 4.
        EXPECT_GE(t.max_reorg_depth, depth);
        ExpectMetaNames(dir.utxo, winner.Height(), winner.Tip());
        current = std::make_unique<ChainFixture>(winner);
    }
    // After four switches the store also holds the records of abandoned branches, and the restart
    // must still arrive at the last winner.
    chain.reset();
    chain = Open();
    ExpectMatches(*chain, *current);
}

TEST_F(ChainProcessing, ConcurrentSubmissionsAndQueriesStayConsistent) {
    ChainFixture fixture;
    fixture.MineBlocks(12);
    auto chain = Open();
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            // The count has to be read before the tip. Read the other way, the tip could be at
            // height 3, block 4 connect in between, and the count come back as 5, more than 3 + 1.
            const uint64_t count = chain->GetBlockCount();
            const BlockIndex* tip = chain->GetTip();
            ASSERT_NE(tip, nullptr);
            EXPECT_GE(tip->height + 1, count);  // the tip may have moved on since the count
            (void)chain->GetChainTips();
            (void)chain->GetUTXOCount();
        }
    });
    std::vector<std::thread> submitters;
    std::atomic<int> connected_count{0};
    // All three threads submit the same blocks in the same order, so they race for every height
    // and two of them find the block already taken.
    for (int t = 0; t < 3; ++t) {
        submitters.emplace_back([&] {
            for (uint32_t h = 1; h <= fixture.Height(); ++h) {
                bool connected = false;
                std::string error;
                // Only "unknown parent" is worth another try, since another thread may still be
                // busy with the parent. Any other refusal, such as "duplicate block", ends the
                // loop and the thread goes on to the next height.
                while (!chain->ProcessBlock(fixture.Blocks()[h], &error, &connected) && error == "unknown parent") {
                    std::this_thread::yield();
                }
                if (connected) ++connected_count;
            }
        });
    }
    // The submitters are joined before done is set, so the reader keeps querying for as long as
    // blocks are being connected.
    for (auto& t : submitters) t.join();
    done = true;
    reader.join();
    // Of the 36 submissions exactly 12 may report a connection, one per height. A larger sum would
    // mean that a block was connected twice or claimed by two threads.
    EXPECT_EQ(connected_count.load(), static_cast<int>(fixture.Height()));
    ExpectMatches(*chain, fixture);
}

}  // namespace
}  // namespace brivane::node
