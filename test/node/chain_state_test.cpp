/*
 * Exercises ChainState from block indexing through active chain switches, best tip choice, block
 * caching and reading, coin lookups and concurrent queries. Blocks come from MakeBlock and
 * ChildOf, which are deterministic, so the same arguments give the same hash and a block can be
 * rebuilt to look it up. Access drives the steps that change state: parents are added before
 * children, Activate then picks the active path, and SelectBestTip separately picks the entry with
 * the most work. ForkedChain prepares these steps for the tests that need side branches, while the
 * others build a small chain of their own.
 */
#include "node/chain_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "node/chain_state_test_access.h"
#include "primitives/merkle.h"
#include "storage/block_store.h"
#include "storage/utxo_snapshot.h"
#include "test_util/temp_dir.h"
#include "util/hex.h"

namespace brivane::node {
namespace {

using Access = ChainStateTestAccess;
using consensus::UInt256;
using primitives::CBlock;
using primitives::Hash256;

// Round works keep the expected sums easy to check by hand: ten blocks at kBits carry 40960, and
// one block at kHeavyBits counts as much as two of them.
constexpr uint32_t kBits = 0x1f0fffff;      // work 4096
constexpr uint32_t kHeavyBits = 0x1f07ffff;  // work 8192
constexpr uint64_t kStartTime = 1'700'000'000;

// A block that serializes and hashes like a real one; only its header matters to the index.
CBlock MakeBlock(const Hash256& prev, uint64_t time, uint32_t nonce, uint32_t bits = kBits) {
    CBlock block;
    block.prev_block_hash = prev;
    block.time = time;
    block.bits = bits;
    block.nonce = nonce;
    primitives::CTransaction tx;
    primitives::CTxIn in;
    in.prevout.SetNull();
    // The nonce goes into the input as well as the header, lowest byte first, so blocks with
    // different nonces also differ in their transaction. Nonce 1000 is 0x3e8 and gives the bytes
    // e8 03 00 00.
    in.unlocking_descriptor = {0x04, static_cast<uint8_t>(nonce), static_cast<uint8_t>(nonce >> 8),
                               static_cast<uint8_t>(nonce >> 16), static_cast<uint8_t>(nonce >> 24)};
    tx.vin.push_back(in);
    tx.vout.push_back(primitives::CTxOut{50, {0x51}});
    block.vtx.push_back(tx);
    // Has to follow the push into vtx, because the root is computed from the transactions present
    // at this moment.
    block.merkle_root = primitives::ComputeMerkleRoot(block.vtx);
    return block;
}

// Siblings get the same parent hash and the same time, so with equal bits only the nonce tells
// them apart. Reusing a nonce under one parent would rebuild the same block, which the index
// refuses as a duplicate.
CBlock ChildOf(const CBlock& parent, uint32_t nonce, uint32_t bits = kBits) {
    return MakeBlock(parent.GetHash(), parent.time + 600, nonce, bits);
}

// Gives the text form under which entries are looked up and blocks are cached, so it can be
// compared directly with hash_hex.
std::string HexOf(const CBlock& block) { return util::HexEncode(block.GetHash().span()); }

// Paths in a directory that does not exist: the chain state must not need (or create) it.
struct Paths {
    // Must stay the first member: the two initializers below call dir.File, and members are
    // initialized in declaration order.
    test::TempDir dir;
    std::string blocks = dir.File("chain/blocks.dat");
    std::string utxo = dir.File("chain/utxo.dat");
};

// The fixture chain:
//   G - B1 - ... - B5 - B6 - B7 - B8 - B9    active, tip B9
//                  B5 - S6                   side leaf at height 6
//                            B7 - T8 - T9    side branch of two, tip at height 9
//   R                                        a second root, never active
class ForkedChain : public ::testing::Test {
protected:
    // Parents are built and added before their children, since an entry whose parent is not
    // indexed is refused. A failed ASSERT here keeps the test body from running on a half-built
    // chain.
    void SetUp() override {
        main.push_back(MakeBlock(Hash256(), kStartTime, 0));
        // Afterwards main[h] is the block at height h, and the loop over main below gives entries
        // the same property. The tests index both vectors by height.
        for (uint32_t h = 1; h <= 9; ++h) main.push_back(ChildOf(main.back(), h));
        // S6 has the parent, time and bits of B6, so nonce 106 instead of 6 is what gives it a
        // hash of its own. T8 and T9 follow the same pattern with 108 and 109.
        s6 = ChildOf(main[5], 106);
        t8 = ChildOf(main[7], 108);
        t9 = ChildOf(t8, 109);
        // Shares the zero parent hash and the time with G; nonce 1000 keeps it from being the same
        // block.
        r = MakeBlock(Hash256(), kStartTime, 1000);

        for (const CBlock& block : main) entries.push_back(Add(block));
        s6_entry = Add(s6);
        t8_entry = Add(t8);
        t9_entry = Add(t9);
        r_entry = Add(r);
        // B9 is the last element of entries at this point. T9 sits at the same height with the
        // same work, 10 * 4096, so the active chain is chosen here explicitly and does not follow
        // from work.
        ASSERT_TRUE(Access::Activate(chain, entries.back()));
        Access::SelectBestTip(chain);
    }

    // Indexes a block without a disk position. It reports a refusal with EXPECT because the fatal
    // ASSERT macros need a function returning void, so a caller can still receive null.
    const BlockIndex* Add(const CBlock& block) {
        std::string error;
        const BlockIndex* entry = Access::Add(chain, block, std::nullopt, &error);
        EXPECT_NE(entry, nullptr) << error;
        return entry;
    }

