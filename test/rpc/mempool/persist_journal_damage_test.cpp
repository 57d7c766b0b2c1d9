// The journal's damage, once found, is copied aside exactly once and reported exactly once: a
// crash at any step of the copy or of the rewrite that follows, a folder that refuses the
// rewrite, and a use of the journal before the start-up's read do not copy it again or lose its
// report. A record that bytes inside a transaction form is not taken for one of the journal's,
// and the search for records after damage costs a bounded multiple of the file's size.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "rpc/mempool/persist_journal.h"
#include "rpc/mining_test_util.h"
#include "test_util/files.h"
#include "test_util/read_only_folder.h"
#include "test_util/temp_dir.h"

namespace brivane::rpc {

class MempoolJournalTestAccess {
public:
    static void OnStep(MempoolJournal& journal, std::function<void(std::string_view)> hook) {
        journal.step_hook_ = std::move(hook);
    }
};

namespace {

primitives::CTransaction Tx(uint32_t tag) { return test::FakeTx({primitives::COutPoint{primitives::Hash256{}, tag}}, 1, tag); }

std::string Record(const primitives::CTransaction& tx, int64_t time) {
    std::vector<uint8_t> bytes;
    EncodeJournalRecord(&bytes, time, &tx, nullptr);
    return {bytes.begin(), bytes.end()};
}

std::vector<primitives::Hash256> Txids(const JournalContents& contents) {
    std::vector<primitives::Hash256> txids;
    for (const JournalRecord& record : contents.records) txids.push_back(record.tx.GetTxid());
    return txids;
}

std::string Flipped(std::string bytes, std::size_t at) {
    bytes[at] = static_cast<char>(bytes[at] ^ 0x40);
    return bytes;
}

// A crash at a step: what the process had done by then stays on disk, nothing after it happens.
struct Crash : std::runtime_error {
    Crash() : std::runtime_error("crash") {}
};

class JournalDamageTest : public testing::Test {
protected:
    JournalDamageTest() {
        std::filesystem::create_directories(folder);
        for (uint32_t tag = 1; tag <= 5; ++tag) txs.push_back(Tx(tag));
        for (const primitives::CTransaction& tx : txs) records.push_back(Record(tx, 1000));
        // Records 1 and 3 (of 0 to 4) damaged in their payloads: two stretches between intact
        // records.
        damaged = {Flipped(records[1], records[1].size() / 2), Flipped(records[3], records[3].size() / 2)};
        journal_bytes = records[0] + damaged[0] + records[2] + damaged[1] + records[4];
        intact_bytes = records[0] + records[2] + records[4];
        kept = {txs[0].GetTxid(), txs[2].GetTxid(), txs[4].GetTxid()};
    }

    JournalContents Replay(const std::function<void(std::string_view)>& hook = {}) {
        MempoolJournal journal(journal_path);
        if (hook) MempoolJournalTestAccess::OnStep(journal, hook);
        JournalContents contents;
        std::string error;
        EXPECT_TRUE(journal.Replay(&contents, &error)) << error;
        return contents;
    }

