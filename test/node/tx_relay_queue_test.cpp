// The per-peer line of held-back transaction announcements: order, one entry per txid, the
// rebroadcast mark, and the bound that drops the newest.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "node/tx_relay_queue.h"

namespace brivane::node {
namespace {

primitives::Hash256 Txid(uint32_t n) {
    primitives::Hash256 hash;
    for (std::size_t i = 0; i < 4; ++i) hash[i] = static_cast<uint8_t>(n >> (8 * i));
    hash[31] = 0x3c;
    return hash;
}

std::vector<TxRelayQueue::Entry> Drain(TxRelayQueue& queue) {
    std::vector<TxRelayQueue::Entry> entries;
    while (const std::optional<TxRelayQueue::Entry> entry = queue.Take()) entries.push_back(*entry);
    return entries;
}

TEST(TxRelayQueue, EntriesLeaveInTheOrderGivenOnceEachKeepingTheRebroadcastMark) {
    TxRelayQueue queue;
    EXPECT_FALSE(queue.Take().has_value());
    EXPECT_EQ(queue.Add(Txid(1), false), TxRelayQueue::Push::kQueued);
    EXPECT_EQ(queue.Add(Txid(2), true), TxRelayQueue::Push::kQueued);
    EXPECT_EQ(queue.Add(Txid(3), false), TxRelayQueue::Push::kQueued);
    // Given again: the entry keeps its place; a rebroadcast marks it, a fresh relay does not
    // take the mark away.
    EXPECT_EQ(queue.Add(Txid(1), true), TxRelayQueue::Push::kAlreadyQueued);
    EXPECT_EQ(queue.Add(Txid(2), false), TxRelayQueue::Push::kAlreadyQueued);
    EXPECT_EQ(queue.Size(), 3U);

    const std::vector<TxRelayQueue::Entry> entries = Drain(queue);
    ASSERT_EQ(entries.size(), 3U);
    const struct {
        uint32_t txid;
        bool rebroadcast;
    } expected[] = {{1, true}, {2, true}, {3, false}};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].txid, Txid(expected[i].txid)) << i;
        EXPECT_EQ(entries[i].rebroadcast, expected[i].rebroadcast) << i;
    }
    // Once taken, a txid may be queued afresh.
    EXPECT_TRUE(queue.Empty());
    EXPECT_EQ(queue.Add(Txid(1), false), TxRelayQueue::Push::kQueued);
}

TEST(TxRelayQueue, AFullQueueRefusesTheNewestAndKeepsWhatWaitsAheadOfIt) {
    TxRelayQueue queue;
    const auto cap = static_cast<uint32_t>(TxRelayQueue::kMaxEntries);
    for (uint32_t i = 0; i < cap; ++i) ASSERT_EQ(queue.Add(Txid(i), false), TxRelayQueue::Push::kQueued);
    EXPECT_EQ(queue.Add(Txid(cap), false), TxRelayQueue::Push::kFull);
    EXPECT_EQ(queue.Add(Txid(cap), true), TxRelayQueue::Push::kFull);
    // What already waits is still known as waiting, even when full.
    EXPECT_EQ(queue.Add(Txid(cap - 1), true), TxRelayQueue::Push::kAlreadyQueued);
    EXPECT_EQ(queue.Size(), TxRelayQueue::kMaxEntries);

    // One taken makes room for one.
    ASSERT_EQ(queue.Take()->txid, Txid(0));
    EXPECT_EQ(queue.Add(Txid(cap + 1), false), TxRelayQueue::Push::kQueued);
    EXPECT_EQ(queue.Add(Txid(cap + 2), false), TxRelayQueue::Push::kFull);
    const std::vector<TxRelayQueue::Entry> entries = Drain(queue);
    ASSERT_EQ(entries.size(), TxRelayQueue::kMaxEntries);
    EXPECT_EQ(entries.front().txid, Txid(1));
    EXPECT_EQ(entries[entries.size() - 2].txid, Txid(cap - 1));
    EXPECT_TRUE(entries[entries.size() - 2].rebroadcast);
    EXPECT_EQ(entries.back().txid, Txid(cap + 1));
}

}  // namespace
}  // namespace brivane::node