    // Declared before chain, whose initializer reads the two paths. Destruction runs in reverse,
    // so the temporary directory also outlives the chain state.
    Paths paths;
    ChainState chain{paths.blocks, paths.utxo};
    std::vector<CBlock> main;
    CBlock s6, t8, t9, r;
    // Borrowed pointers into the index held by chain. They have to survive later additions, and a
    // pointer must not be used again once its entry has been erased.
    std::vector<const BlockIndex*> entries;
    const BlockIndex* s6_entry = nullptr;
    const BlockIndex* t8_entry = nullptr;
    const BlockIndex* t9_entry = nullptr;
    const BlockIndex* r_entry = nullptr;
};

TEST(ChainStateTest, FreshStateAnswersAsAnEmptyChainAndTouchesNoFile) {
    Paths paths;
    ChainState chain(paths.blocks, paths.utxo);
    EXPECT_EQ(chain.GetBlockCount(), 0U);
    EXPECT_TRUE(chain.IsEmpty());
    // Height 0 is also the answer for a chain holding just its genesis block, so a caller has to
    // use IsEmpty or GetBlockCount to tell the two apart.
    EXPECT_EQ(chain.GetHeight(), 0U);
    EXPECT_EQ(chain.GetTip(), nullptr);
    EXPECT_EQ(chain.GetBlockIndexAtHeight(0), nullptr);
    EXPECT_EQ(chain.FindBlockIndex(std::string(64, '0')), nullptr);
    EXPECT_EQ(chain.GetUTXOCount(), 0U);
    EXPECT_EQ(chain.GetRevealedPubkeyCount(), 0U);
    EXPECT_TRUE(chain.CopyUTXOSet().empty());
    EXPECT_TRUE(chain.CopyRevealedPubkeySet().empty());
    EXPECT_TRUE(chain.GetChainTips().empty());
    EXPECT_FALSE(chain.GetTipInfo().has_value());
    EXPECT_FALSE(chain.GetBlockIndexInfoAtHeight(0).has_value());

    const ChainTelemetry telemetry = chain.GetTelemetry();
    EXPECT_EQ(telemetry.orphan_blocks, 0U);
    EXPECT_EQ(telemetry.reorg_events, 0U);
    EXPECT_EQ(telemetry.max_reorg_depth, 0U);
    EXPECT_EQ(telemetry.utxo_snapshot_failures, 0U);
    EXPECT_FALSE(telemetry.utxo_snapshot_dirty);
    EXPECT_EQ(telemetry.pubkeys_snapshot_failures, 0U);
    EXPECT_FALSE(telemetry.pubkeys_snapshot_dirty);

    const TemplateChainView view = chain.GetTemplateChainView();
    EXPECT_EQ(view.block_count, 0U);
    EXPECT_FALSE(view.tip.has_value());
    EXPECT_TRUE(view.recent_times.empty());

    EXPECT_EQ(Access::BestTip(chain), nullptr);
    EXPECT_EQ(Access::BestWork(chain), UInt256());
    EXPECT_EQ(Access::PubkeysPath(chain), paths.utxo + ".pubkeys");
    // Checked last on purpose: it covers the constructor and the queries above, none of which may
    // have created the directory.
    EXPECT_FALSE(std::filesystem::exists(paths.dir.path() / "chain"));
}

// Used here just for its address; the test compares writer pointers and does not save a snapshot.
bool WriterThatFails(const consensus::UTXOSet&, const std::string&) { return false; }

TEST(ChainStateTest, SnapshotWriterCanBeReplacedAndRestored) {
    Paths paths;
    ChainState chain(paths.blocks, paths.utxo);
    EXPECT_EQ(Access::Writer(chain), &storage::SaveUTXOSnapshot);
    chain.SetUTXOSnapshotWriter(&WriterThatFails);
    EXPECT_EQ(Access::Writer(chain), &WriterThatFails);
    // Null does not mean "no writer": it puts the default SaveUTXOSnapshot back, so a test that
    // swaps the writer can undo it without remembering the old one.
    chain.SetUTXOSnapshotWriter(nullptr);
    EXPECT_EQ(Access::Writer(chain), &storage::SaveUTXOSnapshot);
}

TEST(ChainStateTest, WorkFromBits) {
    struct Case {
        uint32_t bits;
        UInt256 work;
    };
    // The nonzero rows fit (2^256 - 1) / (target + 1), rounded down. Target 2^248 gives 255 and
    // not 256, because 256 * (2^248 + 1) already exceeds 2^256. A target that is zero or does not
    // fit in 256 bits yields no work; for zero the formula alone would give the maximum, so it
    // needs its own case.
    const std::vector<Case> cases = {
        {0x1f0fffff, UInt256(4096)},  // target 00 0f ff ff, then 28 zero bytes
        {0x1f07ffff, UInt256(8192)},
        {0x1d00ffff, UInt256(0x100010001ULL)},
        {0x22000001, UInt256(255)},                                   // target 2^248
        {0x03000001, UInt256::Max() >> 1},                            // target 1: (2^256 - 1) / 2
        {0x00000000, UInt256()},                                      // zero target
        {0x01003456, UInt256()},                                      // mantissa shifted out
        {0x23000001, UInt256()},                                      // exponent 35
    };
    for (const Case& c : cases) EXPECT_EQ(ChainState::WorkFromBits(c.bits), c.work) << std::hex << c.bits;
}

TEST(ChainStateTest, ChainWorkIsExactAndWrapsModulo2To256) {
    Paths paths;
    ChainState chain(paths.blocks, paths.utxo);
    // Each block of target 1 carries 2^255 - 1: the sum carries across every limb and wraps.
    const CBlock b0 = MakeBlock(Hash256(), kStartTime, 0, 0x03000001);
    const CBlock b1 = ChildOf(b0, 1, 0x03000001);
    const CBlock b2 = ChildOf(b1, 2, 0x03000001);
    const BlockIndex* e0 = Access::Add(chain, b0);
    const BlockIndex* e1 = Access::Add(chain, b1);
    const BlockIndex* e2 = Access::Add(chain, b2);
    // Stops before the pointers are dereferenced if one of the three additions was refused.
    ASSERT_TRUE(e0 && e1 && e2);
    const UInt256 one_block = UInt256::Max() >> 1;
    EXPECT_EQ(e0->chain_work, one_block);
    EXPECT_EQ(e1->chain_work, UInt256::Max() - UInt256(1));  // 2^256 - 2
    // Limbs are ordered from least to most significant: 2^256 - 2 has just its lowest bit clear,
    // and that shows in the first limb.
    EXPECT_EQ(e1->chain_work.limbs(), (UInt256::Limbs{~uint64_t{1}, ~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}}));
    EXPECT_EQ(e2->chain_work, one_block - UInt256(2));  // 3 * (2^255 - 1) mod 2^256 = 2^255 - 3

