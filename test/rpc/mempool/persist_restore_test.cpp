// The pool a start rebuilds from mempool.json and the journal together: whatever order the two
// list a parent and its children in, every entry whose inputs exist goes back in, and only an
// entry whose input nothing brings is rejected.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "rpc/mempool/persist_journal.h"
#include "rpc/mining_test_util.h"
#include "rpc/tx_json.h"
#include "test_util/files.h"
#include "test_util/temp_dir.h"

namespace brivane::rpc {
namespace {

using Access = RpcServerTestAccess;
using Json = nlohmann::json;

class PoolRestoreTest : public test::FundedChainTest {
protected:
    void SetUp() override {
        test::FundedChainTest::SetUp();
        // P spends a coinbase, C spends P, G spends C; O spends the output of a payment that is
        // nowhere, so no order lets it in.
        parent = SpendCoinbase(1, {&keys[kFunded]}, 20'000);
        coins = fixture.Coins();
        child = SpendOutput(parent, keys[kFunded], keys[kFunded + 1]);
        grandchild = SpendOutput(child, keys[kFunded + 1], keys[kFunded + 2]);
        orphan = SpendOutput(SpendCoinbase(2, {&keys[kFunded + 3]}, 20'000), keys[kFunded + 3], keys[kFunded]);
    }

    // Spends output 0 of `tx` (paying `owner`) to `payee`, 20,000 dovs of fee.
    primitives::CTransaction SpendOutput(const primitives::CTransaction& tx, const test::TestKey& owner,
                                         const test::TestKey& payee) {
        coins.InsertOrAssign(test::OutPointOf(tx, 0),
                             consensus::Coin{tx.vout[0].value, tx.vout[0].script_pubkey, 0, false});
        return test::MakeSpend({{test::OutPointOf(tx, 0), &owner}}, coins, {{tx.vout[0].value - 20'000, payee.script}});
    }

    void WritePoolFile(const std::vector<const primitives::CTransaction*>& txs) {
        Json elements = Json::array();
        for (const primitives::CTransaction* tx : txs)
            elements.push_back({{"time_first_seen", 1000}, {"tx_hex", EncodeTransactionHex(*tx)}});
        test::WriteFileText(pool_path, Json{{"mempool", elements}, {"version", 1}}.dump());
    }

    // Starts `server` on the files, its pool holding up to `pool_bytes`; the log of the start.
    std::string Start(uint64_t pool_bytes = uint64_t{300} * 1'048'576) {
        testing::internal::CaptureStderr();
        server = std::make_unique<RpcServer>(nullptr, true, *chain, nullptr, nullptr, nullptr, nullptr, false,
                                             std::string(), false, false, pool_bytes, pool_path, 0, 0, 3600);
        return testing::internal::GetCapturedStderr();
    }

    consensus::UTXOSet coins;
    primitives::CTransaction parent;
    primitives::CTransaction child;
    primitives::CTransaction grandchild;
    primitives::CTransaction orphan;
    test::TempDir files;
    std::string pool_path = files.File("mempool.json");
    std::filesystem::path journal_path = pool_path + ".journal";
};

TEST_F(PoolRestoreTest, ParentsGoInBeforeTheirChildrenWhicheverFileListsThemAndInWhatOrder) {
    struct JournalStep {
        std::vector<const primitives::CTransaction*> removed;
        const primitives::CTransaction* added;
    };
    struct Row {
        const char* label;
        std::vector<const primitives::CTransaction*> file;
        std::vector<JournalStep> journal;
        std::vector<const primitives::CTransaction*> pool;
        std::string file_line;     // "" when none is expected
        std::string journal_line;  // "" when none is expected
    };
    const Row rows[] = {
        // A chain switch writes the record of the payment it returns after its child's.
        {"journal: child, then parent", {}, {{{}, &child}, {{}, &parent}}, {&parent, &child}, "", "accepted=2 rejected=0"},
        {"journal: grandchild, child, parent",
         {},
         {{{}, &grandchild}, {{}, &child}, {{}, &parent}},
         {&parent, &child, &grandchild},
         "",
         "accepted=3 rejected=0"},
        // A periodic save wrote the child; the switch returned the parent afterwards.
        {"file: child; journal: parent", {&child}, {{{}, &parent}}, {&parent, &child}, "accepted=1 rejected=0",
         "accepted=1 rejected=0"},
        {"file: grandchild, child; journal: parent",
         {&grandchild, &child},
         {{{}, &parent}},
         {&parent, &child, &grandchild},
         "accepted=2 rejected=0",
         "accepted=1 rejected=0"},
        {"file: child; journal: grandchild, parent",
         {&child},
         {{{}, &grandchild}, {{}, &parent}},
         {&parent, &child, &grandchild},
         "accepted=1 rejected=0",
         "accepted=2 rejected=0"},
        // Refused only once everything else is in, and counted once.
        {"file: orphan, child; journal: parent",
         {&orphan, &child},
         {{{}, &parent}},
         {&parent, &child},
         "accepted=1 rejected=1",
         "accepted=1 rejected=0"},
        // What the journal says left the pool stays out, waiting for its parent or not.
        {"file: child, later removed; journal: parent", {&child}, {{{&child}, &parent}}, {&parent},
         "accepted=0 rejected=1", "accepted=1 rejected=0"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        testing::internal::CaptureStderr();
        server.reset();  // its shutdown save goes before the files are written
        testing::internal::GetCapturedStderr();
        std::filesystem::remove(pool_path);
        std::filesystem::remove(journal_path);
        if (!row.file.empty()) WritePoolFile(row.file);
        {
            MempoolJournal journal(journal_path);
            std::string error;
            for (const JournalStep& step : row.journal) {
                std::vector<primitives::Hash256> removed;
                for (const primitives::CTransaction* tx : step.removed) removed.push_back(tx->GetTxid());
                ASSERT_TRUE(journal.Append(removed, step.added, 2000, true, &error)) << error;
            }
        }

        const std::string log = Start();
        const auto expect_line = [&log](const std::string& what, const std::string& counts) {
            const std::string prefix = "[mempool] " + what + " ";
            if (counts.empty()) {
                EXPECT_EQ(log.find(prefix), std::string::npos) << log;
            } else {
                EXPECT_NE(log.find(prefix + counts + "\n"), std::string::npos) << log;
            }
        };
        expect_line("loaded persisted entries", row.file_line);
        expect_line("replayed journal entries", row.journal_line);
        EXPECT_EQ(Access::Size(*server), row.pool.size());
        for (const primitives::CTransaction* tx : row.pool) EXPECT_TRUE(Access::Contains(*server, tx->GetTxid()));
        EXPECT_EQ(Access::Inconsistency(*server), "");
    }
}

// A pool limit smaller at this start than at the last: the reload of mempool.json evicts, and
// the removal it writes opens the journal before the start reads it, which sets its damage
// aside then. The warning still comes, once.
TEST_F(PoolRestoreTest, JournalDamageIsReportedOnceWhenTheReloadEvicts) {
    WritePoolFile({&parent});
    {
        MempoolJournal journal(journal_path);
        std::string error;
        ASSERT_TRUE(journal.Append(child, 2000, true, &error)) << error;
    }
    test::WriteFileText(journal_path, test::ReadFileText(journal_path) + std::string("\x40\x00", 2));
    const std::string log = Start(/*pool_bytes=*/1);
    const std::string warning = "[mempool] warn: dropped 1 damaged records in " + journal_path.string() +
                                ", their 1 bytes set aside in " + journal_path.string() + ".damaged\n";
    const std::size_t at = log.find(warning);
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find("damaged records", at + warning.size()), std::string::npos) << log;
    EXPECT_EQ(Access::Size(*server), 0U) << "the pool holds nothing at this limit";
    EXPECT_EQ(test::ReadFileText(journal_path.string() + ".damaged"), "\x40") << log;
}

}  // namespace
}  // namespace brivane::rpc
