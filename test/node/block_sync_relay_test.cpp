// Transaction relay of the block sync manager against fake peers: TX payloads, refused
// transactions, the size of a GETDATA built from one INV, serving the pool, the per-peer relay
// cap with the queue that holds what it keeps back (fresh ahead of rebroadcast, no child ahead
// of its parent), and the bounded memory of refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "net/peer_session_clock.h"
#include "node/block_sync_test_util.h"
#include "node/tx_relay_test_access.h"
#include "primitives/transaction_serialize.h"
#include "test_util/manual_clock.h"
#include "util/hex.h"

namespace brivane::node {
namespace {

using namespace std::chrono_literals;
using sync_test::AnnouncedTxids;
using sync_test::FakePeer;
using sync_test::ItemsOf;
using sync_test::PingAnswered;
using sync_test::RawMessage;
using sync_test::SyncNode;

constexpr uint32_t kInvTx = static_cast<uint32_t>(net::InvType::Tx);

primitives::Hash256 NumberedHash(uint32_t n) {
    primitives::Hash256 hash;
    for (std::size_t i = 0; i < 4; ++i) hash[i] = static_cast<uint8_t>(n >> (8 * i));
    hash[31] = 0xa5;
    return hash;
}

primitives::CTransaction SampleTx(uint32_t n) {
    primitives::CTransaction tx;
    primitives::CTxIn input;
    input.prevout = primitives::COutPoint{NumberedHash(n), 0};
    tx.vin.push_back(input);
    tx.vout.push_back(primitives::CTxOut{1000, {0x51}});
    return tx;
}

std::vector<uint8_t> Bytes(const primitives::CTransaction& tx) {
    std::vector<uint8_t> bytes;
    primitives::SerializeTransaction(tx, bytes, true);
    return bytes;
}

std::string Hex(const primitives::Hash256& hash) { return util::HexEncode(hash.span()); }

net::Message InvOf(const std::vector<primitives::Hash256>& txids) {
    std::vector<net::InvItem> items;
    for (const primitives::Hash256& txid : txids) items.push_back(net::InvItem{kInvTx, txid});
    return net::MakeInvMessage(items);
}

std::vector<primitives::Hash256> HashesOf(const std::vector<net::InvItem>& items) {
    std::vector<primitives::Hash256> hashes;
    for (const net::InvItem& item : items) hashes.push_back(item.hash);
    return hashes;
}

// A stand-in for the pool behind the two providers and the transaction handler.
class FakePool {
public:
    void Install(BlockSyncManager& sync) {
        sync.SetTxProviders(
            [this](const primitives::Hash256& txid) {
                std::lock_guard lock(mutex);
                return txs.find(txid) != txs.end();
            },
            [this](const primitives::Hash256& txid, std::vector<uint8_t>* out) {
                std::lock_guard lock(mutex);
                const auto it = txs.find(txid);
                if (it == txs.end() || out == nullptr) return false;
                *out = it->second;
                return true;
            });
        sync.SetTxHandler([this](const primitives::CTransaction& tx, std::string* reason) {
            std::lock_guard lock(mutex);
            ++offered;
            if (!accept) {
                if (reason != nullptr) *reason = refusal;
                return false;
            }
            txs[tx.GetTxid()] = Bytes(tx);
            return true;
        });
    }
    void Add(const primitives::CTransaction& tx) {
        std::lock_guard lock(mutex);
        txs[tx.GetTxid()] = Bytes(tx);
    }
    void Remove(const primitives::Hash256& txid) {
        std::lock_guard lock(mutex);
        txs.erase(txid);
    }
    int Offered() {
        std::lock_guard lock(mutex);
        return offered;
    }
    void Refuse(const std::string& reason) {
        std::lock_guard lock(mutex);
        accept = false;
        refusal = reason;
    }

private:
    std::mutex mutex;
    std::unordered_map<primitives::Hash256, std::vector<uint8_t>, primitives::Hash256Hasher> txs;
    int offered = 0;
    bool accept = true;
    std::string refusal;
};

TEST(BlockSyncRelay, TxPayloadsGetTheirScoresAndTextsAndOnlySoundOnesReachTheHandler) {
    FakePool pool;
    test::ManualClock clock;
    SyncNode node(clock);
    FakePeer peer(node);
    const std::string prefix = "[sync] peer " + std::to_string(node.OnlyPeerId());

    // Without a handler TX messages are dropped unread, whatever their size.
    peer.Send(RawMessage(net::MessageType::Tx, std::vector<uint8_t>(1'000'001, 0)));
    ASSERT_TRUE(PingAnswered(peer, 1));
    EXPECT_EQ(node.Score(), 0);

    pool.Install(node.sync);
    std::vector<uint8_t> trailing = Bytes(SampleTx(1));
    trailing.push_back(0);
    const struct {
        const char* name;
        std::vector<uint8_t> payload;
        int32_t score;
        std::string line;
    } cases[] = {
        {"one byte over the limit", std::vector<uint8_t>(1'000'001, 0), 20,
         prefix + " sent oversized transaction (1000001 bytes)\n"},
        {"at the limit, parsed", std::vector<uint8_t>(1'000'000, 0xff), 10,
         prefix + " sent malformed transaction payload\n"},
        {"one trailing byte", trailing, 10, prefix + " sent malformed transaction payload\n"},
        {"empty", {}, 10, prefix + " sent malformed transaction payload\n"},
    };
    int32_t expected = 0;
    for (const auto& entry : cases) {
        testing::internal::CaptureStderr();
        peer.Send(RawMessage(net::MessageType::Tx, entry.payload));
        EXPECT_TRUE(PingAnswered(peer, 2)) << entry.name;
        const std::string log = testing::internal::GetCapturedStderr();
        expected += entry.score;
        EXPECT_EQ(node.Score(), expected) << entry.name;
        EXPECT_NE(log.find(entry.line), std::string::npos) << entry.name << ": " << log;
    }
    EXPECT_EQ(pool.Offered(), 0);

    peer.Send(net::MakeTxMessage(Bytes(SampleTx(2))));
    ASSERT_TRUE(PingAnswered(peer, 3));
    EXPECT_EQ(pool.Offered(), 1);
    EXPECT_EQ(node.Score(), expected);
}

TEST(BlockSyncRelay, ARefusedTransactionIsNotRequestedUntilItsMemoryExpires) {
    FakePool pool;  // outlives the node, whose handlers reach it
    test::ManualClock clock;
    SyncNode node(clock);
    pool.Install(node.sync);
    pool.Refuse("");
    FakePeer peer(node);
    const uint64_t id = node.OnlyPeerId();
    const primitives::CTransaction refused = SampleTx(1);
    const primitives::Hash256 other = NumberedHash(99);

    testing::internal::CaptureStderr();
    peer.Send(net::MakeTxMessage(Bytes(refused)));
    ASSERT_TRUE(PingAnswered(peer, 1));
    const std::string log = testing::internal::GetCapturedStderr();
    // An empty reason is logged as "rejected"; a refusal costs no score.
    EXPECT_NE(log.find("[relay] peer " + std::to_string(id) + " tx " + Hex(refused.GetTxid()) +
                       " rejected: rejected\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(node.Score(), 0);

    peer.Send(InvOf({refused.GetTxid(), other}));
    std::vector<net::Message> requests = peer.CollectBeforePong(net::MessageType::GetData);
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(HashesOf(ItemsOf(requests[0])), std::vector<primitives::Hash256>{other});

    // Once the memory has expired, the next announcement asks for it again.
    BlockSyncTestAccess::RememberReject(node.sync, refused.GetTxid(), 1);
    peer.Send(InvOf({refused.GetTxid()}));
    requests = peer.CollectBeforePong(net::MessageType::GetData);
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(HashesOf(ItemsOf(requests[0])), std::vector<primitives::Hash256>{refused.GetTxid()});
    EXPECT_FALSE(BlockSyncTestAccess::HasReject(node.sync, refused.GetTxid()));

    // A refused transaction sent again still reaches the handler.
    peer.Send(net::MakeTxMessage(Bytes(refused)));
    ASSERT_TRUE(PingAnswered(peer, 2));
    EXPECT_EQ(pool.Offered(), 2);
}

TEST(BlockSyncRelay, OneInvRequestsAtMost64TransactionsAndTheRestLater) {
    FakePool pool;  // outlives the node, whose handlers reach it
    test::ManualClock clock;
    SyncNode node(clock);
    pool.Install(node.sync);
    const primitives::CTransaction held = SampleTx(1000);
    pool.Add(held);
    FakePeer peer(node);
    (void)node.OnlyPeerId();

    std::vector<primitives::Hash256> announced{held.GetTxid()};
    for (uint32_t i = 0; i < 100; ++i) announced.push_back(NumberedHash(i));
    peer.Send(InvOf(announced));
    std::vector<net::Message> requests = peer.CollectBeforePong(net::MessageType::GetData);
    ASSERT_EQ(requests.size(), 1U);
    // The pool's own transaction is not asked for; the first 64 unknown ones are.
    const std::vector<primitives::Hash256> first(announced.begin() + 1, announced.begin() + 65);
    EXPECT_EQ(HashesOf(ItemsOf(requests[0])), first);

    // Announced again: the 64 are still outstanding, the other 36 were left unrequested.
    peer.Send(InvOf(announced));
    requests = peer.CollectBeforePong(net::MessageType::GetData);
    ASSERT_EQ(requests.size(), 1U);
    const std::vector<primitives::Hash256> rest(announced.begin() + 65, announced.end());
    EXPECT_EQ(HashesOf(ItemsOf(requests[0])), rest);
    EXPECT_EQ(node.Score(), 0);
}

TEST(BlockSyncRelay, GetDataServesPoolTransactionsAndMarksThemKnown) {
    FakePool pool;  // outlives the node, whose handlers reach it
    test::ManualClock clock;
    SyncNode node(clock);
    pool.Install(node.sync);
    const primitives::CTransaction tx = SampleTx(5);
    pool.Add(tx);
    FakePeer peer(node);
    const uint64_t id = node.OnlyPeerId();

    testing::internal::CaptureStderr();
    peer.Send(net::MakeGetDataMessage({net::InvItem{kInvTx, NumberedHash(6)}, net::InvItem{kInvTx, tx.GetTxid()}}));
    const std::vector<net::Message> served = peer.CollectBeforePong(net::MessageType::Tx);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(served.size(), 1U);
    EXPECT_EQ(served[0].payload, Bytes(tx));
    EXPECT_NE(log.find("[relay] peer " + std::to_string(id) + " requested tx " + Hex(tx.GetTxid()) + "\n"),
              std::string::npos)
        << log;

    // The peer asked for it, so it is not announced to it again unless the pool is rebroadcast.
    EXPECT_EQ(node.sync.RelayTransaction(tx.GetTxid(), false), 0U);
    EXPECT_EQ(node.sync.RelayTransaction(tx.GetTxid(), true), 1U);
    EXPECT_EQ(peer.CollectBeforePong(net::MessageType::Inv).size(), 1U);
}

// Relays NumberedHash(first) to NumberedHash(first + count - 1), fresh; what became of them.
BlockSyncManager::RelayResult RelayNumbered(BlockSyncManager& sync, uint32_t first, uint32_t count) {
    BlockSyncManager::RelayResult total;
    for (uint32_t i = first; i < first + count; ++i) {
        const BlockSyncManager::RelayResult result = sync.Relay(NumberedHash(i), false);
        total.sent += result.sent;
        total.queued += result.queued;
        total.dropped += result.dropped;
    }
    return total;
}

TEST(BlockSyncRelay, RelayingAThousandTransactionsInOneSecondSendsAtMost64InvsToAPeerAndQueuesTheRest) {
    // The clock stands still: the whole burst falls into one window.
    test::ManualClock clock;
    SyncNode node(clock);
    FakePeer peer(node);
    const uint64_t id = node.OnlyPeerId();

    const BlockSyncManager::RelayResult burst = RelayNumbered(node.sync, 0, 1000);
    BlockSyncTestAccess::HoldRelayWindow(node.sync, id);
    EXPECT_EQ(burst.sent + burst.queued, 1000U);
    EXPECT_EQ(burst.dropped, 0U);
    EXPECT_EQ(burst.sent, 64U);
    const std::vector<net::Message> invs = peer.CollectBeforePong(net::MessageType::Inv);
    EXPECT_EQ(invs.size(), burst.sent);
    ASSERT_FALSE(invs.empty());
    EXPECT_EQ(HashesOf(ItemsOf(invs.front())), std::vector<primitives::Hash256>{NumberedHash(0)});
    EXPECT_EQ(node.Score(), 0);
}

TEST(BlockSyncRelay, TheInvLimitLowersTheRelayCapAndZeroLiftsIt) {
    // The clock stands still: the burst falls into one window.
    test::ManualClock clock;
    SyncNode node(clock);
    FakePeer peer(node);
    const uint64_t id = node.OnlyPeerId();

    node.sync.SetRateLimits(10, 200, 50, 0, 200);
    const BlockSyncManager::RelayResult lowered = RelayNumbered(node.sync, 0, 100);
    BlockSyncTestAccess::HoldRelayWindow(node.sync, id);
    EXPECT_EQ(lowered.sent + lowered.queued, 100U);
    EXPECT_EQ(lowered.sent, 10U);
    EXPECT_EQ(peer.CollectBeforePong(net::MessageType::Inv).size(), lowered.sent);

    // Without a cap what waits goes at once, and nothing waits any more.
    node.sync.SetRateLimits(0, 200, 50, 0, 200);
    BlockSyncTestAccess::OpenRelayWindow(node.sync, id);
    const std::vector<primitives::Hash256> rest = AnnouncedTxids(peer, lowered.queued, sync_test::kOrderingLimit);
    ASSERT_EQ(rest.size(), lowered.queued);
    EXPECT_EQ(rest.front(), NumberedHash(static_cast<uint32_t>(lowered.sent)));
    EXPECT_EQ(rest.back(), NumberedHash(99));
    const BlockSyncManager::RelayResult open = RelayNumbered(node.sync, 1000, 100);
    EXPECT_EQ(open.sent, 100U);
    EXPECT_EQ(open.queued, 0U);
    EXPECT_EQ(AnnouncedTxids(peer, 100, sync_test::kOrderingLimit).size(), 100U);
    EXPECT_EQ(node.Score(), 0);
}

TEST(BlockSyncRelay, AHeldBackAnnouncementIsPassedOverWhenThePeerLearntOfItOrThePoolLostIt) {
    FakePool pool;  // outlives the node, whose handlers reach it
    test::ManualClock clock;
    SyncNode node(clock);
    pool.Install(node.sync);
    FakePeer peer(node);
    const uint64_t id = node.OnlyPeerId();
    const primitives::CTransaction learnt = SampleTx(1);  // the peer announces it meanwhile
    const primitives::CTransaction gone = SampleTx(2);    // leaves the pool meanwhile
    const primitives::CTransaction again = SampleTx(3);   // rebroadcast: announced even though known
    const primitives::CTransaction plain = SampleTx(4);
    for (const primitives::CTransaction* tx : {&learnt, &gone, &again, &plain}) pool.Add(*tx);

    BlockSyncTestAccess::HoldRelayWindow(node.sync, id);
    for (const primitives::CTransaction* tx : {&learnt, &gone, &again, &plain}) {
        const BlockSyncManager::RelayResult result = node.sync.Relay(tx->GetTxid(), tx == &again);
        EXPECT_EQ(result.sent, 0U);
        EXPECT_EQ(result.queued, 1U);
    }
    peer.Send(InvOf({learnt.GetTxid(), again.GetTxid()}));
    EXPECT_TRUE(peer.CollectBeforePong(net::MessageType::GetData).empty());
    pool.Remove(gone.GetTxid());

    BlockSyncTestAccess::OpenRelayWindow(node.sync, id);
    // The fresh one goes ahead of the rebroadcast.
    EXPECT_EQ(AnnouncedTxids(peer, 2, sync_test::kOrderingLimit),
              (std::vector<primitives::Hash256>{plain.GetTxid(), again.GetTxid()}));
    EXPECT_TRUE(peer.CollectBeforePong(net::MessageType::Inv).empty());
}

TEST(BlockSyncRelay, ABurstPastTheCapReachesThePeerInOrderAtTheCapsPace) {
    test::ManualClock clock;
    SyncNode node(clock);
    FakePeer peer(node);
    const uint64_t id = node.OnlyPeerId();
    constexpr uint32_t kBurst = 200;
    std::vector<primitives::Hash256> burst;
    for (uint32_t i = 0; i < kBurst; ++i) burst.push_back(NumberedHash(i));

    const int64_t begin = clock.NowNanos();
    std::size_t sent_at_once = 0;
    for (const primitives::Hash256& txid : burst) sent_at_once += node.sync.RelayTransaction(txid, false);
    EXPECT_GE(sent_at_once, 64U);
    EXPECT_LT(sent_at_once, static_cast<std::size_t>(kBurst));
    // The relay thread's rounds, on the clock moved in steps of a tenth of a second, until the
    // queue is empty (at most 20 s).
    while (TxRelayTestAccess::QueueSize(node.sync, id) > 0 && clock.NowNanos() - begin < 20 * BlockSyncManager::kSecondNanos) {
        clock.Advance(BlockSyncManager::kSecondNanos / 10);
        BlockSyncTestAccess::RelayPass(node.sync);
    }
    const int64_t emptied = clock.NowNanos() - begin;
    const std::vector<primitives::Hash256> announced = AnnouncedTxids(peer, kBurst, sync_test::kOrderingLimit);
    EXPECT_EQ(announced.size(), burst.size());
    EXPECT_TRUE(announced == burst) << "not in the order relayed";
    // 200 at 64 a window take four windows, each opening a second after the one before.
    EXPECT_GE(emptied, 3 * BlockSyncManager::kSecondNanos);
    EXPECT_EQ(node.Score(), 0);
}

TEST(BlockSyncRelay, AFreshAnnouncementGoesAheadOfAFullRebroadcastBacklogWithinAWindow) {
    test::ManualClock clock;
    SyncNode node(clock);
    FakePeer peer(node);
    const uint64_t id = node.OnlyPeerId();

    // A rebroadcast pass of a pool far larger than the peer's queue, its window used up.
    BlockSyncTestAccess::HoldRelayWindow(node.sync, id);
    BlockSyncManager::RelayResult pass;
    for (uint32_t i = 0; i < 5'000; ++i) {
        const BlockSyncManager::RelayResult result = node.sync.Relay(NumberedHash(i), true);
        pass.queued += result.queued;
        pass.dropped += result.dropped;
    }
    EXPECT_GT(pass.dropped, 0U);
    EXPECT_EQ(pass.queued + pass.dropped, 5'000U);

    // A fresh payment still finds room, and leaves first when the window opens.
    const primitives::Hash256 fresh = NumberedHash(100'000);
    const BlockSyncManager::RelayResult result = node.sync.Relay(fresh, false);
    EXPECT_EQ(result.queued, 1U);
    EXPECT_EQ(result.dropped, 0U);
    BlockSyncTestAccess::OpenRelayWindow(node.sync, id);
    std::vector<primitives::Hash256> expected{fresh};
    for (uint32_t i = 0; i < BlockSyncManager::kMaxRelaysPerWindow - 1; ++i) expected.push_back(NumberedHash(i));
    EXPECT_EQ(AnnouncedTxids(peer, expected.size(), sync_test::kOrderingLimit), expected);

    // With the backlog using every window as it opens, the next payment is announced in the
    // next one, within a second: the relay thread's rounds, on the clock moved in steps of a
    // tenth of a second, each followed by what the peer was sent (at most 5 s).
    const primitives::Hash256 next = NumberedHash(100'001);
    const int64_t relayed = clock.NowNanos();
    node.sync.Relay(next, false);
    bool seen = false;
    while (!seen && clock.NowNanos() - relayed < 5 * BlockSyncManager::kSecondNanos) {
        clock.Advance(BlockSyncManager::kSecondNanos / 10);
        BlockSyncTestAccess::RelayPass(node.sync);
        for (const net::Message& inv : peer.CollectBeforePong(net::MessageType::Inv)) {
            for (const net::InvItem& item : ItemsOf(inv)) seen = seen || item.hash == next;
        }
    }
    ASSERT_TRUE(seen);
    // A window is a second. The backlog alone would take 30 s.
    EXPECT_LE(clock.NowNanos() - relayed, BlockSyncManager::kSecondNanos);
    EXPECT_GT(TxRelayTestAccess::QueueSize(node.sync, id), 0U) << "the backlog should still wait";
    EXPECT_EQ(node.Score(), 0);
}

TEST(BlockSyncRelay, NoPeerHearsOfAChildBeforeItsParentUnderABurstPastItsQueue) {
    test::ManualClock clock;
    SyncNode node(clock);
    node.sync.SetTxProviders([](const primitives::Hash256&) { return true; },
                             [](const primitives::Hash256&, std::vector<uint8_t>*) { return false; });
    std::vector<std::unique_ptr<FakePeer>> peers;
    for (const char* source : {"127.0.1.1", "127.0.2.1", "127.0.3.1"}) {
        peers.push_back(std::make_unique<FakePeer>(node, source));
    }
    ASSERT_TRUE(sync_test::WaitFor([&] { return node.sync.GetPeerStats().size() == peers.size(); }));
    // Small queues and a low cap, so that windows open and queues overflow during the burst.
    node.sync.SetRateLimits(16, 200, 50, 0, 200);
    for (const BlockSyncManager::PeerSyncStats& stats : node.sync.GetPeerStats()) {
        TxRelayTestAccess::SetQueueBounds(node.sync, stats.id, {.fresh = 8, .rebroadcast = 8, .owed = 16});
    }

    // 100 families of three (parent, child, grandchild spending both), relayed as a pool would
    // admit them but interleaved, so that a parent and its children are often far apart.
    constexpr uint32_t kFamilies = 100;
    std::unordered_map<primitives::Hash256, std::vector<primitives::Hash256>, primitives::Hash256Hasher> parents_of;
    const auto member = [](uint32_t family, uint32_t generation) { return NumberedHash(family * 4 + generation); };
    for (uint32_t step = 0; step < kFamilies + 2; ++step) {
        for (uint32_t generation = 0; generation < 3; ++generation) {
            if (step < generation || step - generation >= kFamilies) continue;
            const uint32_t family = step - generation;
            std::vector<primitives::Hash256> spends;
            if (generation >= 1) spends.push_back(member(family, generation - 1));
            if (generation == 2) spends.push_back(member(family, 0));
            parents_of[member(family, generation)] = spends;
            node.sync.Relay(member(family, generation), false, spends);
        }
        // 20 ms pass between steps, and the relay thread's round looks at the windows.
        clock.Advance(20ms);
        BlockSyncTestAccess::RelayPass(node.sync);
    }
    // The relay thread's rounds, on the clock moved in steps of a tenth of a second, until every
    // queue is empty (at most 10 s).
    std::vector<uint64_t> ids;
    for (const BlockSyncManager::PeerSyncStats& stats : node.sync.GetPeerStats()) ids.push_back(stats.id);
    const auto queued = [&] {
        std::size_t total = 0;
        for (const uint64_t id : ids) total += TxRelayTestAccess::QueueSize(node.sync, id);
        return total;
    };
    const int64_t burst_end = clock.NowNanos();
    while (queued() > 0 && clock.NowNanos() - burst_end < 10 * BlockSyncManager::kSecondNanos) {
        clock.Advance(BlockSyncManager::kSecondNanos / 10);
        BlockSyncTestAccess::RelayPass(node.sync);
    }
    ASSERT_EQ(queued(), 0U);
    // Whatever the relay thread took last is on the sessions.
    ASSERT_TRUE(TxRelayTestAccess::WaitQueuesSent(node.sync, sync_test::kOrderingLimit));

    for (std::size_t p = 0; p < peers.size(); ++p) {
        std::unordered_set<primitives::Hash256, primitives::Hash256Hasher> heard;
        std::size_t orphans = 0;
        for (const net::Message& inv : peers[p]->CollectBeforePong(net::MessageType::Inv)) {
            for (const net::InvItem& item : ItemsOf(inv)) {
                for (const primitives::Hash256& parent : parents_of.at(item.hash)) orphans += heard.contains(parent) ? 0U : 1U;
                EXPECT_TRUE(heard.insert(item.hash).second) << "announced twice";
            }
        }
        EXPECT_EQ(orphans, 0U) << "peer " << p;
        // Far more than the queue holds went out as the windows opened, and not all of the burst.
        EXPECT_GT(heard.size(), 40U) << "peer " << p;
        EXPECT_LT(heard.size(), 3U * kFamilies) << "peer " << p;
    }
    EXPECT_EQ(node.Score(), 0);
}

TEST(BlockSyncRelay, RefusalsAreForgottenWhenExpiredAndCappedAt50000) {
    test::ManualClock clock;
    SyncNode node(clock);
    BlockSyncManager& sync = node.sync;
    const uint32_t cap = static_cast<uint32_t>(BlockSyncManager::kMaxRecentRejects);
    // Expiry times an hour ahead, so that the stall pass below (which purges what has expired by
    // the clock) drops none of them.
    const int64_t base = clock.NowNanos() + 3600 * BlockSyncManager::kSecondNanos;
    for (uint32_t i = 0; i < cap; ++i) BlockSyncTestAccess::RememberReject(sync, NumberedHash(i), base + 1000 + i);
    // Refused again later: entry 0 now expires last, so entry 1 expires first.
    BlockSyncTestAccess::RememberReject(sync, NumberedHash(0), base + 1'000'000'000);
    BlockSyncTestAccess::StallPass(sync);
    EXPECT_EQ(BlockSyncTestAccess::RejectCount(sync), cap);

    BlockSyncTestAccess::RememberReject(sync, NumberedHash(cap), base + 2'000'000);
    EXPECT_EQ(BlockSyncTestAccess::RejectCount(sync), cap);
    EXPECT_FALSE(BlockSyncTestAccess::HasReject(sync, NumberedHash(1)));
    EXPECT_TRUE(BlockSyncTestAccess::HasReject(sync, NumberedHash(0)));
    EXPECT_TRUE(BlockSyncTestAccess::HasReject(sync, NumberedHash(2)));
    EXPECT_TRUE(BlockSyncTestAccess::HasReject(sync, NumberedHash(cap)));

    // The purge drops what has expired at `now` (an entry expiring exactly then included).
    BlockSyncTestAccess::PurgeRejects(sync, base + 1100);
    EXPECT_EQ(BlockSyncTestAccess::RejectCount(sync), cap - 99);
    EXPECT_FALSE(BlockSyncTestAccess::HasReject(sync, NumberedHash(100)));
    EXPECT_TRUE(BlockSyncTestAccess::HasReject(sync, NumberedHash(101)));
    BlockSyncTestAccess::PurgeRejects(sync, base + 1'000'000'000);
    EXPECT_EQ(BlockSyncTestAccess::RejectCount(sync), 0U);
}

}  // namespace
}  // namespace brivane::node
