#ifndef BRIVANE_TEST_RPC_MEMPOOL_JOURNAL_TEST_UTIL_H
#define BRIVANE_TEST_RPC_MEMPOOL_JOURNAL_TEST_UTIL_H

// Reading back what a mempool journal holds.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "primitives/hash256.h"
#include "rpc/mempool/persist_journal.h"

namespace brivane::test {

// Everything the journal at `path` replays (a test failure when the replay fails); the reader's
// report of damage is taken as delivered.
inline rpc::JournalContents ReadJournal(const std::filesystem::path& path) {
    rpc::MempoolJournal reader(path);
    rpc::JournalContents contents;
    std::string error;
    EXPECT_TRUE(reader.Replay(&contents, &error)) << error;
    reader.ReportDelivered();
    return contents;
}

// The transactions of the replayed records, in journal order.
inline std::vector<primitives::Hash256> Txids(const rpc::JournalContents& contents) {
    std::vector<primitives::Hash256> txids;
    for (const rpc::JournalRecord& record : contents.records) txids.push_back(record.tx.GetTxid());
    return txids;
}

}  // namespace brivane::test

#endif  // BRIVANE_TEST_RPC_MEMPOOL_JOURNAL_TEST_UTIL_H
