// The per-peer line of held-back transaction announcements: order, one entry per txid, the
// rebroadcast mark, fresh before rebroadcast, families kept whole, the owed line and the bounds.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <unordered_set>
#include <vector>

#include "node/tx_relay_queue.h"

namespace brivane::node {
namespace {

using Push = TxRelayQueue::Push;
using Entry = TxRelayQueue::Entry;
using TxidSet = std::unordered_set<primitives::Hash256, primitives::Hash256Hasher>;

primitives::Hash256 Txid(uint32_t n) {
    primitives::Hash256 hash;
    for (std::size_t i = 0; i < 4; ++i) hash[i] = static_cast<uint8_t>(n >> (8 * i));
    hash[31] = 0x3c;
    return hash;
}

Entry Fresh(uint32_t n, std::vector<uint32_t> parents = {}) {
    Entry entry{Txid(n), false, {}};
    for (const uint32_t parent : parents) entry.parents.push_back(Txid(parent));
    return entry;
}

Entry Rebroadcast(uint32_t n, std::vector<uint32_t> parents = {}) {
    Entry entry = Fresh(n, std::move(parents));
    entry.rebroadcast = true;
    return entry;
}

// Takes everything as the relay does: what the peer knows is passed over, and each entry
// announced becomes known to it. Fails when an entry leaves before a parent it waits for.
std::vector<Entry> Drain(TxRelayQueue& queue, TxidSet& known) {
    const TxRelayQueue::Reached reached = [&known](const primitives::Hash256& txid) { return known.contains(txid); };
    std::vector<Entry> taken;
    while (std::optional<Entry> entry = queue.Take(reached)) {
        if (!entry->rebroadcast && known.contains(entry->txid)) continue;
        for (const primitives::Hash256& parent : entry->parents) EXPECT_TRUE(known.contains(parent)) << taken.size();
        known.insert(entry->txid);
        taken.push_back(std::move(*entry));
    }
    EXPECT_TRUE(queue.Empty());
    return taken;
}

std::vector<Entry> Drain(TxRelayQueue& queue) {
    TxidSet known;
    return Drain(queue, known);
}

std::vector<primitives::Hash256> TxidsOf(const std::vector<Entry>& entries) {
    std::vector<primitives::Hash256> txids;
    for (const Entry& entry : entries) txids.push_back(entry.txid);
    return txids;
}

std::vector<primitives::Hash256> Txids(std::initializer_list<uint32_t> numbers) {
    std::vector<primitives::Hash256> txids;
    for (const uint32_t n : numbers) txids.push_back(Txid(n));
    return txids;
}

TEST(TxRelayQueue, EntriesLeaveFreshFirstInTheOrderGivenOnceEachKeepingTheRebroadcastMark) {
    TxRelayQueue queue;
    EXPECT_FALSE(queue.Take([](const primitives::Hash256&) { return false; }).has_value());
    EXPECT_EQ(queue.Add(Fresh(1)), Push::kQueued);
    EXPECT_EQ(queue.Add(Rebroadcast(2)), Push::kQueued);
    EXPECT_EQ(queue.Add(Fresh(3)), Push::kQueued);
    EXPECT_EQ(queue.Add(Rebroadcast(4)), Push::kQueued);
    // Given again: an entry keeps its lane and place; a rebroadcast marks it, a fresh relay does
    // not take the mark away but moves a waiting rebroadcast into the fresh lane.
    EXPECT_EQ(queue.Add(Rebroadcast(1)), Push::kAlreadyQueued);
    EXPECT_EQ(queue.Add(Fresh(2)), Push::kAlreadyQueued);
    EXPECT_EQ(queue.Size(), 4U);

    const std::vector<Entry> entries = Drain(queue);
    ASSERT_EQ(entries.size(), 4U);
    const struct {
        uint32_t txid;
        bool rebroadcast;
    } expected[] = {{1, true}, {3, false}, {2, true}, {4, true}};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].txid, Txid(expected[i].txid)) << i;
        EXPECT_EQ(entries[i].rebroadcast, expected[i].rebroadcast) << i;
    }
    // Once taken, a txid may be queued afresh.
    EXPECT_EQ(queue.Add(Fresh(1)), Push::kQueued);
}

