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

#include "rpc/mempool/journal_test_util.h"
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

using brivane::test::Txids;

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
        // As the start-up does once it has printed the report.
        journal.ReportDelivered();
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
// and the set-aside file holds the damage once, after what it held before; the damage is
// reported once over the starts: by the one that cut it, or, killed before its report (after the
// rewritten journal was renamed in, or before the report was printed), by the next. In a folder
// that refuses the rewrite, the damage stays in the journal and each start says so, and where
// the copy is, without copying it again.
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
            uint64_t reported = crashed ? 0 : first.dropped_records;
            uint64_t reported_bytes = crashed ? 0 : first.set_aside_bytes;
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
                    reported += after.dropped_records;
                    reported_bytes += after.set_aside_bytes;
                }
            }
            if (!read_only) {
                EXPECT_EQ(reported, 2U) << "reported once over the starts";
                EXPECT_EQ(reported_bytes, damaged[0].size() + damaged[1].size());
                EXPECT_FALSE(std::filesystem::exists(journal_path.string() + ".damaged.unreported"));
            }
            if (!crashed) {
                // The run went through every step: the last crash point has been tried.
                EXPECT_EQ(first.dropped_records, 2U);
                EXPECT_EQ(first.set_aside_bytes, read_only ? 0U : damaged[0].size() + damaged[1].size());
                break;
            }
        }
        // Opened, two stretches copied, synced, (writable) the report counted on disk, the
        // rewrite, and (writable) the file replaced.
        EXPECT_EQ(steps_seen, read_only ? 5U : 7U);
    }
}

