// What the pool writes to its journal stays true and bounded: a transaction a peer brings back
// after its removal was written survives a crash, the removals a journal that cannot be written
// leaves pending are superseded by a full save and capped, and a payment reported as "removed
// from mempool" has its removal on disk first.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include "consensus/script.h"
#include "rpc/mempool/journal_test_util.h"
#include "rpc/mempool/mempool.h"
#include "rpc/mempool/persist_journal.h"
#include "rpc/mining_test_util.h"
#include "rpc/tx_json.h"
#include "test_util/files.h"
#include "test_util/temp_dir.h"
#include "util/hex.h"
#include "wallet/hd_wallet.h"

namespace brivane::rpc {
namespace {

using Access = RpcServerTestAccess;
using Json = nlohmann::json;

// What another process finds in the journal at `path` (the way the next start reads it).
using brivane::test::ReadJournal;

// Ignores SIGXFSZ and lets files grow to `bytes` only, for the scope's life.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = saved_;
        small.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &small);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit saved_{};
    void (*previous_)(int) = nullptr;
};

class JournalWriteTest : public test::FundedChainTest {
protected:
    std::unique_ptr<RpcServer> PersistingServer() {
        return std::make_unique<RpcServer>(nullptr, true, *chain, nullptr, nullptr, nullptr, nullptr, false,
                                           std::string(), false, false, uint64_t{300} * 1'048'576, pool_path, 3600, 0,
                                           3600);
    }
    Json Submit(RpcServer& target, const primitives::CTransaction& tx) {
        return target.Dispatch(Request("sendrawtransaction", {{"hex", EncodeTransactionHex(tx)}}));
    }
    // The files as a SIGKILL of `running` leaves them, the server then gone, and a new one
    // started on them.
    std::unique_ptr<RpcServer> CrashAndRestart(std::unique_ptr<RpcServer> running) {
        const std::string pool_file = std::filesystem::exists(pool_path) ? test::ReadFileText(pool_path) : "";
        const std::string journal = test::ReadFileText(journal_path);
        testing::internal::CaptureStderr();
        running.reset();
        test::WriteFileText(pool_path, pool_file);
        if (pool_file.empty()) std::filesystem::remove(pool_path);
        test::WriteFileText(journal_path, journal);
        auto restarted = PersistingServer();
        testing::internal::GetCapturedStderr();
        return restarted;
    }
    static uint64_t Later() { return static_cast<uint64_t>(std::time(nullptr)) + 7200; }

    test::TempDir files;
    std::string pool_path = files.File("mempool.json");
    std::filesystem::path journal_path = pool_path + ".journal";
};