    // Wrapped work compares as the smaller number it is.
    Access::SelectBestTip(chain);
    // The entry at height 1 wins although e2 is higher, so selection goes by chain_work and not by
    // height.
    EXPECT_EQ(Access::BestTip(chain), e1);
    EXPECT_EQ(Access::BestWork(chain), e1->chain_work);
}

TEST(ChainStateTest, MedianTimePast) {
    std::vector<std::unique_ptr<BlockIndex>> owned;
    // The entries get a time and nothing else, neither prev nor height, so the median has to be
    // taken from positions in the vector. Holding them by unique_ptr in owned keeps the raw
    // pointers valid while that vector grows with later calls.
    auto chain_of = [&owned](const std::vector<uint64_t>& times) {
        std::vector<const BlockIndex*> chain;
        for (uint64_t t : times) {
            owned.push_back(std::make_unique<BlockIndex>());
            owned.back()->header.time = t;
            chain.push_back(owned.back().get());
        }
        return chain;
    };
    // A shuffled 1 to 11, whose sixth value in sorted order is 6. The element in the middle of the
    // unsorted list is 5, so a median taken without sorting would be noticed.
    const auto eleven = chain_of({7, 3, 11, 1, 9, 5, 2, 10, 4, 8, 6});
    EXPECT_EQ(ChainState::MedianTimePast(eleven, 11), 6U);
    EXPECT_EQ(ChainState::MedianTimePast(eleven, 100), 6U) << "n beyond the chain takes all of it";
    const auto ten = chain_of({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    EXPECT_EQ(ChainState::MedianTimePast(ten, 10), 6U) << "even count: the upper middle value";
    const auto one = chain_of({1'700'000'123});
    EXPECT_EQ(ChainState::MedianTimePast(one, 1), 1'700'000'123U);
    // With nothing to take a median of, whether n is 0 or the chain is empty, the result is 0 and
    // no element is read.
    EXPECT_EQ(ChainState::MedianTimePast(eleven, 0), 0U);
    EXPECT_EQ(ChainState::MedianTimePast({}, 5), 0U);

    // Only the last 11 entries before position n count: times 100..119, n = 15 takes 104..114.
    std::vector<uint64_t> times;
    for (uint64_t t = 100; t < 120; ++t) times.push_back(t);
    const auto twenty = chain_of(times);
    EXPECT_EQ(ChainState::MedianTimePast(twenty, 15), 109U);
    // With n = 3 there are fewer than 11 entries to look back on, so times 100, 101 and 102 are
    // used and the middle one is returned.
    EXPECT_EQ(ChainState::MedianTimePast(twenty, 3), 101U);
    // Times are full 64-bit values.
    const auto big = chain_of({uint64_t{1} << 40, (uint64_t{1} << 40) + 2, (uint64_t{1} << 40) + 1});
    // Cut to 32 bits these times would be 0, 2 and 1 and the median would come out as 1.
    EXPECT_EQ(ChainState::MedianTimePast(big, 3), (uint64_t{1} << 40) + 1);
}

TEST(ChainStateTest, AddingEntries) {
    Paths paths;
    ChainState chain(paths.blocks, paths.utxo);
    const CBlock genesis = MakeBlock(Hash256(), kStartTime, 0);
    const CBlock child = ChildOf(genesis, 1);
    std::string error;

    // Parent not indexed.
    EXPECT_EQ(Access::Add(chain, child, std::nullopt, &error), nullptr);
    EXPECT_EQ(error, "unknown parent");
    // The refused child left no entry behind, which is what allows the same block to be added once
    // its parent is known.
    EXPECT_EQ(chain.FindBlockIndex(HexOf(child)), nullptr);

    // Position 0 is a real place in the file, the first one, and must stay distinct from having no
    // position. That is why positions are optional values and zero cannot serve as a marker.
    const BlockIndex* g = Access::Add(chain, genesis, 0, &error);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->hash, genesis.GetHash());
    EXPECT_EQ(g->hash_hex, util::HexEncode(genesis.GetHash().span()));
    // The cast reduces the block to its header part, since the entry keeps the header and the
    // transactions play no role in the comparison.
    EXPECT_EQ(g->header, static_cast<const primitives::CBlockHeader&>(genesis));
    EXPECT_EQ(g->height, 0U);
    EXPECT_EQ(g->prev, nullptr);
    EXPECT_EQ(g->chain_work, UInt256(4096));
    EXPECT_EQ(Access::DiskPos(chain, g), std::optional<uint64_t>(0));
    // Indexing alone does not activate: an entry joins the active chain only when a path
    // containing it is set.
    EXPECT_FALSE(Access::InActiveChain(chain, g));

    const BlockIndex* c = Access::Add(chain, child, std::nullopt, &error);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->prev, g);
    EXPECT_EQ(c->height, 1U);
    // The parent's 4096 plus the block's own 4096.
    EXPECT_EQ(c->chain_work, UInt256(8192));
    EXPECT_FALSE(Access::DiskPos(chain, c).has_value());

    // The same block again.
    error.clear();
    EXPECT_EQ(Access::Add(chain, child, 500, &error), nullptr);
    EXPECT_EQ(error, "duplicate block");
    EXPECT_FALSE(Access::DiskPos(chain, c).has_value()) << "a refused duplicate changes nothing";
    // Allowed again: the existing entry, which takes a position only when it has none.
    EXPECT_EQ(Access::Add(chain, child, 500, &error, true), c);
    EXPECT_EQ(Access::DiskPos(chain, c), std::optional<uint64_t>(500));
    EXPECT_EQ(Access::Add(chain, child, 900, &error, true), c);
    EXPECT_EQ(Access::DiskPos(chain, c), std::optional<uint64_t>(500)) << "the first position is kept";
    // Adding again without a position does not clear the known one either, so a stored block
    // cannot lose its place this way.
    EXPECT_EQ(Access::Add(chain, child, std::nullopt, &error, true), c);
    EXPECT_EQ(Access::DiskPos(chain, c), std::optional<uint64_t>(500));

    // An all-zero parent hash makes a second root with only its own work.
    const CBlock other_root = MakeBlock(Hash256(), kStartTime + 1, 77, kHeavyBits);
    const BlockIndex* root = Access::Add(chain, other_root, std::nullopt, &error);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->height, 0U);
    EXPECT_EQ(root->prev, nullptr);
    EXPECT_EQ(root->chain_work, UInt256(8192));

    // Errors are optional.
    EXPECT_EQ(Access::Add(chain, child, std::nullopt, nullptr), nullptr);
}

TEST_F(ForkedChain, ActiveChainQueries) {
    EXPECT_EQ(chain.GetBlockCount(), 10U);
    EXPECT_FALSE(chain.IsEmpty());
    EXPECT_EQ(chain.GetHeight(), 9U);
    EXPECT_EQ(chain.GetTip(), entries[9]);
    EXPECT_EQ(chain.GetBlockIndexAtHeight(0), entries[0]);
    EXPECT_EQ(chain.GetBlockIndexAtHeight(5), entries[5]);
    // The block count is one past the tip's height, 10 here against a tip at 9, so it is the first
    // height without an entry.
    EXPECT_EQ(chain.GetBlockIndexAtHeight(chain.GetBlockCount()), nullptr);
    // The largest possible height, where a bounds check that first added one would wrap round to 0
    // and let it through.
    EXPECT_EQ(chain.GetBlockIndexAtHeight(~uint64_t{0}), nullptr);

    EXPECT_EQ(chain.FindBlockIndex(HexOf(s6)), s6_entry) << "side-branch entries are found too";
    EXPECT_EQ(chain.FindBlockIndex(HexOf(main[3])), entries[3]);
    std::string upper = HexOf(main[3]);
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char ch) { return static_cast<char>(std::toupper(ch)); });
    // Makes sure the hash contains at least one letter; with digits alone the upper-case text
    // would be the same and the next lookup would prove nothing.
    ASSERT_NE(upper, HexOf(main[3]));
    EXPECT_EQ(chain.FindBlockIndex(upper), nullptr) << "only the lower-case text matches";
    EXPECT_EQ(chain.FindBlockIndex(""), nullptr);

    for (std::size_t h = 0; h < entries.size(); ++h) {
        EXPECT_TRUE(Access::InActiveChain(chain, entries[h])) << h;
        // Work accumulates from the root: 4096 at height 0, 24576 at height 5 and 40960 at height
        // 9.
        EXPECT_EQ(entries[h]->chain_work, UInt256(4096 * (h + 1)));
    }
    for (const BlockIndex* side : {s6_entry, t8_entry, t9_entry, r_entry}) EXPECT_FALSE(Access::InActiveChain(chain, side));
}

TEST_F(ForkedChain, EntryCopiesCarryTheActiveFlagAndHeightFromOneRead) {
    const std::optional<BlockIndexInfo> tip = chain.GetTipInfo();
    ASSERT_TRUE(tip.has_value());
    EXPECT_EQ(tip->hash, main[9].GetHash());
    EXPECT_EQ(tip->hash_hex, HexOf(main[9]));
    EXPECT_EQ(tip->height, 9U);
    EXPECT_EQ(tip->header, static_cast<const primitives::CBlockHeader&>(main[9]));
    EXPECT_EQ(tip->chain_work, UInt256(40960));
    EXPECT_TRUE(tip->in_active_chain);

    const std::optional<BlockIndexInfo> at3 = chain.GetBlockIndexInfoAtHeight(3);
    ASSERT_TRUE(at3.has_value());
    EXPECT_EQ(at3->hash_hex, HexOf(main[3]));
    EXPECT_FALSE(chain.GetBlockIndexInfoAtHeight(10).has_value());

    const std::optional<BlockIndexInfo> side = chain.FindBlockIndexInfo(HexOf(s6));
    ASSERT_TRUE(side.has_value());
    EXPECT_FALSE(side->in_active_chain);
    EXPECT_EQ(side->height, 6U);
    // B6 and S6 share height 6, so the flag has to come from whether this very entry is on the
    // active path; being no higher than the tip is not enough.
    const std::optional<BlockIndexInfo> active = chain.FindBlockIndexInfo(HexOf(main[6]));
    ASSERT_TRUE(active.has_value());
    EXPECT_TRUE(active->in_active_chain);
    EXPECT_EQ(active->height, 6U);
    EXPECT_FALSE(chain.FindBlockIndexInfo(std::string(64, 'f')).has_value());
}

TEST_F(ForkedChain, ChainTips) {
    const std::vector<ChainTipInfo> tips = chain.GetChainTips();
    // A tip is an entry without children: B9, T9, S6 and R. B5 and B7, where the branches leave,
    // have children and do not count.
    ASSERT_EQ(tips.size(), 4U);
    // Height descending; B9 and T9 share height 9 (ordered by hash text).
    EXPECT_EQ(tips[0].height, 9U);
    EXPECT_EQ(tips[1].height, 9U);
    EXPECT_LT(tips[0].hash, tips[1].hash);
    EXPECT_EQ(tips[2].height, 6U);
    EXPECT_EQ(tips[3].height, 0U);

    // Returns a copy and expects the hash to be among the tips, as it dereferences the search
    // result directly.
    auto find = [&tips](const std::string& hash) {
        return *std::find_if(tips.begin(), tips.end(), [&hash](const ChainTipInfo& t) { return t.hash == hash; });
    };
    const ChainTipInfo b9 = find(HexOf(main[9]));
    EXPECT_TRUE(b9.in_active_chain);
    // Branch length counts the blocks above the nearest active ancestor. B9 is active itself, so
    // it has 0; S6 at height 6 leaves at height 5 and has 1; T9 at height 9 leaves at height 7 and
    // has 2.
    EXPECT_EQ(b9.branch_length, 0U);
    const ChainTipInfo s = find(HexOf(s6));
    EXPECT_FALSE(s.in_active_chain);
    EXPECT_EQ(s.branch_length, 1U) << "hangs off height 5";
    EXPECT_EQ(find(HexOf(t9)).branch_length, 2U);
    EXPECT_EQ(find(HexOf(r)).branch_length, 1U) << "no active ancestor: the whole ancestry";

    // B9 and T9 carry equal work; exactly one of them is the best tip, the one the index walk
    // met first.
    const BlockIndex* best = Access::BestTip(chain);
    ASSERT_TRUE(best == entries[9] || best == t9_entry);
    // The best-tip flag is separate from the active flag: if the walk meets T9 first, T9 is marked
    // best while B9 remains the active tip.
    for (const ChainTipInfo& tip : tips) EXPECT_EQ(tip.is_best_tip, tip.hash == best->hash_hex) << tip.hash;
}

TEST(ChainStateTest, StraightChainHasOneTip) {
    Paths paths;
    ChainState chain(paths.blocks, paths.utxo);
    CBlock block = MakeBlock(Hash256(), kStartTime, 0);
    const BlockIndex* genesis = Access::Add(chain, block);
    ASSERT_TRUE(Access::Activate(chain, genesis));
    Access::SelectBestTip(chain);
    EXPECT_EQ(chain.GetHeight(), 0U) << "genesis alone: height 0";
    EXPECT_EQ(chain.GetBlockCount(), 1U) << "but one block";
    EXPECT_FALSE(chain.IsEmpty());

    const BlockIndex* tip = genesis;
    for (uint32_t i = 1; i <= 4; ++i) {
        block = ChildOf(block, i);
        tip = Access::Add(chain, block);
    }
    // One call moves the active tip from genesis to height 4. Only the tip is passed in; the
    // blocks between are reached through their prev links.
    ASSERT_TRUE(Access::Activate(chain, tip));
    Access::SelectBestTip(chain);
    const std::vector<ChainTipInfo> tips = chain.GetChainTips();
    ASSERT_EQ(tips.size(), 1U);
    EXPECT_EQ(tips[0].hash, tip->hash_hex);
    EXPECT_EQ(tips[0].height, 4U);
    EXPECT_TRUE(tips[0].in_active_chain);
    EXPECT_TRUE(tips[0].is_best_tip);
    EXPECT_EQ(tips[0].branch_length, 0U);
}

TEST_F(ForkedChain, BestTipSelection) {
    // Equal greatest work (B9, T9): the first of them in the index walk, not a later one.
    std::string first_of_equals;
    // The expected winner is read from the actual walk order because the test does not fix which
    // of B9 and T9 comes first in the index. Hard-coding one of them would tie the test to the
    // hashes.
    for (const std::string& hex : Access::IndexOrder(chain)) {
        if (hex == entries[9]->hash_hex || hex == t9_entry->hash_hex) {
            first_of_equals = hex;
            break;
        }
    }
    EXPECT_EQ(Access::BestTip(chain)->hash_hex, first_of_equals);
    EXPECT_EQ(Access::BestWork(chain), UInt256(40960));

    // Strictly more work on a side branch makes it the best tip; the active chain stays.
    const CBlock heavy = ChildOf(s6, 206, kHeavyBits);  // height 7, work 7 * 4096 + 8192 < 40960
    const BlockIndex* heavy_entry = Add(heavy);
    Access::SelectBestTip(chain);
    // S6 carries 7 * 4096 = 28672, so the new block reaches 36864 and stays below the 40960 of B9
    // and T9.
    EXPECT_EQ(Access::BestWork(chain), UInt256(40960)) << "less work does not win";
    const CBlock heavier = ChildOf(heavy, 207, kHeavyBits);
    const CBlock heaviest = ChildOf(heavier, 208, kHeavyBits);  // 7 * 4096 + 3 * 8192 = 53248
    // Must precede its child on the next line. With 28672 + 2 * 8192 = 45056 this block would
    // already beat B9; the last one raises the total to 53248.
    Add(heavier);
    const BlockIndex* heaviest_entry = Add(heaviest);
    ASSERT_NE(heavy_entry, nullptr);
    Access::SelectBestTip(chain);
    EXPECT_EQ(Access::BestTip(chain), heaviest_entry);
    EXPECT_EQ(Access::BestWork(chain), UInt256(53248));
    EXPECT_EQ(chain.GetTip(), entries[9]) << "selection does not move the active chain";

    for (const ChainTipInfo& tip : chain.GetChainTips()) {
        EXPECT_EQ(tip.is_best_tip, tip.hash == heaviest_entry->hash_hex);
        if (tip.hash == heaviest_entry->hash_hex) {
            // The branch leaves the active chain at B5 and holds S6 and the three heavy blocks,
            // heights 6 to 9, hence 9 - 5 = 4. The tip is no higher than B9 and wins on work
            // alone.
            EXPECT_EQ(tip.branch_length, 4U);
        }
    }
}

TEST_F(ForkedChain, SwitchingTheActiveChain) {
    // Onto the T branch: B8 and B9 lose their flag, T8 and T9 gain it.
    ASSERT_TRUE(Access::Activate(chain, t9_entry));
    EXPECT_EQ(chain.GetTip(), t9_entry);
    EXPECT_EQ(chain.GetBlockIndexAtHeight(8), t8_entry);
    // The shared part of both chains is kept: B7 is the fork point and remains active at its
    // height.
    EXPECT_EQ(chain.GetBlockIndexAtHeight(7), entries[7]);
    EXPECT_FALSE(Access::InActiveChain(chain, entries[8]));
    EXPECT_FALSE(Access::InActiveChain(chain, entries[9]));
    EXPECT_TRUE(Access::InActiveChain(chain, t8_entry));
    EXPECT_FALSE(chain.FindBlockIndexInfo(HexOf(main[9]))->in_active_chain);

    std::vector<ChainTipInfo> tips = chain.GetChainTips();
    for (const ChainTipInfo& tip : tips) {
        if (tip.hash == HexOf(main[9])) {
            // The roles have swapped: B9 is now the side tip and hangs two blocks above B7.
            EXPECT_EQ(tip.branch_length, 2U);
        }
    }

    // Paths that are not a chain from a root are refused and change nothing.
    std::vector<const BlockIndex*> gap(entries.begin(), entries.end());
    // Removing B4 puts B5 right after B3, although its prev is B4, so the links no longer match
    // the order of the path.
    gap.erase(gap.begin() + 4);
    EXPECT_FALSE(Access::SetActiveChain(chain, gap));
    // Every link in this path is sound, but it starts with B1 at height 1, so positions and
    // heights would disagree.
    std::vector<const BlockIndex*> no_root(entries.begin() + 1, entries.end());
    EXPECT_FALSE(Access::SetActiveChain(chain, no_root));
    EXPECT_FALSE(Access::SetActiveChain(chain, {entries[0], nullptr}));
    // Checked after all three refusals: a path must be validated in full before state changes, or
    // the old chain would be lost to a bad replacement.
    EXPECT_EQ(chain.GetTip(), t9_entry);

    // The empty chain is a valid path too.
    ASSERT_TRUE(Access::SetActiveChain(chain, {}));
    EXPECT_TRUE(chain.IsEmpty());
    // Emptying the chain has to take the flag from its former members as well, not just drop the
    // tip.
    EXPECT_FALSE(Access::InActiveChain(chain, t9_entry));
}

TEST_F(ForkedChain, ErasingTheEntryOfAFailedBlock) {
    EXPECT_FALSE(Access::Erase(chain, nullptr));
    EXPECT_FALSE(Access::Erase(chain, entries[9])) << "active";
    EXPECT_FALSE(Access::Erase(chain, t8_entry)) << "T9 still points at it";

    // The failing block's entry is a fresh leaf; when it was the best tip, best is cleared for
    // the caller to reselect.
    const BlockIndex* heavy = Add(ChildOf(t9, 300, kHeavyBits));
    Access::SelectBestTip(chain);
    // The heavy child gives this branch 40960 + 8192 = 49152, so it must be best. Without that,
    // the erase below would not reach the case where the best tip disappears.
    ASSERT_EQ(Access::BestTip(chain), heavy);
    EXPECT_TRUE(Access::Erase(chain, heavy));
    EXPECT_EQ(Access::BestTip(chain), nullptr);
    // Rebuilds the block to get its hash, because heavy points to an erased entry and must not be
    // read any more.
    EXPECT_EQ(chain.FindBlockIndex(HexOf(ChildOf(t9, 300, kHeavyBits))), nullptr);
    Access::SelectBestTip(chain);
    // Back to the tie between B9 and T9, the highest total left.
    EXPECT_EQ(Access::BestWork(chain), UInt256(40960));

    EXPECT_TRUE(Access::Erase(chain, s6_entry));
    // Four tips become three and no new one appears, since the parent B5 still has B6 as a child.
    EXPECT_EQ(chain.GetChainTips().size(), 3U);
    // Erased entries can be indexed again (a rejected block may be sent once more).
    EXPECT_NE(Add(s6), nullptr);
}

TEST(ChainStateTest, BuildChainTo) {
    Paths paths;
    ChainState chain(paths.blocks, paths.utxo);
    // Starts with two leftover elements to show that the output is replaced and not appended to,
    // even when the entry is null.
    std::vector<const BlockIndex*> out = {nullptr, nullptr};
    ChainState::BuildChainTo(nullptr, &out);
    EXPECT_TRUE(out.empty());

    const CBlock g = MakeBlock(Hash256(), kStartTime, 0);
    const CBlock b1 = ChildOf(g, 1);
    const CBlock b2 = ChildOf(b1, 2);
    const BlockIndex* eg = Access::Add(chain, g);
    const BlockIndex* e1 = Access::Add(chain, b1);
    const BlockIndex* e2 = Access::Add(chain, b2);
    ChainState::BuildChainTo(e2, &out);
    // The prev links lead from the tip down, yet the result starts at the root, so an entry's
    // index in the vector equals its height.
    EXPECT_EQ(out, (std::vector<const BlockIndex*>{eg, e1, e2}));
    ChainState::BuildChainTo(eg, &out);
    EXPECT_EQ(out, (std::vector<const BlockIndex*>{eg}));
}

TEST(ChainStateTest, BlockCacheEvictsTheOldestInsertion) {
    Paths paths;
    ChainState chain(paths.blocks, paths.utxo);
    const CBlock block = MakeBlock(Hash256(), kStartTime, 0);
    // Made-up keys are enough, since the cache takes the text it is given and does not compare it
    // with the hash of the block.
    auto key = [](std::size_t i) { return "h" + std::to_string(i); };
    for (std::size_t i = 0; i < ChainState::kMaxCachedBlocks; ++i) Access::Cache(chain, key(i), block);
    // Written as a number so that changing kMaxCachedBlocks shows up here; the keys used further
    // down also assume a limit of 1024.
    EXPECT_EQ(Access::CacheSize(chain), 1024U);

    // Re-caching a cached hash replaces its block, evicts nothing and keeps its age.
    const CBlock replacement = MakeBlock(Hash256(), kStartTime, 1);
    Access::Cache(chain, key(0), replacement);
    EXPECT_EQ(Access::CacheSize(chain), 1024U);
    ASSERT_NE(Access::Cached(chain, key(0)), nullptr);
    EXPECT_EQ(*Access::Cached(chain, key(0)), replacement);

    // The 1025th distinct block evicts the first insertion, which was not refreshed.
    Access::Cache(chain, key(1024), block);
    EXPECT_EQ(Access::CacheSize(chain), 1024U);
    EXPECT_EQ(Access::Cached(chain, key(0)), nullptr);
    EXPECT_NE(Access::Cached(chain, key(1)), nullptr);
    EXPECT_NE(Access::Cached(chain, key(1024)), nullptr);

    // Erasing leaves a stale queue entry; eviction skips it and takes the next oldest.
    Access::EraseCached(chain, key(5));
    EXPECT_EQ(Access::CacheSize(chain), 1023U);
    // Brings the cache from 1023 back to exactly 1024, so h1, now the oldest, survives this
    // insertion and goes with the next one.
    Access::Cache(chain, key(2000), block);  // room without eviction
    EXPECT_NE(Access::Cached(chain, key(1)), nullptr);
    Access::Cache(chain, key(2001), block);
    EXPECT_EQ(Access::Cached(chain, key(1)), nullptr);
    EXPECT_NE(Access::Cached(chain, key(2)), nullptr);

    // A hash erased and cached again is young again.
    Access::EraseCached(chain, key(2));
    Access::Cache(chain, key(2), block);
    // The queue still has the first record of h2 ahead of h3. Eviction has to recognise that
    // record as outdated and drop h3; matching by text alone would throw out the h2 that was
    // cached a moment ago.
    Access::Cache(chain, key(2002), block);
    EXPECT_EQ(Access::Cached(chain, key(3)), nullptr);
    EXPECT_NE(Access::Cached(chain, key(2)), nullptr);
    EXPECT_EQ(Access::CacheSize(chain), 1024U);

    // An empty hash text is ignored by both.
    Access::Cache(chain, "", block);
    Access::EraseCached(chain, "");
    EXPECT_EQ(Access::CacheSize(chain), 1024U);
    EXPECT_EQ(Access::Cached(chain, ""), nullptr);
}

TEST(ChainStateTest, ReadingBlocks) {
    Paths paths;
    ChainState chain(paths.blocks, paths.utxo);
    const CBlock g = MakeBlock(Hash256(), kStartTime, 0);
    const CBlock stored = ChildOf(g, 1);
    const CBlock cached = ChildOf(g, 2);
    const CBlock missing = ChildOf(g, 3);
    const CBlock unreadable = ChildOf(g, 4);

    // Writes through a store of its own on the same path; the chain state learns where the blocks
    // are only from the positions passed to Add below.
    storage::BlockStore store(paths.blocks);
    uint64_t g_pos = 0;
    uint64_t stored_pos = 0;
    ASSERT_TRUE(store.AppendBlock(g, &g_pos));
    ASSERT_TRUE(store.AppendBlock(stored, &stored_pos));
    const BlockIndex* eg = Access::Add(chain, g, g_pos);
    const BlockIndex* e_stored = Access::Add(chain, stored, stored_pos);
    // This entry and the next have no disk position. The first gets its block into the cache, the
    // second does not, which separates the cache lookup from missing data.
    const BlockIndex* e_cached = Access::Add(chain, cached);
    const BlockIndex* e_missing = Access::Add(chain, missing);
    // A position where no record starts; the block is also cached, which must not help.
    const BlockIndex* e_unreadable = Access::Add(chain, unreadable, stored_pos + 3);
    Access::Cache(chain, HexOf(cached), cached);
    Access::Cache(chain, HexOf(unreadable), unreadable);

    CBlock out;
    std::string error;
    ASSERT_TRUE(chain.GetBlock(eg, &out, &error)) << error;
    EXPECT_EQ(out, g);
    ASSERT_TRUE(chain.GetBlock(e_stored, &out, &error)) << error;
    EXPECT_EQ(out, stored);
    // Without a position the cache is the source. With one, the file alone decides, as the
    // unreadable entry shows below: its cached copy does not rescue the read.
    ASSERT_TRUE(chain.GetBlock(e_cached, &out, &error)) << error;
    EXPECT_EQ(out, cached);

    EXPECT_FALSE(chain.GetBlock(e_missing, &out, &error));
    EXPECT_EQ(error, "block data unavailable");
    EXPECT_FALSE(chain.GetBlock(e_unreadable, &out, &error));
    EXPECT_EQ(error, "failed to read block from disk");
    EXPECT_FALSE(chain.GetBlock(nullptr, &out, &error));
    EXPECT_EQ(error, "invalid block lookup request");
    // The previous call left the same text behind; clearing it proves that this call sets the
    // message itself.
    error.clear();
    EXPECT_FALSE(chain.GetBlock(eg, nullptr, &error));
    EXPECT_EQ(error, "invalid block lookup request");
    EXPECT_FALSE(chain.GetBlock(e_missing, &out, nullptr)) << "the error text is optional";

    // A candidate of the entry's own hash answers without any block data; another one is ignored.
    ASSERT_TRUE(Access::Read(chain, e_missing, &missing, &out, &error));
    EXPECT_EQ(out, missing);
    // This succeeds although the entry's position is bad, so a matching candidate is used before
    // the disk is tried.
    EXPECT_TRUE(Access::Read(chain, e_unreadable, &unreadable, &out, &error));
    EXPECT_FALSE(Access::Read(chain, e_missing, &cached, &out, &error));
    EXPECT_EQ(error, "block data unavailable");

    // blocks.dat gone: a stored block cannot be read, and the cache is not consulted.
    Access::Cache(chain, HexOf(stored), stored);
    std::filesystem::remove(paths.blocks);
    // The same entry was read successfully above, so the failure comes from the missing file, and
    // no copy from the earlier read is used.
    EXPECT_FALSE(chain.GetBlock(e_stored, &out, &error));
    EXPECT_EQ(error, "failed to read block from disk");
}

TEST(ChainStateTest, CoinQueries) {
    Paths paths;
    ChainState chain(paths.blocks, paths.utxo);
    consensus::UTXOSet coins;
    const primitives::COutPoint present{Hash256(std::array<uint8_t, 32>{1}), 2};
    // Same transaction hash as the coin that exists but output 3 instead of 2, so a lookup that
    // ignored the index would wrongly find it.
    const primitives::COutPoint absent{Hash256(std::array<uint8_t, 32>{1}), 3};
    const consensus::Coin coin{12345, {0x51, 0x20, 0x01}, 77, true};
    // Inserts a temporary copy, leaving coin untouched for the comparison with the result further
    // down.
    coins.InsertOrAssign(present, consensus::Coin(coin));
    consensus::RevealedPubkeySet revealed;
    revealed.Insert(Hash256(std::array<uint8_t, 32>{9}));
    revealed.Insert(Hash256(std::array<uint8_t, 32>{8}));
    // Installs both sets directly, without any block, so the queries below depend on nothing but
    // these sets.
    Access::SetSets(chain, coins, revealed);

    EXPECT_EQ(chain.GetUTXOCount(), 1U);
    EXPECT_EQ(chain.GetRevealedPubkeyCount(), 2U);
    EXPECT_EQ(chain.CopyUTXOSet(), coins);
    EXPECT_EQ(chain.CopyRevealedPubkeySet(), revealed);

    consensus::Coin out;
    EXPECT_FALSE(chain.GetCoin(present, nullptr)) << "null output: false even for a coin that exists";
    ASSERT_TRUE(chain.GetCoin(present, &out));
    EXPECT_EQ(out, coin);
    EXPECT_FALSE(chain.GetCoin(absent, &out));

    uint32_t height = 0;
    bool is_coinbase = false;
    // Both outputs may be null here, which turns the call into a plain existence check. GetCoin
    // behaves differently and returns false when it has nowhere to write.
    EXPECT_TRUE(chain.GetCoinInfo(present, nullptr, nullptr));
    ASSERT_TRUE(chain.GetCoinInfo(present, &height, &is_coinbase));
    EXPECT_EQ(height, 77U);
    EXPECT_TRUE(is_coinbase);
    // Reset so that the 77 expected below must come from the next call and not from the one
    // before.
    height = 0;
    EXPECT_TRUE(chain.GetCoinInfo(present, &height, nullptr));
    EXPECT_EQ(height, 77U);
    EXPECT_FALSE(chain.GetCoinInfo(absent, &height, &is_coinbase));
}

TEST(ChainStateTest, TemplateViewOfTheActiveChain) {
    Paths paths;
    ChainState chain(paths.blocks, paths.utxo);
    // Mainnet's retarget interval is 2016: index 2017 blocks (times differ from block to block).
    std::vector<CBlock> blocks = {MakeBlock(Hash256(), kStartTime, 0)};
    std::vector<const BlockIndex*> entries = {Access::Add(chain, blocks[0])};
    for (uint32_t h = 1; h <= 2016; ++h) {
        // The h % 7 term makes the gaps uneven, 601 seconds or, where the remainder falls back
        // from 6 to 0, 594. Times still rise strictly, so picking a neighbouring block would give
        // a wrong value.
        blocks.push_back(MakeBlock(blocks.back().GetHash(), kStartTime + h * 600 + (h % 7), h));
        entries.push_back(Access::Add(chain, blocks.back()));
        ASSERT_NE(entries.back(), nullptr);
    }

    // All 2017 blocks are indexed but only three are active, so the view has to follow the active
    // chain and not the size of the index.
    ASSERT_TRUE(Access::Activate(chain, entries[2]));
    TemplateChainView view = chain.GetTemplateChainView();
    EXPECT_EQ(view.block_count, 3U);
    ASSERT_TRUE(view.tip.has_value());
    EXPECT_EQ(view.tip->hash_hex, entries[2]->hash_hex);
    EXPECT_EQ(view.tip->header.bits, kBits);
    // Newest first, and shorter than 11 when the active chain has fewer blocks.
    EXPECT_EQ(view.recent_times, (std::vector<uint64_t>{blocks[2].time, blocks[1].time, blocks[0].time}));
    // The next height is 3, which is no multiple of 2016, so no window is reported.
    EXPECT_FALSE(view.retarget_first_time.has_value());

    // Next height 2016: the window is blocks 0 .. 2015.
    ASSERT_TRUE(Access::Activate(chain, entries[2015]));
    view = chain.GetTemplateChainView();
    EXPECT_EQ(view.block_count, 2016U);
    ASSERT_EQ(view.recent_times.size(), 11U);
    // Element 0 is the tip, block 2015, and element 10 is block 2005.
    for (std::size_t i = 0; i < 11; ++i) EXPECT_EQ(view.recent_times[i], blocks[2015 - i].time);
    EXPECT_EQ(view.retarget_first_time, std::optional<uint64_t>(blocks[0].time));
    // The window ends at the tip and spans 2015 gaps, not 2016: the last time minus the first is
    // 2015 * 600 + 6 = 1209006 seconds.
    EXPECT_EQ(view.retarget_last_time, std::optional<uint64_t>(blocks[2015].time));

    // Next height 2017: no retarget.
    ASSERT_TRUE(Access::Activate(chain, entries[2016]));
    view = chain.GetTemplateChainView();
    EXPECT_EQ(view.block_count, 2017U);
    EXPECT_FALSE(view.retarget_first_time.has_value());
    EXPECT_FALSE(view.retarget_last_time.has_value());
}

// Readers on several threads while a writer extends the chain, moves the active tip and
// fills the cache: every view a reader gets is consistent in itself.
TEST(ChainStateTest, QueriesRunBesideAWriter) {
    Paths paths;
    ChainState chain(paths.blocks, paths.utxo);
    CBlock block = MakeBlock(Hash256(), kStartTime, 0);
    const BlockIndex* tip = Access::Add(chain, block);
    // Activated before the readers start, because they count a view without a tip as an
    // inconsistency.
    ASSERT_TRUE(Access::Activate(chain, tip));
    Access::SelectBestTip(chain);

    constexpr uint32_t kBlocks = 300;
    std::atomic<bool> done{false};
    // Readers only count, and the main thread checks the total once they are joined.
    std::atomic<int> inconsistencies{0};
    auto reader = [&] {
        while (!done.load()) {
            const TemplateChainView view = chain.GetTemplateChainView();
            // Height and block count come from one call and must agree exactly; taken from two
            // separate calls they could differ by one while the writer activates a block.
            if (!view.tip || view.tip->height + 1 != view.block_count) ++inconsistencies;
            // The pointer can be used after the call returns because this test erases no entry.
            // Its hash and height are fixed, whereas the active flag may change before the next
            // call, so that flag is not compared.
            const BlockIndex* t = chain.GetTip();
            if (t != nullptr) {
                const std::optional<BlockIndexInfo> info = chain.FindBlockIndexInfo(t->hash_hex);
                if (!info || info->height != t->height) ++inconsistencies;
                CBlock out;
                std::string error;
                // The result is ignored: genesis is neither stored nor cached, so reading it
                // fails. What counts is that the lookup runs while the writer fills the cache.
                chain.GetBlock(t, &out, &error);
            }
            for (const ChainTipInfo& tip_info : chain.GetChainTips())
                if (tip_info.in_active_chain && tip_info.branch_length != 0) ++inconsistencies;
            (void)chain.GetHeight();
            (void)chain.GetTelemetry();
        }
    };
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) readers.emplace_back(reader);
    for (uint32_t i = 1; i <= kBlocks; ++i) {
        block = ChildOf(block, i);
        tip = Access::Add(chain, block);
        // Cached before the block is activated, so a reader that gets this tip can already find
        // its data. The 300 blocks stay below the limit of 1024, so nothing is evicted.
        Access::Cache(chain, tip->hash_hex, block);
        // Every other block also grows a side leaf, so the tips and the best tip keep changing.
        if (i % 2 == 0) Access::Add(chain, ChildOf(block, 100000 + i));
        // No ASSERT here: the readers must be joined before the test may end.
        EXPECT_TRUE(Access::Activate(chain, tip));
        Access::SelectBestTip(chain);
    }
    done = true;
    // The threads use chain, done and inconsistencies by reference, so they have to end before
    // these locals go away.
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(inconsistencies.load(), 0);
    // The last step also indexed a side leaf at height 301 with more work than the tip. The height
    // still reads 300, since it follows the active chain and not the best tip.
    EXPECT_EQ(chain.GetHeight(), kBlocks);
}

}  // namespace
}  // namespace brivane::node