// A start killed after the damage was cut but before its report was printed (no delivery): the
// next start reports it, and only that one. Also when the journal itself is gone by then.
TEST_F(JournalDamageTest, AReportNotPrintedIsMadeByTheNextStart) {
    for (const bool journal_removed : {false, true}) {
        SCOPED_TRACE(journal_removed ? "journal removed since" : "journal in place");
        std::filesystem::remove(aside_path);
        test::WriteFileText(journal_path, journal_bytes);
        {
            MempoolJournal killed(journal_path);
            JournalContents contents;
            std::string error;
            ASSERT_TRUE(killed.Replay(&contents, &error)) << error;
            EXPECT_EQ(contents.dropped_records, 2U);
        }
        EXPECT_EQ(test::ReadFileText(journal_path), intact_bytes);
        if (journal_removed) std::filesystem::remove(journal_path);
        const JournalContents next = Replay();
        EXPECT_EQ(next.dropped_records, 2U);
        EXPECT_EQ(next.set_aside_bytes, damaged[0].size() + damaged[1].size());
        EXPECT_EQ(Replay().dropped_records, 0U) << "once";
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

// A journal as this version writes it: a header with the file's salt, then the records of five
// transactions (offsets kept, so that a case can damage any of them).
class SaltedJournalTest : public JournalDamageTest {
protected:
    // Appends each of `appended` through the journal and returns the file's bytes; ends[i] is
    // where the i-th record ends.
    std::string Written(const std::vector<primitives::CTransaction>& appended, std::vector<std::size_t>* ends) {
        std::filesystem::remove(journal_path);
        MempoolJournal journal(journal_path);
        std::string error;
        for (const primitives::CTransaction& tx : appended) {
            EXPECT_TRUE(journal.Append(tx, 1000, false, &error)) << error;
            ends->push_back(std::filesystem::file_size(journal_path));
        }
        return test::ReadFileText(journal_path);
    }
};

void SetLength(std::string* bytes, std::size_t record_at, int delta) {
    uint32_t length = 0;
    for (std::size_t i = 0; i < 4; ++i) length |= uint32_t{static_cast<uint8_t>((*bytes)[record_at + i])} << (8 * i);
    length = static_cast<uint32_t>(static_cast<int64_t>(length) + delta);
    for (std::size_t i = 0; i < 4; ++i) (*bytes)[record_at + i] = static_cast<char>((length >> (8 * i)) & 0xff);
}

// Every record whose check passes is recovered, however many damaged records lie around it: the
// 2nd and 4th of five damaged in any two ways still gives back the 1st, 3rd and 5th.
TEST_F(SaltedJournalTest, EveryIntactRecordIsRecoveredBetweenDamagedOnes) {
    std::vector<std::size_t> ends;
    const std::string whole = Written(txs, &ends);
    ASSERT_EQ(whole.substr(0, 4), "BVJ1");
    const std::size_t second = ends[0];
    const std::size_t fourth = ends[2];
    const auto damaged_with = [&](int second_delta, int fourth_delta, bool flip_fourth_payload) {
        std::string bytes = whole;
        if (second_delta != 0) SetLength(&bytes, second, second_delta);
        if (fourth_delta != 0) SetLength(&bytes, fourth, fourth_delta);
        if (flip_fourth_payload) bytes = Flipped(bytes, fourth + (ends[3] - fourth) / 2);
        return bytes;
    };
    const struct {
        const char* label;
        std::string bytes;
    } cases[] = {
        {"2nd length one short, 4th payload bit flipped", damaged_with(-1, 0, true)},
        {"2nd and 4th lengths one long", damaged_with(+1, +1, false)},
        {"2nd and 4th lengths one short", damaged_with(-1, -1, false)},
        {"2nd length one long, 4th payload bit flipped", damaged_with(+1, 0, true)},
        {"2nd length far too long, 4th length one short", damaged_with(+4000, -1, false)},
    };
    const std::string intact = whole.substr(0, second) + whole.substr(ends[1], fourth - ends[1]) + whole.substr(ends[3]);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove(aside_path);
        test::WriteFileText(journal_path, c.bytes);
        for (int start = 0; start < 3; ++start) {
            const JournalContents contents = Replay();
            EXPECT_EQ(Txids(contents), kept) << start;
            EXPECT_EQ(contents.dropped_records, start == 0 ? 2U : 0U) << start;
        }
        EXPECT_EQ(test::ReadFileText(journal_path), intact);
        EXPECT_EQ(test::ReadFileText(aside_path),
                  c.bytes.substr(second, ends[1] - second) + c.bytes.substr(fourth, ends[3] - fourth));
    }
}

// Records that whoever made a transaction formed inside it, with the check they can compute
// (they cannot know the file's salt), are never taken when the search after damage starts in
// that transaction: neither one alone, nor two back to back, nor one that ends where an intact
// record begins. Each forged record removes a payment; the payments all come back.
TEST_F(SaltedJournalTest, RecordsFormedInsideATransactionAreNeverTaken) {
    const primitives::Hash256 victim_a = txs[1].GetTxid();
    const primitives::Hash256 victim_b = txs[2].GetTxid();
    const auto forged_removal = [](const primitives::Hash256& txid) {
        std::vector<uint8_t> bytes;
        EncodeJournalRecord(&bytes, MempoolJournal::kRemovalMark, nullptr, &txid);  // the check without a salt
        return bytes;
    };
    const auto carrier_with = [&](std::vector<uint8_t> forged, bool at_the_end) {
        primitives::CTransaction carrier = Tx(8);
        if (at_the_end) {
            // The transaction's last bytes are its lock time: the forged record's last four go
            // there, the rest ends its last output's script.
            const std::size_t split = forged.size() - 4;
            uint32_t lock_time = 0;
            for (std::size_t i = 0; i < 4; ++i) lock_time |= uint32_t{forged[split + i]} << (8 * i);
            carrier.lock_time = lock_time;
            forged.resize(split);
            carrier.vout.back().script_pubkey.insert(carrier.vout.back().script_pubkey.end(), forged.begin(),
                                                     forged.end());
        } else {
            carrier.vout[0].script_pubkey.insert(carrier.vout[0].script_pubkey.begin(), forged.begin(), forged.end());
            carrier.vout.push_back(primitives::CTxOut{0x0102030405, std::vector<uint8_t>(34, 0x33)});
        }
        return carrier;
    };
    std::vector<uint8_t> two = forged_removal(victim_a);
    const std::vector<uint8_t> second_forged = forged_removal(victim_b);
    two.insert(two.end(), second_forged.begin(), second_forged.end());
    const struct {
        const char* label;
        primitives::CTransaction carrier;
        std::vector<uint8_t> forged;
    } cases[] = {
        {"one forged record", carrier_with(forged_removal(victim_a), false), forged_removal(victim_a)},
        {"two back to back", carrier_with(two, false), two},
        {"one ending where an intact record begins", carrier_with(forged_removal(victim_a), true),
         forged_removal(victim_a)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The payments, the carrier, and one more payment after it.
        const std::vector<primitives::CTransaction> appended = {txs[0], txs[1], txs[2], c.carrier, txs[4]};
        std::vector<std::size_t> ends;
        const std::string whole = Written(appended, &ends);
        const std::string carrier_record = whole.substr(ends[2], ends[3] - ends[2]);
        const std::string forged(c.forged.begin(), c.forged.end());
        const std::size_t inside = carrier_record.find(forged);
        ASSERT_NE(inside, std::string::npos);
        if (std::string(c.label).find("ending") != std::string::npos) {
            ASSERT_EQ(inside + forged.size(), carrier_record.size()) << "the forged record ends the carrier's";
        }
        // The carrier's own record damaged (its check): the search starts inside it.
        std::filesystem::remove(aside_path);
        test::WriteFileText(journal_path, Flipped(whole, ends[2] + 5));
        const JournalContents contents = Replay();
        EXPECT_EQ(Txids(contents), (std::vector<primitives::Hash256>{txs[0].GetTxid(), victim_a, victim_b,
                                                                     txs[4].GetTxid()}));
        EXPECT_TRUE(contents.removed.empty());
        EXPECT_EQ(contents.dropped_records, 1U);
    }
}

// A journal of five payments as this version writes them: each record about the size of a
// payment with its post-quantum witness (over 5 KiB), so that damage to the file's first block
// reaches the header and the first record only.
class PaymentJournalTest : public SaltedJournalTest {
protected:
    PaymentJournalTest() {
        for (primitives::CTransaction& tx : txs) tx.vout[0].script_pubkey.assign(5300, static_cast<uint8_t>(tx.lock_time));
        whole = Written(txs, &ends);
    }

    std::filesystem::path salt_path = journal_path.string() + ".salt";
    std::filesystem::path count_path = journal_path.string() + ".damaged.unreported";
    std::vector<std::size_t> ends;
    std::string whole;
};

std::string Garbled(std::string bytes, std::size_t from, std::size_t to) {
    uint32_t state = 0x9e3779b9U;
    for (std::size_t at = from; at < to; ++at) {
        state = state * 1664525U + 1013904223U;
        bytes[at] = static_cast<char>(state >> 24);
    }
    return bytes;
}

// Damage to the journal's first block leaves the copy of the salt kept beside it: the records it
// did not reach come back, the warning counts the records it did reach, and a damaged copy of
// the salt, wherever it is, is rewritten at once and reported once.
TEST_F(PaymentJournalTest, DamageToTheFirstBlockCostsOnlyTheRecordsItCovers) {
    ASSERT_GT(ends[0], std::size_t{4096}) << "the first record reaches past the first 4 KiB";
    const std::string salt_copy = test::ReadFileText(salt_path);
    ASSERT_EQ(salt_copy, whole.substr(0, 24)) << "the copy beside the journal is the header's";
    const std::string from_second = whole.substr(ends[0]);
    const std::vector<primitives::Hash256> all = Txids(Replay());
    const std::vector<primitives::Hash256> but_first(all.begin() + 1, all.end());
    const struct {
        const char* label;
        std::string journal;
        std::string salt_copy;  // beside the journal
        std::vector<primitives::Hash256> txids;
        uint64_t dropped;
        uint64_t repaired;
        std::string journal_after;
    } cases[] = {
        {"first 512 bytes zeroed", std::string(512, '\0') + whole.substr(512), salt_copy, but_first, 1, 2,
         whole.substr(0, 48) + from_second},
        {"first 4 KiB garbled", Garbled(whole, 0, 4096), salt_copy, but_first, 1, 2, whole.substr(0, 48) + from_second},
        {"both header copies zeroed", std::string(48, '\0') + whole.substr(48), salt_copy, all, 0, 2, whole},
        {"the first header copy damaged", Flipped(whole, 5), salt_copy, all, 0, 1, whole},
        {"the second header copy damaged", Flipped(whole, 24 + 20), salt_copy, all, 0, 1, whole},
        {"the copy beside damaged", whole, Flipped(salt_copy, 7), all, 0, 1, whole},
        {"the copy beside of another salt", whole, Garbled(whole, 0, 24).substr(0, 24), all, 0, 1, whole},
        {"the copy beside missing (written before it was kept)", whole, "", all, 0, 0, whole},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove(aside_path);
        std::filesystem::remove(salt_path);
        test::WriteFileText(journal_path, c.journal);
        if (!c.salt_copy.empty()) test::WriteFileText(salt_path, c.salt_copy);
        const JournalContents first = Replay();
        EXPECT_EQ(Txids(first), c.txids);
        EXPECT_EQ(first.dropped_records, c.dropped);
        EXPECT_EQ(first.repaired_salt_copies, c.repaired);
        EXPECT_EQ(test::ReadFileText(journal_path), c.journal_after);
        EXPECT_EQ(test::ReadFileText(salt_path), salt_copy);
        // Repaired, not carried: the next start finds nothing to tell.
        const JournalContents second = Replay();
        EXPECT_EQ(Txids(second), c.txids);
        EXPECT_EQ(second.dropped_records, 0U);
        EXPECT_EQ(second.repaired_salt_copies, 0U);
    }
}

// The salt lives as long as the journal: a full save that empties the file and a new start keep
// it, so the copy beside the journal stays the one its records need.
TEST_F(PaymentJournalTest, TheSaltOutlivesAFullSaveAndARestart) {
    const std::string header = whole.substr(0, 48);
    {
        MempoolJournal journal(journal_path);
        std::string error;
        JournalContents contents;
        ASSERT_TRUE(journal.Replay(&contents, &error)) << error;
        ASSERT_TRUE(journal.DropThrough(journal.Mark(), &error)) << error;
        EXPECT_EQ(std::filesystem::file_size(journal_path), 0U);
    }
    MempoolJournal next(journal_path);
    std::string error;
    ASSERT_TRUE(next.Append(txs[0], 1000, true, &error)) << error;
    EXPECT_EQ(test::ReadFileText(journal_path).substr(0, 48), header);
    EXPECT_EQ(test::ReadFileText(salt_path), header.substr(0, 24));
}

// The count of damage an earlier start cut and did not tell: read only as the node writes it,
// reported when it cannot be read or opened (and at every start while it cannot be removed), and
// told beside new damage that this start finds.
TEST_F(PaymentJournalTest, AnUntoldCountIsReadAsWrittenOrReportedAsUnreadable) {
    const std::string none(32, '0');
    const std::string damaged_second = whole.substr(0, ends[0]) + Flipped(whole.substr(ends[0], ends[1] - ends[0]), 100) +
                                       whole.substr(ends[1]);
    const struct {
        const char* label;
        std::string count;  // empty: a directory with a file in it, which cannot be opened as one
        bool new_damage;
        uint64_t dropped;
        std::string unreadable;  // the end of the reason, empty when read
    } cases[] = {
        {"as written", "2 50 " + none + " 0 0\n", false, 2, ""},
        {"as an earlier version wrote it", "2 50\n", false, 2, ""},
        {"as written, beside new damage", "2 50 " + none + " 0 0\n", true, 3, ""},
        {"as an earlier version wrote it, beside new damage", "2 50\n", true, 3, ""},
        {"naming other damage as uncut, beside new damage", "2 50 " + std::string(32, 'a') + " 1 20\n", true, 3, ""},
        {"-1 -1", "-1 -1\n", false, 0, "not a count of damaged records as this node writes one"},
        {"past the largest number", "18446744073709551616 1\n", false, 0,
         "not a count of damaged records as this node writes one"},
        {"a leading zero", "02 50\n", false, 0, "not a count of damaged records as this node writes one"},
        {"no records", "0 0\n", false, 0, "not a count of damaged records as this node writes one"},
        {"no line end", "2 50", false, 0, "not a count of damaged records as this node writes one"},
        {"its part in the journal larger than all", "2 50 " + std::string(32, 'a') + " 3 0\n", false, 0,
         "not a count of damaged records as this node writes one"},
        {"unreadable, beside new damage", "-1 -1\n", true, 1, "not a count of damaged records as this node writes one"},
        {"not a file that can be read", "", false, 0, "not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove(aside_path);
        std::filesystem::remove_all(count_path);
        test::WriteFileText(journal_path, c.new_damage ? damaged_second : whole);
        if (c.count.empty()) {
            std::filesystem::create_directories(count_path);
            test::WriteFileText(count_path / "kept", "x");
        } else {
            test::WriteFileText(count_path, c.count);
        }
        const JournalContents first = Replay();
        EXPECT_EQ(first.dropped_records, c.dropped);
        if (c.unreadable.empty()) {
            EXPECT_EQ(first.untold_count_error, "");
        } else {
            EXPECT_EQ(first.untold_count_error, count_path.string() + ": " + c.unreadable);
        }
        const JournalContents second = Replay();
        EXPECT_EQ(second.dropped_records, 0U);
        if (c.count.empty()) {
            EXPECT_EQ(second.untold_count_error, first.untold_count_error) << "not ignored at the next start";
        } else {
            EXPECT_EQ(second.untold_count_error, "") << "told once";
            EXPECT_FALSE(std::filesystem::exists(count_path));
        }
    }
    std::filesystem::remove_all(count_path);
}

// A journal an earlier version wrote (no header, unsalted records) is read by its own rules,
// appended to as it is, and begun again with a header once a full save has emptied it.
TEST_F(JournalDamageTest, AJournalOfAnEarlierVersionIsReadAndAppendedTo) {
    test::WriteFileText(journal_path, records[0] + records[1]);
    MempoolJournal journal(journal_path);
    JournalContents contents;
    std::string error;
    ASSERT_TRUE(journal.Replay(&contents, &error)) << error;
    EXPECT_EQ(Txids(contents), (std::vector<primitives::Hash256>{txs[0].GetTxid(), txs[1].GetTxid()}));
    ASSERT_TRUE(journal.Append(txs[2], 1000, true, &error)) << error;
    EXPECT_EQ(test::ReadFileText(journal_path), records[0] + records[1] + records[2]) << "unsalted, as it began";
    const uint64_t mark = journal.Mark();
    ASSERT_TRUE(journal.Append(txs[3], 1000, true, &error)) << error;
    ASSERT_TRUE(journal.DropThrough(mark, &error)) << error;
    EXPECT_EQ(test::ReadFileText(journal_path), records[3]) << "what the save did not hold, still unsalted";
    ASSERT_TRUE(journal.DropThrough(journal.Mark(), &error)) << error;
    EXPECT_EQ(std::filesystem::file_size(journal_path), 0U);
    ASSERT_TRUE(journal.Append(txs[4], 1000, true, &error)) << error;
    EXPECT_EQ(test::ReadFileText(journal_path).substr(0, 4), "BVJ1");
    EXPECT_EQ(Txids(Replay()), (std::vector<primitives::Hash256>{txs[4].GetTxid()}));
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