// A payment expires (its removal is written) and a peer brings it back, which writes no record
// for a peer's transaction otherwise: the node crashes, and the restart has it in the pool, as
// the node had. Also when the removal came back from the journal at a start. A peer's
// transaction with no removal behind it still costs the journal nothing.
TEST_F(JournalWriteTest, ATransactionAPeerBringsBackAfterItsWrittenRemovalSurvivesACrash) {
    for (const bool restarted_between : {false, true}) {
        const std::string label = restarted_between ? "removal replayed at a start" : "removal written";
        std::filesystem::remove(pool_path);
        std::filesystem::remove(journal_path);
        const uint32_t funded = restarted_between ? 2 : 1;
        const test::TestKey payee = test::TestKey::Generate();
        const primitives::CTransaction paid = SpendCoinbase(funded, {&payee}, 20'000);
        auto node = PersistingServer();
        ASSERT_TRUE(Submit(*node, paid).contains("result")) << label;
        testing::internal::CaptureStderr();
        node->ExpireMempool(Later());
        testing::internal::GetCapturedStderr();
        ASSERT_FALSE(Access::Contains(*node, paid.GetTxid())) << label;
        ASSERT_EQ(ReadJournal(journal_path).removed, std::vector<primitives::Hash256>{paid.GetTxid()}) << label;
        if (restarted_between) {
            node = CrashAndRestart(std::move(node));
            ASSERT_FALSE(Access::Contains(*node, paid.GetTxid())) << label;
        }

        const uint64_t journal_bytes = std::filesystem::file_size(journal_path);
        const primitives::CTransaction unrelated = SpendCoinbase(3, {&payee}, 20'000 + funded);
        testing::internal::CaptureStderr();
        ASSERT_TRUE(node->AcceptToMempool(unrelated, nullptr, std::nullopt)) << label;
        EXPECT_EQ(std::filesystem::file_size(journal_path), journal_bytes) << label;
        ASSERT_TRUE(node->AcceptToMempool(paid, nullptr, std::nullopt)) << label;
        testing::internal::GetCapturedStderr();
        EXPECT_GT(std::filesystem::file_size(journal_path), journal_bytes) << label;

        node = CrashAndRestart(std::move(node));
        EXPECT_TRUE(Access::Contains(*node, paid.GetTxid())) << label;
        testing::internal::CaptureStderr();
        node.reset();
        testing::internal::GetCapturedStderr();
    }
}

// The pool's own steps, on a pool of hand-built entries whose journal cannot be written (a full
// device): what is pending is superseded by a save whose journal was emptied, not by one whose
// journal was not; what left after the save's copy stays pending; beyond the cap a removal is
// counted, not kept.
TEST(UnjournaledRemovalsTest, AFullSaveSupersedesWhatItCopiedAndThePendingSetIsCapped) {
    const test::TempDir files;
    const std::filesystem::path journal = files.File("mempool.json.journal");
    std::filesystem::create_symlink("/dev/full", journal);
    Mempool pool(0, journal.string(), false);
    std::lock_guard<std::mutex> lock(pool.mempool_mutex);
    std::vector<primitives::Hash256> txids;
    for (uint32_t i = 0; i < 6; ++i) {
        const primitives::CTransaction tx = test::FakeTx({primitives::COutPoint{primitives::Hash256{}, i}}, 1, i);
        txids.push_back(tx.GetTxid());
        pool.InsertEntryLocked(test::MakeEntry(tx, 1000), {});
    }
    for (std::size_t i = 0; i < 4; ++i) pool.RemoveEntryLocked(txids[i]);
    pool.JournalRemovalsLocked(/*retry=*/true);
    ASSERT_TRUE(pool.mempool_removed_unjournaled.Contains(txids[0])) << "the journal refused them";

    // A save whose journal could not be emptied: its records may still need those removals.
    Mempool::SaveCopy copy = pool.BeginSaveLocked();
    EXPECT_EQ(copy.entries.size(), 2U);
    (void)pool.FinishSaveLocked(/*journal_emptied=*/false);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(pool.mempool_removed_unjournaled.Contains(txids[i])) << i;

    // One that emptied it: the four are moot, the one that left after its copy is not.
    copy = pool.BeginSaveLocked();
    pool.RemoveEntryLocked(txids[4]);
    const Mempool::RetiredRemovals retired = pool.FinishSaveLocked(/*journal_emptied=*/true);
    EXPECT_EQ(retired.unjournaled.size(), 4U);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_FALSE(pool.mempool_removed_unjournaled.Contains(txids[i])) << i;
    EXPECT_TRUE(pool.mempool_removed_unjournaled.Contains(txids[4]));

    // Back in the pool before its removal was written: nothing to write for it.
    pool.InsertEntryLocked(test::MakeEntry(test::FakeTx({primitives::COutPoint{primitives::Hash256{}, 4}}, 1, 4), 1000),
                           {});
    EXPECT_TRUE(pool.mempool_removed_unjournaled.empty());

    UnjournaledRemovals capped;
    for (uint64_t i = 0; i < UnjournaledRemovals::kMaxPending + 10; ++i) {
        primitives::Hash256 txid;
        for (std::size_t b = 0; b < 8; ++b) txid[b] = static_cast<uint8_t>(i >> (8 * b));
        capped.Add(txid);
    }
    EXPECT_EQ(capped.Pending().size(), UnjournaledRemovals::kMaxPending);
    EXPECT_EQ(capped.TakeDropped(), 10U);
    EXPECT_EQ(capped.TakeDropped(), 0U);
}

// A full disk: the journal and mempool.json both refuse writes, and the pending set is at its
// cap. A save turn's try writes one batch under the pool lock, not the whole set, and keeps all
// of it; once the journal can be written again, the turn's batches (the lock let go between
// them) put every pending removal in it.
TEST(UnjournaledRemovalsTest, ATurnTriesOneBatchPerHoldAndLosesNothing) {
    const test::TempDir files;
    const std::filesystem::path journal = files.File("mempool.json.journal");
    std::filesystem::create_symlink("/dev/full", journal);
    Mempool pool(0, journal.string(), false);
    std::lock_guard<std::mutex> lock(pool.mempool_mutex);
    const auto removed = [](uint64_t i) {
        primitives::Hash256 txid;
        for (std::size_t b = 0; b < 8; ++b) txid[b] = static_cast<uint8_t>(i >> (8 * b));
        txid[31] = 0xEE;
        return txid;
    };
    constexpr std::size_t kCap = UnjournaledRemovals::kMaxPending;
    for (uint64_t i = 0; i < kCap; ++i) pool.mempool_removed_unjournaled.Add(removed(i));
    for (int turn = 0; turn < 3; ++turn) {
        (void)pool.BeginSaveLocked();
        (void)pool.FinishSaveLocked(/*journal_emptied=*/false);  // mempool.json was not written
        EXPECT_FALSE(pool.JournalRemovalsLocked(/*retry=*/true)) << "the first batch failed: the turn stops";
        EXPECT_EQ(pool.mempool_removed_unjournaled.Pending().size(), kCap) << turn;
    }

    std::filesystem::remove(journal);
    test::WriteFileText(journal, "");
    std::size_t holds = 1;
    uint64_t last_size = 0;
    while (pool.JournalRemovalsLocked(/*retry=*/true)) {
        const uint64_t size = std::filesystem::file_size(journal);
        // A batch of removal records (48 bytes each) per hold, and the header once.
        EXPECT_LE(size - last_size, 48 + 48 * UnjournaledRemovals::kBatch);
        last_size = size;
        ++holds;
    }
    EXPECT_EQ(holds, kCap / UnjournaledRemovals::kBatch);
    EXPECT_TRUE(pool.mempool_removed_unjournaled.empty());
    MempoolJournal reader(journal);
    JournalContents contents;
    std::string error;
    ASSERT_TRUE(reader.Replay(&contents, &error)) << error;
    EXPECT_EQ(contents.removed.size(), kCap);
}

// The journal's set of unanswered removals is capped: past the cap it keeps no more txids, and
// until a save that empties the journal retires that generation, every transaction counts as
// possibly removed (journaled when it comes back: a record too many, never one too few).
TEST(UnjournaledRemovalsTest, TheJournaledSetIsCappedAndAnswersYesPastIt) {
    JournaledRemovals held;
    const auto txid = [](uint64_t i) {
        primitives::Hash256 out;
        for (std::size_t b = 0; b < 8; ++b) out[b] = static_cast<uint8_t>(i >> (8 * b));
        return out;
    };
    for (uint64_t i = 0; i < JournaledRemovals::kMaxHeld; ++i) held.Insert(txid(i));
    EXPECT_FALSE(held.Contains(txid(JournaledRemovals::kMaxHeld + 5)));
    held.Insert(txid(JournaledRemovals::kMaxHeld));
    EXPECT_EQ(held.size(), JournaledRemovals::kMaxHeld);
    EXPECT_TRUE(held.Contains(txid(JournaledRemovals::kMaxHeld + 5))) << "overflowed: any may be removed";
    held.Seal();
    (void)held.TakeSealed();
    EXPECT_FALSE(held.overflowed());
    EXPECT_FALSE(held.Contains(txid(1)));
    // Overflow after a save's copy outlives that save.
    for (uint64_t i = 0; i <= JournaledRemovals::kMaxHeld; ++i) held.Insert(txid(i));
    held.Seal();
    held.Insert(txid(1));
    (void)held.TakeSealed();
    EXPECT_FALSE(held.overflowed());
    EXPECT_TRUE(held.Contains(txid(1)));
    EXPECT_FALSE(held.Contains(txid(2)));
}

// A removal record written before a save's copy is answered by that save once it empties the
// journal: a peer's transaction then needs no record of its own, and writes none. One written
// after the copy is kept, and still makes the peer's transaction journaled.
TEST_F(JournalWriteTest, ASaveThatEmptiesTheJournalRetiresTheRemovalsItAnswers) {
    auto node = PersistingServer();
    const test::TestKey payee = test::TestKey::Generate();
    const primitives::CTransaction before = SpendCoinbase(1, {&payee}, 20'000);
    const primitives::CTransaction after = SpendCoinbase(2, {&payee}, 20'000);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(Submit(*node, before).contains("result"));
    node->ExpireMempool(Later());
    ASSERT_TRUE(Submit(*node, after).contains("result"));
    std::string error;
    ASSERT_TRUE(node->SaveMempool(&error)) << error;
    EXPECT_EQ(std::filesystem::file_size(journal_path), 0U);
    node->ExpireMempool(Later());
    ASSERT_FALSE(Access::Contains(*node, after.GetTxid()));
    const uint64_t journal_bytes = std::filesystem::file_size(journal_path);
    ASSERT_TRUE(node->AcceptToMempool(before, nullptr, std::nullopt));
    EXPECT_EQ(std::filesystem::file_size(journal_path), journal_bytes) << "no removal of it left to answer";
    ASSERT_TRUE(node->AcceptToMempool(after, nullptr, std::nullopt));
    testing::internal::GetCapturedStderr();
    EXPECT_GT(std::filesystem::file_size(journal_path), journal_bytes);
    node = CrashAndRestart(std::move(node));
    EXPECT_TRUE(Access::Contains(*node, after.GetTxid()));
    testing::internal::CaptureStderr();
    node.reset();
    testing::internal::GetCapturedStderr();
}

wallet::Seed PaymentSeed() {
    wallet::Seed seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(0x5A + i);
    return seed;
}

// "sendtoaddress" for a payment that left the pool before the reply (here the test takes it
// out, without writing its removal): "removed from mempool" is answered only with the removal
// in the journal's file, synced; when that cannot be written the call fails with the reason.
TEST_F(JournalWriteTest, RemovedFromMempoolIsAnsweredOnlyOnceTheRemovalIsOnDisk) {
    for (const bool writable : {true, false}) {
        const std::string label = writable ? "writable" : "file size limit";
        std::filesystem::remove(pool_path);
        std::filesystem::remove(journal_path);
        auto owned = wallet::HDWallet::CreateInMemory(PaymentSeed(), 0);
        wallet::HDWallet* held = owned.get();
        fixture.MineBlocks(1, {consensus::MakeP2BHScript(held->addresses.at(0).destination)});
        const primitives::CTransaction coinbase = fixture.Blocks().back().vtx[0];
        // Spendable once a hundred blocks cover it.
        fixture.MineBlocks(100);
        Feed(fixture);
        ASSERT_TRUE(held->ScanOutput(coinbase.GetTxid(), 0, coinbase.vout[0], true));
        held->history.clear();
        auto node = std::make_unique<RpcServer>(std::move(owned), true, *chain, nullptr, nullptr, nullptr, nullptr,
                                                false, std::string(), false, false, uint64_t{300} * 1'048'576,
                                                pool_path, 0, 0, 3600);
        std::unique_ptr<FileSizeLimit> limit;
        Access::SetPaymentAdmittedProbe(*node, [&](const primitives::Hash256& txid) {
            Access::RemoveWithDescendants(*node, txid);
            if (!writable) limit = std::make_unique<FileSizeLimit>(std::filesystem::file_size(journal_path));
        });
        const Json reply = node->Dispatch(
            Request("sendtoaddress", {{"address", held->addresses.at(7).address}, {"amount", "1.5"}}));
        limit.reset();
        if (writable) {
            ASSERT_TRUE(reply.contains("result")) << reply.dump();
            EXPECT_EQ(reply["result"]["rejection_reason"], "removed from mempool") << reply.dump();
            const JournalContents contents = ReadJournal(journal_path);
            EXPECT_TRUE(contents.records.empty()) << label;
            ASSERT_EQ(contents.removed.size(), 1U) << label;
            EXPECT_EQ(util::HexEncode(contents.removed[0].span()), reply["result"]["txid"]) << label;
        } else {
            ASSERT_TRUE(reply.contains("error")) << reply.dump();
            EXPECT_EQ(reply["error"]["message"],
                      "failed to persist removal from mempool: " + journal_path.string() + ": File too large");
        }
        EXPECT_EQ(Access::Size(*node), 0U) << label;
        testing::internal::CaptureStderr();
        node.reset();
        testing::internal::GetCapturedStderr();
    }
}

}  // namespace
}  // namespace brivane::rpc