    test::TempDir files;
    std::filesystem::path folder = files.path() / "pool";
    std::filesystem::path journal_path = folder / "mempool.json.journal";
    std::filesystem::path aside_path = folder / "mempool.json.journal.damaged";
    std::vector<primitives::CTransaction> txs;
    std::vector<std::string> records;
    std::vector<std::string> damaged;
    std::string journal_bytes;
    std::string intact_bytes;
    std::vector<primitives::Hash256> kept;
    // What an earlier start set aside: the copy of this damage goes after it.
    const std::string earlier = "earlier damage";
};

// Wherever a crash stops the copy aside or the rewrite, the next start completes what was left,
// and the set-aside file holds the damage once, after what it held before. In a folder that
// refuses the rewrite, the damage stays in the journal and each start says so, and where the
// copy is, without copying it again.
TEST_F(JournalDamageTest, ACrashAtAnyStepLeavesTheDamageSetAsideOnce) {
    const std::string rewrite_refused = journal_path.string() + ": failed to open temp file for write (a copy of them is in " +
                                        aside_path.string() + ")";
    for (const bool read_only : {false, true}) {
        std::size_t steps_seen = 0;
        for (std::size_t crash_at = 0;; ++crash_at) {
            const std::string label = std::string(read_only ? "read-only folder" : "writable folder") +
                                      ", crash at step " + std::to_string(crash_at);
            SCOPED_TRACE(label);
            std::filesystem::remove(journal_path);
            std::filesystem::remove(aside_path);
            test::WriteFileText(journal_path, journal_bytes);
            test::WriteFileText(aside_path, earlier);
            std::optional<test::ReadOnlyFolder> guard;
            if (read_only) {
                guard.emplace(folder);
                if (!guard->Made()) GTEST_SKIP() << "no way to make a folder read-only here";
            }
            std::size_t step = 0;
            std::vector<std::string> names;
            bool crashed = false;
            JournalContents first;
            try {
                first = Replay([&](std::string_view name) {
                    names.emplace_back(name);
                    if (step++ == crash_at) throw Crash();
                });
            } catch (const Crash&) {
                crashed = true;
            }
            steps_seen = std::max(steps_seen, names.size());
            // The starts after it: the first completes what the crash left, if anything.
            for (int start = 0; start < 2; ++start) {
                const JournalContents after = Replay();
                EXPECT_EQ(test::ReadFileText(aside_path), earlier + damaged[0] + damaged[1]) << start;
                EXPECT_EQ(Txids(after), kept) << start;
                if (read_only) {
                    EXPECT_EQ(after.dropped_records, 2U) << start;
                    EXPECT_EQ(after.set_aside_error, rewrite_refused) << start;
                    EXPECT_EQ(test::ReadFileText(journal_path), journal_bytes) << start;
                } else {
                    EXPECT_EQ(after.set_aside_error, "") << start;
                    EXPECT_EQ(test::ReadFileText(journal_path), intact_bytes) << start;
                    if (start == 1 || !crashed) {
                        EXPECT_EQ(after.dropped_records, 0U) << start << ": reported once";
                    }
                }
            }
            if (!crashed) {
                // The run went through every step: the last crash point has been tried.
                EXPECT_EQ(first.dropped_records, 2U);
                EXPECT_EQ(first.set_aside_bytes, read_only ? 0U : damaged[0].size() + damaged[1].size());
                break;
            }
        }
        // Opened, two stretches copied, synced, the rewrite, and (writable) the file replaced.
        EXPECT_EQ(steps_seen, read_only ? 5U : 6U);
    }
}

// A copy that a crash cut short is completed, not repeated, and a whole one is not made again.
TEST_F(JournalDamageTest, AnInterruptedCopyIsCompletedAndAWholeOneNotMadeAgain) {
    const std::string run = damaged[0] + damaged[1];
    const struct {
        const char* label;
        std::string aside;
    } cases[] = {
        {"copy cut short in the first stretch", earlier + run.substr(0, 7)},
        {"copy cut short in the second stretch", earlier + run.substr(0, damaged[0].size() + 5)},
        {"copy whole", earlier + run},
        {"nothing copied yet", earlier},
        {"no file yet", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        test::WriteFileText(journal_path, journal_bytes);
        std::filesystem::remove(aside_path);
        if (!c.aside.empty()) test::WriteFileText(aside_path, c.aside);
        const JournalContents contents = Replay();
        EXPECT_EQ(test::ReadFileText(aside_path), (c.aside.empty() ? "" : earlier) + run);
        EXPECT_EQ(Txids(contents), kept);
        EXPECT_EQ(contents.dropped_records, 2U);
        EXPECT_EQ(contents.set_aside_bytes, run.size());
        EXPECT_EQ(test::ReadFileText(journal_path), intact_bytes);
    }
}

// Damage that a use of the journal before the start-up's read took out of it (the removal of an
// entry that the reload of mempool.json evicted) is reported by that read, once.
TEST_F(JournalDamageTest, DamageFoundByAnEarlierUseIsReportedByTheNextReplay) {
    test::WriteFileText(journal_path, journal_bytes);
    MempoolJournal journal(journal_path);
    std::string error;
    const std::vector<primitives::Hash256> evicted = {Tx(9).GetTxid()};
    ASSERT_TRUE(journal.Append(evicted, nullptr, 0, true, &error)) << error;
    JournalContents contents;
    ASSERT_TRUE(journal.Replay(&contents, &error)) << error;
    EXPECT_EQ(contents.dropped_records, 2U);
    EXPECT_EQ(contents.set_aside_bytes, damaged[0].size() + damaged[1].size());
    EXPECT_EQ(contents.set_aside_error, "");
    EXPECT_EQ(contents.set_aside_path, aside_path);
    EXPECT_EQ(Txids(contents), kept);
    EXPECT_EQ(contents.removed, evicted);
    ASSERT_TRUE(journal.Replay(&contents, &error)) << error;
    EXPECT_EQ(contents.dropped_records, 0U) << "once";
}

// A transaction whose bytes hold a whole, well-formed record (its checksum sound) is not read as
// that record when its own record is damaged and the search starts inside it: what follows the
// inner record is the rest of the transaction, no record. A record the search finds that is
// followed by the end, by zeros or by another record is taken.
TEST_F(JournalDamageTest, ARecordInsideATransactionIsNotTakenForOne) {
    const primitives::CTransaction inner = Tx(7);
    primitives::CTransaction carrier = Tx(8);
    const std::string inner_record = Record(inner, 1000);
    carrier.vout[0].script_pubkey.assign(inner_record.begin(), inner_record.end());
    carrier.vout.push_back(primitives::CTxOut{0x0102030405, std::vector<uint8_t>(34, 0x33)});
    const std::string carrier_record = Record(carrier, 1000);
    const std::string damaged_carrier = Flipped(carrier_record, 5);  // its checksum
    std::string carrier_wrong_length = carrier_record;
    carrier_wrong_length[3] = '\x7f';  // beyond any transaction: the lengths lead nowhere
    ASSERT_NE(carrier_record.find(inner_record), std::string::npos);
    const struct {
        const char* label;
        std::string bytes;
        std::vector<primitives::Hash256> txids;
    } cases[] = {
        {"inner record amid the transaction", records[0] + damaged_carrier + records[2],
         {txs[0].GetTxid(), txs[2].GetTxid()}},
        {"inner record amid the transaction, at the end", records[0] + damaged_carrier,
         {txs[0].GetTxid()}},
        {"inner record amid the transaction, its length damaged", records[0] + carrier_wrong_length + records[2],
         {txs[0].GetTxid(), txs[2].GetTxid()}},
        {"found record followed by the end", records[0] + damaged[0] + records[2], {txs[0].GetTxid(), txs[2].GetTxid()}},
        {"found record followed by zeros", records[0] + damaged[0] + records[2] + std::string(40, '\0'),
         {txs[0].GetTxid(), txs[2].GetTxid()}},
        {"found record followed by zeros and a record",
         records[0] + damaged[0] + records[2] + std::string(40, '\0') + records[3],
         {txs[0].GetTxid(), txs[2].GetTxid(), txs[3].GetTxid()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove(aside_path);
        test::WriteFileText(journal_path, c.bytes);
        const JournalContents contents = Replay();
        EXPECT_EQ(Txids(contents), c.txids);
        EXPECT_EQ(contents.dropped_records, 1U);
    }
}

// Bytes crafted so that the search after damage meets, every 16 bytes, what looks like the
// start of a record claiming most of the file. Where what it claims is followed by no plausible
// record, none is hashed and the record after the crafted bytes is still found; where every one
// is followed by one, the search stops within a bounded multiple of the file's size instead of
// hashing most of the file once per offset (the square of its size: hours here).
TEST_F(JournalDamageTest, TheSearchAfterDamageCostsABoundedMultipleOfTheFilesSize) {
    constexpr std::size_t kCrafted = std::size_t{4} << 20;
    constexpr std::size_t kStride = 16;
    constexpr std::size_t kLast = kCrafted - 64;  // the last header's place
    const auto header = [](std::string* bytes, std::size_t at, uint32_t length) {
        // [length][a checksum that matches nothing][a plausible first-seen time]
        for (std::size_t i = 0; i < 4; ++i) (*bytes)[at + i] = static_cast<char>((length >> (8 * i)) & 0xff);
        for (std::size_t i = 4; i < 8; ++i) (*bytes)[at + i] = static_cast<char>(0x5a);
        (*bytes)[at + 8] = 1;
    };
    for (const bool plausible_follower : {false, true}) {
        SCOPED_TRACE(plausible_follower ? "each followed by a plausible header" : "each followed by no record");
        std::string crafted(kCrafted, '\0');
        for (std::size_t at = 0; at < kLast; at += kStride) {
            // Up to the last header, or to its time field (a length of 1 there: no record).
            const std::size_t end = plausible_follower ? kLast : kLast + 8;
            header(&crafted, at, static_cast<uint32_t>(end - at - 8));
        }
        header(&crafted, kLast, 8);
        const std::string bytes = records[0] + crafted + records[2];
        test::WriteFileText(journal_path, bytes);
        const int fd = ::open(journal_path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        JournalScan scan;
        std::vector<primitives::Hash256> found;
        const auto start = std::chrono::steady_clock::now();
        const bool read = ScanJournalFile(
            fd, bytes.size(), [&](DecodedJournalRecord&& record) { found.push_back(record.added.tx.GetTxid()); },
            &scan);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        ::close(fd);
        ASSERT_TRUE(read);
        // The allowance, and the record that went past it: its payload read and hashed.
        EXPECT_LE(scan.examined_bytes, 8 * bytes.size() + 32'000'000U) << took.count() << " s";
        ASSERT_FALSE(found.empty());
        EXPECT_EQ(found.front(), txs[0].GetTxid());
        ASSERT_FALSE(scan.gaps.empty());
        EXPECT_EQ(scan.gaps[0].range.begin, records[0].size());
        if (!plausible_follower) {
            EXPECT_EQ(found, (std::vector<primitives::Hash256>{txs[0].GetTxid(), txs[2].GetTxid()}));
            // A pass reading, one scanning its zeros, and what the header at the gap's start
            // claims, read and hashed.
            EXPECT_LE(scan.examined_bytes, 5 * bytes.size()) << "nothing else hashed";
        }
        std::cout << "[ search  ] " << (plausible_follower ? "plausible followers" : "no followers") << ": "
                  << scan.examined_bytes << " bytes examined of " << bytes.size() << ", " << took.count() << " s\n";
    }
}

}  // namespace
}  // namespace brivane::rpc
