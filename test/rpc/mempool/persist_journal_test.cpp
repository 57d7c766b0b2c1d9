// The pool's journal: what a crash can leave of it is read up to the last good record, a full
// save empties it of what the file holds, it is replayed after mempool.json, a submission that
// cannot be written to it is refused with the OS reason, and a chain switch's returns go to it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <sys/stat.h>

#include "crypto/sha256.h"
#include "primitives/block_serialize.h"
#include "rpc/mempool/persist_journal.h"
#include "rpc/mempool/journal_test_util.h"
#include "rpc/mining_test_util.h"
#include "rpc/tx_json.h"
#include "test_util/files.h"
#include "test_util/regtest_text.h"
#include "test_util/temp_dir.h"
#include "util/endian.h"
#include "util/hex.h"

namespace brivane::rpc {
namespace {

using Access = RpcServerTestAccess;
using Json = nlohmann::json;

using brivane::test::Txids;

// What another process finds in the journal at `path` (the way the next start reads it).
using brivane::test::ReadJournal;

class MempoolJournalTest : public test::FundedChainTest {
protected:
    std::unique_ptr<RpcServer> PersistingServer() {
        return std::make_unique<RpcServer>(nullptr, true, *chain, nullptr, nullptr, nullptr, nullptr, false,
                                           std::string(), false, false, uint64_t{300} * 1'048'576, pool_path, 0, 0,
                                           3600);
    }
    primitives::CTransaction Payment(uint32_t funded) {
        const test::TestKey payee = test::TestKey::Generate();
        return SpendCoinbase(funded, {&payee}, 20'000);
    }
    Json Submit(RpcServer& target, const primitives::CTransaction& tx) {
        return target.Dispatch(Request("sendrawtransaction", {{"hex", EncodeTransactionHex(tx)}}));
    }

    test::TempDir files;
    std::string pool_path = files.File("mempool.json");
    std::filesystem::path journal_path = pool_path + ".journal";
    std::filesystem::path aside_path = pool_path + ".journal.damaged";
};

// Whatever a crash or a damaged disk leaves after the last good record ends the read there; the
// damage is set aside beside the journal and cut off, so that a record appended afterwards is
// read back after the good ones. Zeros past the end are no damaged record and are not kept.
TEST_F(MempoolJournalTest, ATornOrDamagedTailIsIgnoredAndTheGoodRecordsKept) {
    const primitives::CTransaction a = Payment(1);
    const primitives::CTransaction b = Payment(2);
    const primitives::CTransaction c = Payment(3);
    std::string good;
    std::string with_b;
    {
        MempoolJournal journal(journal_path);
        std::string error;
        ASSERT_TRUE(journal.Append(a, 1000, true, &error)) << error;
        good = test::ReadFileText(journal_path);
        ASSERT_TRUE(journal.Append(b, 2000, true, &error)) << error;
        with_b = test::ReadFileText(journal_path);
    }
    const std::string b_record = with_b.substr(good.size());
    const struct {
        const char* label;
        std::string tail;  // after a's record
    } cases[] = {
        {"torn in the header", b_record.substr(0, 5)},
        {"torn in the payload", b_record.substr(0, b_record.size() - 1)},
        {"checksum mismatch", [&] {
             std::string damaged = b_record;
             damaged[b_record.size() / 2] = static_cast<char>(damaged[b_record.size() / 2] ^ 0x01);
             return damaged;
         }()},
        {"length beyond any transaction", std::string("\xff\xff\xff\x7f", 4) + b_record.substr(4)},
        {"zeros", std::string(64, '\0')},
    };
    for (const auto& c_case : cases) {
        const bool zeros = c_case.tail.find_first_not_of('\0') == std::string::npos;
        std::filesystem::remove(aside_path);
        test::WriteFileText(journal_path, good + c_case.tail);
        MempoolJournal journal(journal_path);
        JournalContents contents;
        std::string error;
        ASSERT_TRUE(journal.Replay(&contents, &error)) << c_case.label << ": " << error;
        journal.ReportDelivered();
        ASSERT_EQ(contents.records.size(), 1U) << c_case.label;
        EXPECT_EQ(contents.records[0].tx.GetTxid(), a.GetTxid()) << c_case.label;
        EXPECT_EQ(contents.records[0].time_first_seen, 1000) << c_case.label;
        // Up to its last non-zero byte: zeros past it hold nothing.
        const std::string set_aside = c_case.tail.substr(0, c_case.tail.find_last_not_of('\0') + 1);
        EXPECT_EQ(contents.set_aside_bytes, set_aside.size()) << c_case.label;
        EXPECT_EQ(contents.dropped_records, zeros ? 0U : 1U) << c_case.label;
        EXPECT_EQ(std::filesystem::exists(aside_path) ? test::ReadFileText(aside_path) : std::string(), set_aside)
            << c_case.label;
        EXPECT_EQ(test::ReadFileText(journal_path), good) << c_case.label << ": the damage is cut off";
        ASSERT_TRUE(journal.Append(c, 3000, true, &error)) << c_case.label << ": " << error;
        EXPECT_EQ(Txids(ReadJournal(journal_path)), (std::vector<primitives::Hash256>{a.GetTxid(), c.GetTxid()}))
            << c_case.label;
    }
}

// "sendrawtransaction" answers once the journal holds the transaction on disk, without writing
// mempool.json; the next full save writes the file and only then empties the journal.
TEST_F(MempoolJournalTest, ASubmissionIsInTheJournalWhenTheReplyComesAndAFullSaveEmptiesIt) {
    auto persisting = PersistingServer();
    const primitives::CTransaction tx = Payment(1);
    const Json reply = Submit(*persisting, tx);
    ASSERT_TRUE(reply.contains("result")) << reply.dump();
    EXPECT_EQ(Txids(ReadJournal(journal_path)), std::vector<primitives::Hash256>{tx.GetTxid()});
    EXPECT_FALSE(std::filesystem::exists(pool_path)) << "no rewrite of the pool per submission";

    std::string error;
    ASSERT_TRUE(persisting->SaveMempool(&error)) << error;
    EXPECT_NE(test::ReadFileText(pool_path).find(reply["result"].get<std::string>()), std::string::npos);
    EXPECT_EQ(std::filesystem::file_size(journal_path), 0U);
}

// A full save drops only the records it holds: those appended after it took its mark stay.
TEST_F(MempoolJournalTest, EmptyingKeepsTheRecordsAppendedSinceTheSaveBegan) {
    const primitives::CTransaction a = Payment(1);
    const primitives::CTransaction b = Payment(2);
    MempoolJournal journal(journal_path);
    std::string error;
    ASSERT_TRUE(journal.Append(a, 1, true, &error)) << error;
    const uint64_t mark = journal.Mark();
    ASSERT_TRUE(journal.Append(b, 2, true, &error)) << error;
    ASSERT_TRUE(journal.DropThrough(mark, &error)) << error;
    EXPECT_EQ(Txids(ReadJournal(journal_path)), std::vector<primitives::Hash256>{b.GetTxid()});
    ASSERT_TRUE(journal.Append(a, 3, true, &error)) << error;
    EXPECT_EQ(Txids(ReadJournal(journal_path)), (std::vector<primitives::Hash256>{b.GetTxid(), a.GetTxid()}));
}

// One damaged record amid good ones costs only itself, whatever field the damage hit: reading
// goes on at the next intact record. Its bytes are copied beside the journal before the journal
// is rewritten without them, the figures count one record and its bytes, and the next start
// finds nothing to warn about. A record appended afterwards follows the last good one.
TEST_F(MempoolJournalTest, ADamagedRecordCostsOnlyItselfAndIsSetAsideOnce) {
    std::vector<primitives::CTransaction> txs;
    std::vector<std::size_t> ends;  // where each record ends
    {
        MempoolJournal journal(journal_path);
        std::string error;
        for (uint32_t funded = 1; funded <= kFunded + 1; ++funded) {
            txs.push_back(Payment(funded == kFunded + 1 ? 1 : funded));
            ASSERT_TRUE(journal.Append(txs.back(), funded, false, &error)) << error;
            ends.push_back(test::ReadFileText(journal_path).size());
        }
    }
    const std::string intact = test::ReadFileText(journal_path);
    const std::size_t third = ends[1];  // where the third record starts
    const std::size_t third_size = ends[2] - ends[1];
    const auto length = static_cast<uint32_t>(third_size - 8);
    const auto flipped = [&](std::size_t offset, uint8_t bit) {
        std::string bytes = intact;
        bytes[third + offset] = static_cast<char>(bytes[third + offset] ^ bit);
        return bytes;
    };
    const auto with_length = [&](uint32_t value) {
        std::string bytes = intact;
        util::StoreLe32(reinterpret_cast<uint8_t*>(bytes.data() + third), value);
        return bytes;
    };
    // A record whose checksum matches a payload that is no transaction.
    const std::string no_transaction = [] {
        std::vector<uint8_t> payload(8 + 20, 0x5a);
        const primitives::Hash256 digest = crypto::Sha256(payload);
        std::string record(8, '\0');
        util::StoreLe32(reinterpret_cast<uint8_t*>(record.data()), static_cast<uint32_t>(payload.size()));
        std::copy_n(digest.span().begin(), 4, record.begin() + 4);
        return record + std::string(payload.begin(), payload.end());
    }();
    std::vector<primitives::Hash256> without_third;
    for (std::size_t i = 0; i < txs.size(); ++i) {
        if (i != 2) without_third.push_back(txs[i].GetTxid());
    }
    const struct {
        const char* label;
        std::string bytes;
        std::string set_aside;
    } cases[] = {
        {"flipped payload byte", flipped(third_size / 2, 0x20), flipped(third_size / 2, 0x20).substr(third, third_size)},
        {"flipped checksum byte", flipped(5, 0x20), flipped(5, 0x20).substr(third, third_size)},
        {"sound checksum over no transaction", intact.substr(0, third) + no_transaction + intact.substr(ends[2]),
         no_transaction},
        {"length one short", with_length(length - 1), with_length(length - 1).substr(third, third_size)},
        {"length one long", with_length(length + 1), with_length(length + 1).substr(third, third_size)},
        {"length eight short", with_length(length - 8), with_length(length - 8).substr(third, third_size)},
        {"length bit flipped", flipped(1, 0x01), flipped(1, 0x01).substr(third, third_size)},
        {"length below a record", with_length(4), with_length(4).substr(third, third_size)},
        {"length beyond any transaction", with_length(0x10000000), with_length(0x10000000).substr(third, third_size)},
        {"length past the end", with_length(7'000'000), with_length(7'000'000).substr(third, third_size)},
    };
    const std::string without_third_bytes = intact.substr(0, third) + intact.substr(ends[2]);
    for (const auto& c : cases) {
        std::filesystem::remove(aside_path);
        test::WriteFileText(journal_path, c.bytes);
        MempoolJournal journal(journal_path);
        JournalContents contents;
        std::string error;
        ASSERT_TRUE(journal.Replay(&contents, &error)) << c.label << ": " << error;
        journal.ReportDelivered();
        EXPECT_EQ(Txids(contents), without_third) << c.label;
        EXPECT_EQ(contents.dropped_records, 1U) << c.label;
        EXPECT_EQ(contents.set_aside_bytes, c.set_aside.size()) << c.label;
        EXPECT_EQ(contents.set_aside_error, "") << c.label;
        EXPECT_EQ(test::ReadFileText(aside_path), c.set_aside) << c.label;
        EXPECT_EQ(test::ReadFileText(journal_path), without_third_bytes) << c.label;
        const JournalContents again = ReadJournal(journal_path);
        EXPECT_EQ(again.dropped_records, 0U) << c.label << ": warned once";
        EXPECT_EQ(Txids(again), without_third) << c.label;

        const primitives::CTransaction later = Payment(1);
        ASSERT_TRUE(journal.Append(later, 9, true, &error)) << c.label << ": " << error;
        std::vector<primitives::Hash256> expected = without_third;
        expected.push_back(later.GetTxid());
        EXPECT_EQ(Txids(ReadJournal(journal_path)), expected) << c.label;
    }
}

// The journal is read one record at a time: a huge sparse file (what a damaged file system can
// leave) after two good records costs no more memory than a record, holds no record lost and
// nothing to set aside, and is cut back to them.
TEST_F(MempoolJournalTest, AHugeSparseJournalIsReadInBoundedMemory) {
    const primitives::CTransaction a = Payment(1);
    const primitives::CTransaction b = Payment(2);
    std::string error;
    {
        MempoolJournal journal(journal_path);
        ASSERT_TRUE(journal.Append(a, 1, false, &error)) << error;
        ASSERT_TRUE(journal.Append(b, 2, true, &error)) << error;
    }
    const auto good = std::filesystem::file_size(journal_path);
    constexpr uint64_t kHuge = uint64_t{64} << 30;
    std::filesystem::resize_file(journal_path, kHuge);
    const JournalContents contents = ReadJournal(journal_path);
    EXPECT_EQ(Txids(contents), (std::vector<primitives::Hash256>{a.GetTxid(), b.GetTxid()}));
    EXPECT_EQ(contents.dropped_records, 0U);
    EXPECT_EQ(contents.set_aside_bytes, 0U);
    EXPECT_FALSE(std::filesystem::exists(aside_path));
    EXPECT_EQ(std::filesystem::file_size(journal_path), good);
}

// Removal records decide with the admissions around them: a transaction's last record counts,
// and an admission keeps the place of its last record.
TEST_F(MempoolJournalTest, ReplayResolvesRemovalsAgainstTheAdmissionsAroundThem) {
    const primitives::CTransaction x = Payment(1);
    const primitives::CTransaction y = Payment(2);
    const primitives::CTransaction z = Payment(3);
    const primitives::Hash256 only_in_file = Payment(4).GetTxid();
    {
        MempoolJournal journal(journal_path);
        std::string error;
        ASSERT_TRUE(journal.Append(x, 1, false, &error)) << error;
        ASSERT_TRUE(journal.Append(y, 2, false, &error)) << error;
        const std::vector<primitives::Hash256> gone = {x.GetTxid(), only_in_file};
        ASSERT_TRUE(journal.Append(gone, &z, 3, false, &error)) << error;
        const std::vector<primitives::Hash256> y_gone = {y.GetTxid()};
        ASSERT_TRUE(journal.Append(y_gone, &y, 4, true, &error)) << error;  // left and came back
    }
    const JournalContents contents = ReadJournal(journal_path);
    EXPECT_EQ(Txids(contents), (std::vector<primitives::Hash256>{z.GetTxid(), y.GetTxid()}));
    ASSERT_EQ(contents.records.size(), 2U);
    EXPECT_EQ(contents.records[1].time_first_seen, 4);
    std::vector<primitives::Hash256> removed = {x.GetTxid(), only_in_file};
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(contents.removed, removed);
    EXPECT_EQ(contents.dropped_records, 0U);
}

// At start the journal follows mempool.json: a parent from the file, its child and a payment from
// the journal come back, what the file already brought is skipped, and a torn tail is a warning.
TEST_F(MempoolJournalTest, TheJournalIsReplayedAfterThePoolFileSkippingWhatItHolds) {
    const test::TestKey& payee = keys[kFunded];
    const primitives::CTransaction parent = SpendCoinbase(1, {&payee}, 20'000);
    consensus::UTXOSet coins = fixture.Coins();
    coins.InsertOrAssign(test::OutPointOf(parent, 0),
                         consensus::Coin{parent.vout[0].value, parent.vout[0].script_pubkey, 0, false});
    const primitives::CTransaction child = test::MakeSpend({{test::OutPointOf(parent, 0), &payee}}, coins,
                                                           {{parent.vout[0].value - 20'000, keys[kFunded + 1].script}});
    const primitives::CTransaction other = Payment(2);
    {
        auto first = PersistingServer();
        ASSERT_TRUE(first->AcceptToMempool(parent, nullptr, int64_t{1000}));
        testing::internal::CaptureStderr();
        first.reset();  // the shutdown save writes the parent to mempool.json
        testing::internal::GetCapturedStderr();
    }
    {
        MempoolJournal journal(journal_path);
        std::string error;
        for (const primitives::CTransaction* tx : {&parent, &child, &other})
            ASSERT_TRUE(journal.Append(*tx, 2000, true, &error)) << error;
    }
    const std::string torn = test::ReadFileText(journal_path) + std::string("\x40\x00", 2);
    test::WriteFileText(journal_path, torn);

    testing::internal::CaptureStderr();
    auto second = PersistingServer();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[mempool] loaded persisted entries accepted=1 rejected=0\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[mempool] warn: dropped 1 damaged records in " + journal_path.string() +
                       ", their 1 bytes set aside in " + aside_path.string() + "\n"),
              std::string::npos)
        << log << ": the zero after the torn byte holds nothing";
    EXPECT_NE(log.find("[mempool] replayed journal entries accepted=2 rejected=0\n"), std::string::npos) << log;
    EXPECT_EQ(Access::Size(*second), 3U);
    for (const primitives::CTransaction* tx : {&parent, &child, &other})
        EXPECT_TRUE(Access::Contains(*second, tx->GetTxid()));
    EXPECT_TRUE(Access::Dirty(*second)) << "the next periodic save folds the journal into the file";
    testing::internal::CaptureStderr();
    second.reset();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::filesystem::file_size(journal_path), 0U) << "the shutdown save emptied it";
}

// A submission that cannot be made durable is refused before it changes anything: the entry it
// would replace stays, the error names the OS reason and no "tx accepted" line is written. A
// path the journal cannot be kept at is one warning at start and never holds the start up (a
// FIFO is not waited on).
TEST_F(MempoolJournalTest, ASubmissionTheJournalCannotHoldIsRefusedBeforeItChangesThePool) {
    const struct {
        const char* label;
        void (*plant)(const std::filesystem::path& at);
        const char* reason;
        bool start_warning;
    } cases[] = {
        {"directory", [](const std::filesystem::path& at) { std::filesystem::create_directories(at / "inner"); },
         "Is a directory", true},
        {"fifo", [](const std::filesystem::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
         "not a regular file", true},
        {"full device", [](const std::filesystem::path& at) { std::filesystem::create_symlink("/dev/full", at); },
         "No space left on device", false},
    };
    uint32_t funded = 1;
    for (const auto& c : cases) {
        std::filesystem::remove(pool_path);
        std::filesystem::remove_all(journal_path);
        c.plant(journal_path);
        testing::internal::CaptureStderr();
        auto persisting = PersistingServer();
        const std::string start_log = testing::internal::GetCapturedStderr();
        const std::string warning =
            "[mempool] warn: failed to read the mempool journal: " + journal_path.string() + ": " + c.reason + "\n";
        const std::size_t at = start_log.find(warning);
        if (c.start_warning) {
            EXPECT_NE(at, std::string::npos) << c.label << ": " << start_log;
            EXPECT_EQ(start_log.find("mempool journal", at + warning.size()), std::string::npos) << c.label;
        } else {
            EXPECT_EQ(start_log.find("mempool journal"), std::string::npos) << c.label << ": " << start_log;
        }

        const test::TestKey payee = test::TestKey::Generate();
        const primitives::CTransaction replaceable =
            test::MakeSpend({{fixture.CoinbaseOutPoint(funded), &keys[funded - 1], 0xFFFFFFFD}}, fixture.Coins(),
                            {{fixture.CoinbaseValue(funded) - 20'000, payee.script}});
        ASSERT_TRUE(persisting->AcceptToMempool(replaceable, nullptr, std::nullopt)) << c.label;
        const primitives::CTransaction replacement = SpendCoinbase(funded++, {&payee}, 90'000);
        testing::internal::CaptureStderr();
        const Json reply = Submit(*persisting, replacement);
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(reply.contains("error")) << c.label << ": " << reply.dump();
        EXPECT_EQ(reply["error"]["message"],
                  "failed to persist transaction: " + journal_path.string() + ": " + c.reason)
            << c.label;
        EXPECT_EQ(log.find("[mempool] tx accepted"), std::string::npos) << c.label << ": " << log;
        EXPECT_EQ(Access::Size(*persisting), 1U) << c.label;
        EXPECT_TRUE(Access::Contains(*persisting, replaceable.GetTxid())) << c.label << ": the replaced entry stays";
        EXPECT_EQ(Access::Inconsistency(*persisting), "") << c.label;
        testing::internal::CaptureStderr();
        persisting.reset();
        testing::internal::GetCapturedStderr();
    }
}

// A payment that left the pool (expired, evicted, replaced, mined) does not come back at the
// next start ahead of the payment that took its coin, whether the journal or mempool.json held
// it. The files are taken as a crash leaves them, before the clean stop's save.
TEST_F(MempoolJournalTest, APaymentThatLeftThePoolDoesNotComeBackAheadOfWhatTookItsCoin) {
    for (const bool saved_first : {false, true}) {
        const std::string label = saved_first ? "left after a full save" : "left from the journal";
        std::filesystem::remove(pool_path);
        std::filesystem::remove(journal_path);
        const uint32_t funded = saved_first ? 2 : 1;
        const test::TestKey payee = test::TestKey::Generate();
        const primitives::CTransaction gone = SpendCoinbase(funded, {&payee}, 20'000);
        const primitives::CTransaction took = SpendCoinbase(funded, {&payee}, 25'000);
        std::string pool_file;
        std::string journal;
        {
            auto persisting = PersistingServer();
            ASSERT_TRUE(Submit(*persisting, gone).contains("result")) << label;
            std::string error;
            if (saved_first) {
                ASSERT_TRUE(persisting->SaveMempool(&error)) << label << ": " << error;
            }
            Access::RemoveWithDescendants(*persisting, gone.GetTxid());
            ASSERT_TRUE(Submit(*persisting, took).contains("result")) << label;
            pool_file = std::filesystem::exists(pool_path) ? test::ReadFileText(pool_path) : std::string();
            journal = test::ReadFileText(journal_path);
            testing::internal::CaptureStderr();
            persisting.reset();
            testing::internal::GetCapturedStderr();
        }
        test::WriteFileText(pool_path, pool_file);
        test::WriteFileText(journal_path, journal);
        testing::internal::CaptureStderr();
        auto restarted = PersistingServer();
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(Access::Contains(*restarted, took.GetTxid())) << label;
        EXPECT_FALSE(Access::Contains(*restarted, gone.GetTxid())) << label;
        EXPECT_EQ(Access::Size(*restarted), 1U) << label;
        testing::internal::CaptureStderr();
        restarted.reset();
        testing::internal::GetCapturedStderr();
    }
}

// A payment the full pool evicts at once is refused, and the record written ahead of it is taken
// back: a restart does not bring it.
TEST_F(MempoolJournalTest, APaymentTheFullPoolRefusesLeavesNoRecord) {
    auto tiny = std::make_unique<RpcServer>(nullptr, true, *chain, nullptr, nullptr, nullptr, nullptr, false,
                                            std::string(), false, false, uint64_t{1}, pool_path, 0, 0, 3600);
    const primitives::CTransaction tx = Payment(1);
    const Json reply = Submit(*tiny, tx);
    ASSERT_TRUE(reply.contains("error")) << reply.dump();
    EXPECT_EQ(reply["error"]["message"], "transaction rejected: mempool full");
    EXPECT_EQ(Txids(ReadJournal(journal_path)), std::vector<primitives::Hash256>{});
    testing::internal::CaptureStderr();
    tiny.reset();
    testing::internal::GetCapturedStderr();
}

// A periodic save that the system refuses names the system's reason.
TEST_F(MempoolJournalTest, AFailedSaveNamesTheSystemsReason) {
    auto persisting = PersistingServer();
    ASSERT_TRUE(persisting->AcceptToMempool(Payment(1), nullptr, std::nullopt));
    std::string error;
    {
        // Files may grow to 64 bytes only, and the signal that would end the process is ignored.
        rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        const auto previous = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = saved;
        small.rlim_cur = 64;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        EXPECT_FALSE(persisting->SaveMempool(&error));
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previous);
    }
    EXPECT_EQ(error, "failed to write " + pool_path + ": File too large");
    testing::internal::CaptureStderr();
    persisting.reset();
    testing::internal::GetCapturedStderr();
}

using brivane::test::BlockHex;

// A transaction that a switch of branches puts back in the pool is in the journal once the
// switch has been reported, not only after the next periodic save.
TEST_F(MempoolJournalTest, TransactionsAChainSwitchReturnsToThePoolAreJournaled) {
    auto persisting = PersistingServer();
    const primitives::CTransaction returned = Payment(1);
    test::ChainFixture winning = fixture;
    fixture.Mine({returned});
    const Json left = persisting->Dispatch(Request("submitblock", Json::array({BlockHex(fixture.Tip())})));
    ASSERT_TRUE(left.contains("result")) << left.dump();
    ASSERT_EQ(chain->GetTipInfo()->hash, fixture.Tip().GetHash());

    winning.MineBlocks(2);
    testing::internal::CaptureStderr();
    for (uint32_t h = winning.Height() - 1; h <= winning.Height(); ++h)
        persisting->Dispatch(Request("submitblock", Json::array({BlockHex(winning.Blocks()[h])})));
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(chain->GetTipInfo()->hash, winning.Tip().GetHash());
    ASSERT_TRUE(Access::Contains(*persisting, returned.GetTxid())) << log;
    EXPECT_EQ(Txids(ReadJournal(journal_path)), std::vector<primitives::Hash256>{returned.GetTxid()});
}

// A save's mark, the retraction of a payment the full pool evicted at once and the save's drop
// never cut the record of the payment answered next: the retraction leaves a removal record
// where a cut would go below the mark, and the drop keeps what came after it.
TEST_F(MempoolJournalTest, ARetractionAfterASavesMarkCutsNothingTheDropKeeps) {
    const primitives::CTransaction w = Payment(1);
    const primitives::CTransaction x = Payment(2);
    const primitives::CTransaction y = Payment(3);
    const primitives::CTransaction small_y = [&] {
        primitives::CTransaction tx = y;
        tx.vin[0].witness.clear();  // shorter than x's record: its end falls below the mark
        return tx;
    }();
    for (const primitives::CTransaction* next : {&y, &small_y}) {
        std::filesystem::remove(journal_path);
        MempoolJournal journal(journal_path);
        std::string error;
        ASSERT_TRUE(journal.Append(w, 1, true, &error)) << error;
        ASSERT_TRUE(journal.Append(x, 2, true, &error)) << error;
        const uint64_t mark = journal.Mark();
        ASSERT_TRUE(journal.Retract(x.GetTxid(), &error)) << error;
        ASSERT_TRUE(journal.Append(*next, 3, true, &error)) << error;  // answered
        ASSERT_TRUE(journal.DropThrough(mark, &error)) << error;  // the save held w
        const JournalContents contents = ReadJournal(journal_path);
        EXPECT_EQ(Txids(contents), std::vector<primitives::Hash256>{next->GetTxid()});
        EXPECT_EQ(contents.removed, std::vector<primitives::Hash256>{x.GetTxid()});
        // With no save running, a retraction still cuts the record off.
        ASSERT_TRUE(journal.Append(x, 4, true, &error)) << error;
        const auto before = std::filesystem::file_size(journal_path);
        ASSERT_TRUE(journal.Retract(x.GetTxid(), &error)) << error;
        EXPECT_LT(std::filesystem::file_size(journal_path), before);
    }
}

// A payment that left the pool for a peer's transaction, which has no record of its own (it
// replaced the payment, or took the coin after the payment expired), stays gone after a crash:
// the removal is in the journal's file once the step that removed it is over. The files are
// taken as a crash leaves them.
TEST_F(MempoolJournalTest, APaymentThatLeftForAPeersTransactionStaysGoneAfterACrash) {
    for (const bool expired : {false, true}) {
        const std::string label = expired ? "expired, its coin taken by a peer's" : "replaced by a peer's";
        std::filesystem::remove(pool_path);
        std::filesystem::remove(journal_path);
        const uint32_t funded = expired ? 2 : 1;
        auto persisting = std::make_unique<RpcServer>(nullptr, true, *chain, nullptr, nullptr, nullptr, nullptr, false,
                                                      std::string(), false, false, uint64_t{300} * 1'048'576,
                                                      pool_path, 3600, 0, 3600);
        const test::TestKey payee = test::TestKey::Generate();
        const primitives::CTransaction paid =
            test::MakeSpend({{fixture.CoinbaseOutPoint(funded), &keys[funded - 1], 0xFFFFFFFD}}, fixture.Coins(),
                            {{fixture.CoinbaseValue(funded) - 20'000, payee.script}});
        ASSERT_TRUE(Submit(*persisting, paid).contains("result")) << label;
        testing::internal::CaptureStderr();
        if (expired) persisting->ExpireMempool(static_cast<uint64_t>(std::time(nullptr)) + 7200);
        const primitives::CTransaction peers = SpendCoinbase(funded, {&payee}, 90'000);
        ASSERT_TRUE(persisting->AcceptToMempool(peers, nullptr, std::nullopt)) << label;
        testing::internal::GetCapturedStderr();
        ASSERT_FALSE(Access::Contains(*persisting, paid.GetTxid())) << label;
        const std::string pool_file = std::filesystem::exists(pool_path) ? test::ReadFileText(pool_path) : "";
        const std::string journal = test::ReadFileText(journal_path);
        testing::internal::CaptureStderr();
        persisting.reset();
        testing::internal::GetCapturedStderr();

        test::WriteFileText(pool_path, pool_file);
        test::WriteFileText(journal_path, journal);
        testing::internal::CaptureStderr();
        auto restarted = PersistingServer();
        testing::internal::GetCapturedStderr();
        EXPECT_FALSE(Access::Contains(*restarted, paid.GetTxid())) << label;
        testing::internal::CaptureStderr();
        restarted.reset();
        testing::internal::GetCapturedStderr();
    }
}

// Expiry of many entries costs about the same whether the journal can be written or not (a
// full device): a journal that refuses is tried once for the whole pass, not once per removal
// with the whole queue again.
TEST_F(MempoolJournalTest, ExpiryWithAnUnwritableJournalCostsAboutWhatItDoesWithAWritableOne) {
    constexpr uint32_t kEntries = 3000;
    const auto expire_all = [&](bool writable) {
        std::filesystem::remove(pool_path);
        std::filesystem::remove(journal_path);
        if (!writable) std::filesystem::create_symlink("/dev/full", journal_path);
        auto persisting = std::make_unique<RpcServer>(nullptr, true, *chain, nullptr, nullptr, nullptr, nullptr, false,
                                                      std::string(), false, false, uint64_t{0}, pool_path, 3600, 0,
                                                      3600);
        for (uint32_t i = 0; i < kEntries; ++i) Access::Insert(*persisting, test::MakeEntry(test::FakeTx({primitives::COutPoint{primitives::Hash256{}, i}}, 1, i), 1000, 0, 1000));
        testing::internal::CaptureStderr();
        const auto start = std::chrono::steady_clock::now();
        persisting->ExpireMempool(100'000);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        persisting.reset();
        testing::internal::GetCapturedStderr();
        return took.count();
    };
    const double writable = expire_all(true);
    const double unwritable = expire_all(false);
    EXPECT_LT(unwritable, 10 * writable + 0.25) << "writable " << writable << " s, unwritable " << unwritable << " s";
    std::filesystem::remove(journal_path);
}

}  // namespace
}  // namespace brivane::rpc