TEST(TxRelayQueue, AFullRebroadcastLaneNeitherRefusesNorDelaysAFreshEntry) {
    TxRelayQueue queue;
    const uint32_t lane = static_cast<uint32_t>(TxRelayQueue::Bounds{}.rebroadcast);
    for (uint32_t i = 0; i < lane; ++i) ASSERT_EQ(queue.Add(Rebroadcast(i)), Push::kQueued);
    EXPECT_EQ(queue.Add(Rebroadcast(lane)), Push::kDropped);
    // A fresh entry that needs nothing first may go at once, ahead of the backlog...
    EXPECT_TRUE(queue.MaySendNow(Fresh(100'000)));
    EXPECT_FALSE(queue.MaySendNow(Rebroadcast(100'000)));
    // ...and when the window is closed it waits at the front.
    EXPECT_EQ(queue.Add(Fresh(100'000)), Push::kQueued);
    EXPECT_EQ(queue.Add(Fresh(100'001)), Push::kQueued);
    EXPECT_FALSE(queue.MaySendNow(Fresh(100'002)));
    const std::vector<Entry> entries = Drain(queue);
    ASSERT_EQ(entries.size(), lane + 2);
    EXPECT_EQ(entries[0].txid, Txid(100'000));
    EXPECT_EQ(entries[1].txid, Txid(100'001));
    EXPECT_EQ(entries[2].txid, Txid(0));
    EXPECT_EQ(entries.back().txid, Txid(lane - 1));
}

TEST(TxRelayQueue, AFreshChildPullsItsParentsOutOfTheRebroadcastLaneAheadOfIt) {
    TxRelayQueue queue;
    // 10 <- 11 <- 12 wait as rebroadcasts the peer lacks, behind an unrelated one.
    ASSERT_EQ(queue.Add(Rebroadcast(1)), Push::kQueued);
    ASSERT_EQ(queue.Add(Rebroadcast(10)), Push::kQueued);
    ASSERT_EQ(queue.Add(Rebroadcast(11, {10})), Push::kQueued);
    ASSERT_EQ(queue.Add(Rebroadcast(2)), Push::kQueued);
    ASSERT_EQ(queue.Add(Rebroadcast(12, {11})), Push::kQueued);
    ASSERT_EQ(queue.Add(Fresh(5)), Push::kQueued);
    // A child waits for a parent it lacks, so it is never sent at once.
    EXPECT_FALSE(queue.MaySendNow(Fresh(13, {12})));
    EXPECT_EQ(queue.Add(Fresh(13, {12})), Push::kQueued);
    EXPECT_EQ(TxidsOf(Drain(queue)), Txids({5, 10, 11, 12, 13, 1, 2}));
}

TEST(TxRelayQueue, AFullFreshLaneOwesWhatFollowsInOrderAndGivesUpOnlyPastTheOwedBound) {
    TxRelayQueue queue(TxRelayQueue::Bounds{.fresh = 3, .rebroadcast = 2, .owed = 4});
    const struct {
        Entry entry;
        Push push;
    } steps[] = {
        {Fresh(1), Push::kQueued},      {Fresh(2, {1}), Push::kQueued}, {Fresh(3), Push::kQueued},
        {Fresh(4, {3}), Push::kOwed},   {Fresh(5), Push::kOwed},        {Fresh(6, {5}), Push::kOwed},
        {Fresh(7, {2}), Push::kOwed},   {Fresh(8), Push::kDropped},     {Fresh(9, {8}), Push::kDropped},
        {Rebroadcast(20), Push::kQueued},
    };
    for (const auto& step : steps) EXPECT_EQ(queue.Add(step.entry), step.push) << static_cast<int>(step.entry.txid[0]);
    EXPECT_EQ(queue.Size(), 8U);
    // The rebroadcast waits behind everything fresh, owed entries included.
    EXPECT_EQ(TxidsOf(Drain(queue)), Txids({1, 2, 3, 4, 5, 6, 7, 20}));
}

TEST(TxRelayQueue, AChildOfAParentGivenUpIsGivenUpEvenAfterRoomOpens) {
    // The queue full when the parent came, a slot freed, then the child: it must not go alone.
    const TxRelayQueue::Bounds table[] = {{.fresh = 2, .rebroadcast = 2, .owed = 0},
                                          {.fresh = 2, .rebroadcast = 2, .owed = 2}};
    for (const TxRelayQueue::Bounds& bounds : table) {
        SCOPED_TRACE(bounds.owed);
        TxRelayQueue queue(bounds);
        TxidSet known;
        const TxRelayQueue::Reached reached = [&known](const primitives::Hash256& txid) {
            return known.contains(txid);
        };
        uint32_t next = 1;
        while (queue.Size() < bounds.fresh + bounds.owed) ASSERT_NE(queue.Add(Fresh(next++)), Push::kDropped);
        EXPECT_EQ(queue.Add(Fresh(100)), Push::kDropped);
        std::vector<primitives::Hash256> taken;
        for (int i = 0; i < 2; ++i) {
            const std::optional<Entry> entry = queue.Take(reached);
            ASSERT_TRUE(entry.has_value());
            known.insert(entry->txid);
            taken.push_back(entry->txid);
        }
        // Child and grandchild of the parent given up: both given up now or on the way out.
        queue.Add(Fresh(101, {100}));
        queue.Add(Fresh(102, {101}));
        for (const Entry& entry : Drain(queue, known)) taken.push_back(entry.txid);
        std::vector<primitives::Hash256> expected;
        for (uint32_t n = 1; n < next; ++n) expected.push_back(Txid(n));
        EXPECT_EQ(taken, expected);
    }
    // A rebroadcast child whose parent was given up is refused too.
    TxRelayQueue queue(TxRelayQueue::Bounds{.fresh = 2, .rebroadcast = 1, .owed = 0});
    ASSERT_EQ(queue.Add(Rebroadcast(1)), Push::kQueued);
    EXPECT_EQ(queue.Add(Rebroadcast(2)), Push::kDropped);
    EXPECT_EQ(queue.Add(Rebroadcast(3, {2})), Push::kDropped);
}

TEST(TxRelayQueue, AnOwedEntryThePeerLearntOfOrWhoseParentLeftThePoolIsJudgedAsItLeaves) {
    TxRelayQueue queue(TxRelayQueue::Bounds{.fresh = 1, .rebroadcast = 1, .owed = 4});
    ASSERT_EQ(queue.Add(Fresh(1)), Push::kQueued);
    ASSERT_EQ(queue.Add(Fresh(2)), Push::kOwed);      // the peer announces it meanwhile
    ASSERT_EQ(queue.Add(Fresh(3, {9})), Push::kOwed);  // 9 is mined meanwhile
    ASSERT_EQ(queue.Add(Fresh(4, {8})), Push::kOwed);  // 8 never reaches the peer
    TxidSet known{Txid(2), Txid(9)};
    EXPECT_EQ(TxidsOf(Drain(queue, known)), Txids({1, 3}));
}

TEST(TxRelayQueue, ARandomBurstWithDrainsBetweenKeepsEveryChildBehindItsParentsAndStaysBounded) {
    // Families of up to four generations, many more than the bounds hold, relayed fresh and
    // rebroadcast with announcements leaving at random moments, as a peer's windows open.
    std::mt19937 engine(58);
    const auto random = [&engine] { return static_cast<uint32_t>(engine()); };
    const TxRelayQueue::Bounds bounds{.fresh = 24, .rebroadcast = 16, .owed = 40};
    TxRelayQueue queue(bounds);
    TxidSet known;
    const TxRelayQueue::Reached reached = [&known](const primitives::Hash256& txid) { return known.contains(txid); };
    std::vector<std::vector<uint32_t>> parents_of;
    std::size_t announced = 0;
    std::size_t parentless_children = 0;
    const auto take_some = [&](std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            const std::optional<Entry> entry = queue.Take(reached);
            if (!entry) return;
            if (!entry->rebroadcast && known.contains(entry->txid)) continue;
            uint32_t n = 0;
            for (std::size_t b = 0; b < 4; ++b) n |= static_cast<uint32_t>(entry->txid[b]) << (8 * b);
            for (const uint32_t parent : parents_of[n]) parentless_children += known.contains(Txid(parent)) ? 0U : 1U;
            known.insert(entry->txid);
            ++announced;
        }
    };
    for (uint32_t n = 0; n < 3'000; ++n) {
        std::vector<uint32_t> parents;
        if (n > 0 && random() % 2 == 0) parents.push_back(n - 1 - random() % std::min<uint32_t>(n, 6));
        if (n > 1 && random() % 5 == 0) parents.push_back(n - 1 - random() % std::min<uint32_t>(n, 30));
        parents_of.push_back(parents);
        Entry entry = random() % 4 == 0 ? Rebroadcast(n) : Fresh(n);
        for (const uint32_t parent : parents) {
            if (!known.contains(Txid(parent))) entry.parents.push_back(Txid(parent));
        }
        queue.Add(std::move(entry));
        EXPECT_LE(queue.FreshSize(), bounds.fresh);
        EXPECT_LE(queue.RebroadcastSize(), bounds.rebroadcast);
        EXPECT_LE(queue.OwedSize(), bounds.owed);
        if (random() % 8 == 0) take_some(random() % 8);
    }
    take_some(10'000);
    EXPECT_TRUE(queue.Empty());
    EXPECT_EQ(parentless_children, 0U);
    // Some got through, and far from all of them: the bounds were exceeded throughout.
    EXPECT_GT(announced, 300U);
    EXPECT_LT(announced, 2'000U);
}

}  // namespace
}  // namespace brivane::node
