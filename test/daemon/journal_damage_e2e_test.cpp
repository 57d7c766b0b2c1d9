// A damaged pool journal in a folder that refuses the journal's rewrite (read-only): brivod
// copies the damage aside at its first start, never again at the starts after it, and each start
// says that the bytes are still in the journal and where their copy is.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "daemon/brivod_process.h"
#include "daemon/text_shape.h"
#include "primitives/transaction.h"
#include "rpc/mempool/persist_journal_records.h"
#include "test_util/read_only_folder.h"
#include "test_util/temp_dir.h"

namespace brivane::test {
namespace {

// The record of a transaction whose input is nowhere: read back, then refused by the pool.
std::string Record(uint32_t tag) {
    primitives::CTransaction tx;
    primitives::CTxIn in;
    in.prevout = primitives::COutPoint{primitives::Hash256{}, tag};
    tx.vin.push_back(in);
    tx.vout.push_back(primitives::CTxOut{1000, std::vector<uint8_t>(34, 1)});
    tx.lock_time = tag;
    std::vector<uint8_t> bytes;
    rpc::EncodeJournalRecord(&bytes, 1000, &tx, nullptr);
    return {bytes.begin(), bytes.end()};
}

TEST(JournalDamageEndToEnd, AReadOnlyFolderKeepsOneCopyOfTheDamageOverStarts) {
    TempDir dir;
    const std::filesystem::path folder = dir.path() / "pool";
    std::filesystem::create_directories(folder);
    const std::filesystem::path pool_file = folder / "pool.json";
    const std::filesystem::path journal = folder / "pool.json.journal";
    const std::filesystem::path aside = folder / "pool.json.journal.damaged";
    std::string damaged = Record(2);
    damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x40);
    const std::string journal_bytes = Record(1) + damaged + Record(3);
    WriteFileText(journal, journal_bytes);
    WriteFileText(aside, "earlier damage");
    ReadOnlyFolder read_only(folder);
    if (!read_only.Made()) GTEST_SKIP() << "no way to make a folder read-only here";

    const std::string line = "[mempool] warn: dropped 1 damaged records in " + journal.string() +
                             ", their bytes left in place: " + journal.string() +
                             ": failed to open temp file for write (a copy of them is in " + aside.string() + ")\n";
    RpcNode node({"--disable-wallet", "--mempool-persist-path", pool_file.string()});
    for (int start = 1; start <= 3; ++start) {
        if (start > 1) node.Restart();
        const std::string err = node.process().err();
        EXPECT_EQ(Occurrences(err, line), 1U) << "start " << start << ": " << err;
        EXPECT_EQ(ReadFileText(aside), "earlier damage" + damaged) << "start " << start;
        EXPECT_EQ(ReadFileText(journal), journal_bytes) << "start " << start;
        node.Stop();
    }
}

}  // namespace
}  // namespace brivane::test
