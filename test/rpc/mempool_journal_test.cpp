// The pool's journal: what a crash can leave of it is read up to the last good record, a full
// save empties it of what the file holds, it is replayed after mempool.json, a submission that
// cannot be written to it is refused with the OS reason, and a chain switch's returns go to it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "primitives/block_serialize.h"
#include "rpc/mempool_journal.h"
#include "rpc/mining_test_util.h"
#include "rpc/tx_json.h"
#include "storage/temp_dir.h"
#include "util/hex.h"

namespace brivane::rpc {
namespace {

using Access = RpcServerTestAccess;
using Json = nlohmann::json;

std::string ReadBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteBytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::vector<primitives::Hash256> Txids(const JournalContents& contents) {
    std::vector<primitives::Hash256> txids;
    for (const JournalRecord& record : contents.records) txids.push_back(record.tx.GetTxid());
    return txids;
}

// What another process finds in the journal at `path` (the way the next start reads it).
JournalContents ReadJournal(const std::filesystem::path& path) {
    MempoolJournal reader(path);
    JournalContents contents;
    std::string error;
    EXPECT_TRUE(reader.Replay(&contents, &error)) << error;
    return contents;
}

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
};

// Whatever a crash or a damaged disk leaves after the last good record ends the read there; the
// damage is cut off, so that a record appended afterwards is read back after the good ones.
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
        good = ReadBytes(journal_path);
        ASSERT_TRUE(journal.Append(b, 2000, true, &error)) << error;
        with_b = ReadBytes(journal_path);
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
        WriteBytes(journal_path, good + c_case.tail);
        MempoolJournal journal(journal_path);
        JournalContents contents;
        std::string error;
        ASSERT_TRUE(journal.Replay(&contents, &error)) << c_case.label << ": " << error;
        ASSERT_EQ(contents.records.size(), 1U) << c_case.label;
        EXPECT_EQ(contents.records[0].tx.GetTxid(), a.GetTxid()) << c_case.label;
        EXPECT_EQ(contents.records[0].time_first_seen, 1000) << c_case.label;
        EXPECT_EQ(contents.ignored_bytes, c_case.tail.size()) << c_case.label;
        EXPECT_EQ(ReadBytes(journal_path), good) << c_case.label << ": the damage is cut off";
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
    EXPECT_NE(ReadBytes(pool_path).find(reply["result"].get<std::string>()), std::string::npos);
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
    const std::string torn = ReadBytes(journal_path) + std::string("\x40\x00", 2);
    WriteBytes(journal_path, torn);

    testing::internal::CaptureStderr();
    auto second = PersistingServer();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[mempool] loaded persisted entries accepted=1 rejected=0\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[mempool] warn: ignored a damaged tail of 2 bytes in " + journal_path.string() + "\n"),
              std::string::npos)
        << log;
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

// A submission that cannot be made durable is not accepted: it leaves the pool again and the
// error names the OS reason. Neither a directory nor a full device at the journal's path stops
// the start.
TEST_F(MempoolJournalTest, ASubmissionTheJournalCannotHoldIsRefusedWithTheOsReason) {
    const struct {
        const char* label;
        void (*plant)(const std::filesystem::path& at);
        const char* reason;
    } cases[] = {
        {"directory", [](const std::filesystem::path& at) { std::filesystem::create_directories(at / "inner"); },
         "Is a directory"},
        {"full device", [](const std::filesystem::path& at) { std::filesystem::create_symlink("/dev/full", at); },
         "No space left on device"},
    };
    uint32_t funded = 1;
    for (const auto& c : cases) {
        std::filesystem::remove_all(journal_path);
        c.plant(journal_path);
        testing::internal::CaptureStderr();
        auto persisting = PersistingServer();
        testing::internal::GetCapturedStderr();
        const primitives::CTransaction tx = Payment(funded++);
        const Json reply = Submit(*persisting, tx);
        ASSERT_TRUE(reply.contains("error")) << c.label << ": " << reply.dump();
        EXPECT_EQ(reply["error"]["message"],
                  "failed to persist transaction: " + journal_path.string() + ": " + c.reason)
            << c.label;
        EXPECT_EQ(Access::Size(*persisting), 0U) << c.label;
        EXPECT_EQ(Access::Inconsistency(*persisting), "") << c.label;
        testing::internal::CaptureStderr();
        persisting.reset();
        testing::internal::GetCapturedStderr();
    }
}

std::string BlockHex(const primitives::CBlock& block) {
    std::vector<uint8_t> bytes;
    primitives::SerializeBlock(block, bytes);
    return util::HexEncode(bytes);
}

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
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(chain->GetTipInfo()->hash, winning.Tip().GetHash());
    ASSERT_TRUE(Access::Contains(*persisting, returned.GetTxid()));
    EXPECT_EQ(Txids(ReadJournal(journal_path)), std::vector<primitives::Hash256>{returned.GetTxid()});
}

}  // namespace
}  // namespace brivane::rpc
