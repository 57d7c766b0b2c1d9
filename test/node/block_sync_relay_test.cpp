// Transaction relay of the block sync manager against fake peers: TX payloads, refused
// transactions, the size of a GETDATA built from one INV, serving the pool, the per-peer relay
// cap with the queue that holds what it keeps back, and the bounded memory of refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/peer_session_clock.h"
#include "node/block_sync_test_util.h"
#include "primitives/transaction_serialize.h"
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
    SyncNode node;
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
    SyncNode node;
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
    SyncNode node;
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
    SyncNode node;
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
    SyncNode node;
    FakePeer peer(node);
    const uint64_t id = node.OnlyPeerId();

    const auto begin = std::chrono::steady_clock::now();
    const BlockSyncManager::RelayResult burst = RelayNumbered(node.sync, 0, 1000);
    BlockSyncTestAccess::HoldRelayWindow(node.sync, id);
    const bool one_window = std::chrono::steady_clock::now() - begin < 900ms;
    EXPECT_EQ(burst.sent + burst.queued, 1000U);
    EXPECT_EQ(burst.dropped, 0U);
    if (one_window) {
        EXPECT_EQ(burst.sent, 64U);
    } else {
        EXPECT_LE(burst.sent, 128U);
    }
    const std::vector<net::Message> invs = peer.CollectBeforePong(net::MessageType::Inv);
    EXPECT_EQ(invs.size(), burst.sent);
    ASSERT_FALSE(invs.empty());
    EXPECT_EQ(HashesOf(ItemsOf(invs.front())), std::vector<primitives::Hash256>{NumberedHash(0)});
    EXPECT_EQ(node.Score(), 0);
}

TEST(BlockSyncRelay, TheInvLimitLowersTheRelayCapAndZeroLiftsIt) {
    SyncNode node;
    FakePeer peer(node);
    const uint64_t id = node.OnlyPeerId();

    node.sync.SetRateLimits(10, 200, 50, 0, 200);
    const auto begin = std::chrono::steady_clock::now();
    const BlockSyncManager::RelayResult lowered = RelayNumbered(node.sync, 0, 100);
    BlockSyncTestAccess::HoldRelayWindow(node.sync, id);
    EXPECT_EQ(lowered.sent + lowered.queued, 100U);
    if (std::chrono::steady_clock::now() - begin < 900ms) {
        EXPECT_EQ(lowered.sent, 10U);
    }
    EXPECT_EQ(peer.CollectBeforePong(net::MessageType::Inv).size(), lowered.sent);

    // Without a cap what waits goes at once, and nothing waits any more.
    node.sync.SetRateLimits(0, 200, 50, 0, 200);
    BlockSyncTestAccess::OpenRelayWindow(node.sync, id);
    const std::vector<primitives::Hash256> rest = AnnouncedTxids(peer, lowered.queued, 10s);
    ASSERT_EQ(rest.size(), lowered.queued);
    EXPECT_EQ(rest.front(), NumberedHash(static_cast<uint32_t>(lowered.sent)));
    EXPECT_EQ(rest.back(), NumberedHash(99));
    const BlockSyncManager::RelayResult open = RelayNumbered(node.sync, 1000, 100);
    EXPECT_EQ(open.sent, 100U);
    EXPECT_EQ(open.queued, 0U);
    EXPECT_EQ(AnnouncedTxids(peer, 100, 10s).size(), 100U);
    EXPECT_EQ(node.Score(), 0);
}

TEST(BlockSyncRelay, AHeldBackAnnouncementIsPassedOverWhenThePeerLearntOfItOrThePoolLostIt) {
    FakePool pool;  // outlives the node, whose handlers reach it
    SyncNode node;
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
    EXPECT_EQ(AnnouncedTxids(peer, 2, 10s), (std::vector<primitives::Hash256>{again.GetTxid(), plain.GetTxid()}));
    EXPECT_TRUE(peer.CollectBeforePong(net::MessageType::Inv).empty());
}

TEST(BlockSyncRelay, ABurstPastTheCapReachesThePeerInOrderAtTheCapsPace) {
    SyncNode node;
    FakePeer peer(node);
    (void)node.OnlyPeerId();
    constexpr uint32_t kBurst = 200;
    std::vector<primitives::Hash256> burst;
    for (uint32_t i = 0; i < kBurst; ++i) burst.push_back(NumberedHash(i));

    const auto begin = std::chrono::steady_clock::now();
    std::size_t sent_at_once = 0;
    for (const primitives::Hash256& txid : burst) sent_at_once += node.sync.RelayTransaction(txid, false);
    EXPECT_GE(sent_at_once, 64U);
    EXPECT_LT(sent_at_once, static_cast<std::size_t>(kBurst));
    const std::vector<primitives::Hash256> announced = AnnouncedTxids(peer, kBurst, 20s);
    EXPECT_EQ(announced.size(), burst.size());
    EXPECT_TRUE(announced == burst) << "not in the order relayed";
    // 200 at 64 a window take four windows, each opening a second after the one before.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 3s);
    EXPECT_EQ(node.Score(), 0);
}

TEST(BlockSyncRelay, RefusalsAreForgottenWhenExpiredAndCappedAt50000) {
    SyncNode node;
    BlockSyncManager& sync = node.sync;
    const uint32_t cap = static_cast<uint32_t>(BlockSyncManager::kMaxRecentRejects);
    // Expiry times an hour ahead, so that a stall pass (which purges what has expired by the
    // clock) cannot drop entries while the table fills.
    const int64_t base = net::SteadyClockNanos() + 3600 * BlockSyncManager::kSecondNanos;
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
