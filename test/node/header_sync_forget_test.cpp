// What the header store keeps and lets go: branches nobody serves are forgotten even while a
// session that serves nothing keeps showing them, a tip header an honest peer just sent is not
// forgotten before it had the chance to serve its block, and headers of blocks the chain holds are
// never charged to the peer that sent them.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "node/block_sync_test_util.h"
#include "primitives/block_serialize.h"
#include "test_util/manual_clock.h"

namespace brivane::node {
namespace header_sync_forget_test {

using namespace std::chrono_literals;
using brivane::test::ManualClock;
using sync_test::BlockMessage;
using sync_test::FakePeer;
using sync_test::ItemsOf;
using sync_test::kInvBlock;
using sync_test::SyncNode;

constexpr int64_t kSecond = BlockSyncManager::kSecondNanos;

// Whether the peer is asked for `hash` within `limit`; GETDATAs for other blocks are passed over.
bool AskedFor(FakePeer& peer, const primitives::Hash256& hash,
              std::chrono::milliseconds limit = sync_test::kOrderingLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return false;
        const std::optional<net::Message> request = peer.Next(net::MessageType::GetData, left);
        if (!request) return false;
        for (const net::InvItem& item : ItemsOf(*request)) {
            if (item.hash == hash) return true;
        }
    }
}

// The peer answers the next GETHEADERS it is sent with `headers`; false when none came.
bool AnswerHeaders(FakePeer& peer, const std::vector<primitives::CBlockHeader>& headers,
                   std::chrono::milliseconds limit = sync_test::kOrderingLimit) {
    if (!peer.Next(net::MessageType::GetHeaders, limit).has_value()) return false;
    peer.Send(net::MakeHeadersMessage(headers));
    return true;
}

// The id of the newest peer with sync state, once `count` peers have one.
uint64_t NewestId(SyncNode& node, std::size_t count) {
    EXPECT_TRUE(sync_test::WaitFor([&] { return node.sync.GetPeerStats().size() == count; }));
    uint64_t newest = 0;
    for (const BlockSyncManager::PeerSyncStats& stats : node.sync.GetPeerStats()) newest = std::max(newest, stats.id);
    return newest;
}

// Five peers fill the header store with branches of more work than the tip, forking at it, and
// never serve a block. With a session beside them that never sends a header and keeps announcing
// the five branch tips by INV, the honest peer's block is still taken, as without that session:
// a session that has delivered nothing keeps no branch in the store past its first grace.
TEST(HeaderSyncForget, AnInvOnlySessionDoesNotKeepWithheldBranchesInAFullStore) {
    constexpr std::size_t kFillers = 5;
    for (const bool with_announcer : {false, true}) {
        SCOPED_TRACE(with_announcer ? "with the INV-only session" : "without it");
        ManualClock clock;
        SyncNode node(clock);
        const primitives::CBlock genesis = node.Tip();
        const primitives::CBlock served = sync_test::Chain(genesis, 1)[0];
        // The clock stands still while the store fills: no peer's grace runs out meanwhile.
        std::array<std::vector<primitives::CBlockHeader>, kFillers> branches;
        std::size_t left = BlockSyncManager::kMaxStoredHeaders;
        for (std::size_t k = 0; k < kFillers; ++k) {
            const std::size_t size = left / (kFillers - k);
            branches[k] = test::HeaderBranch(genesis, size, static_cast<uint32_t>(20 + k));
            left -= size;
        }

        FakePeer honest(node, "127.0.0.1");
        ASSERT_TRUE(honest.Next(net::MessageType::GetHeaders).has_value());
        std::array<std::unique_ptr<FakePeer>, kFillers> fillers;
        for (std::size_t k = 0; k < kFillers; ++k) {
            fillers[k] = std::make_unique<FakePeer>(node, "127.0." + std::to_string(k + 1) + ".1");
            ASSERT_TRUE(AnswerHeaders(*fillers[k], branches[k]));
            // Handled in order: the PONG follows the batch.
            ASSERT_TRUE(sync_test::PingAnswered(*fillers[k], 0x60 + k)) << k;
        }
        ASSERT_EQ(BlockSyncTestAccess::StoredHeaders(node.sync), BlockSyncManager::kMaxStoredHeaders);

        std::unique_ptr<FakePeer> announcer;
        std::vector<net::InvItem> tips;
        for (const auto& branch : branches) tips.push_back(net::InvItem{kInvBlock, branch.back().GetHash()});
        if (with_announcer) {
            announcer = std::make_unique<FakePeer>(node, "127.0.9.1");
            const uint64_t announcer_id = NewestId(node, kFillers + 2);
            announcer->Send(net::MakeInvMessage(tips));
            ASSERT_TRUE(sync_test::WaitFor([&] {
                return std::all_of(tips.begin(), tips.end(), [&](const net::InvItem& tip) {
                    return BlockSyncTestAccess::ShowedBlock(node.sync, announcer_id, tip.hash);
                });
            }));
        }
        // Every filler has had its grace, and those asked for blocks the chance to serve them
        // (the requests allow only some of the branches to be asked at once).
        clock.Advance(BlockSyncManager::kMinSlowAnswerNanos + kSecond / 10);
        // The announcer keeps naming the tips, as it would every few seconds.
        if (announcer) {
            announcer->Send(net::MakeInvMessage(tips));
            ASSERT_TRUE(sync_test::PingAnswered(*announcer, 0x61));
        }

        honest.Send(net::MakeInvMessage({net::InvItem{kInvBlock, served.GetHash()}}));
        ASSERT_TRUE(AnswerHeaders(honest, {served}));
        ASSERT_TRUE(AskedFor(honest, served.GetHash())) << "the honest header was refused";
        honest.Send(BlockMessage(served));
        ASSERT_TRUE(sync_test::WaitFor([&] { return node.chain.GetHeight() == 1; }));
        EXPECT_LT(BlockSyncTestAccess::StoredHeaders(node.sync), BlockSyncManager::kMaxStoredHeaders);
        EXPECT_EQ(node.Score(), 0);
    }
}

// A peer that never delivered in its session (others were faster with every block) is the first
// and only one to send the header of the new tip block. Until it has had its chance to serve the
// block, the forget pass keeps the header, whether the block is asked of it now or not asked yet;
// once its request is past the lowest answer deadline, the header goes.
TEST(HeaderSyncForget, ATipHeaderJustSentIsNotForgottenAsWithheld) {
    enum class Chance { kAskedNow, kNotAskedYet, kAskedLongAgo };
    struct Case {
        const char* name;
        Chance chance;
    };
    for (const Case& c : {Case{"asked now", Chance::kAskedNow}, Case{"not asked yet", Chance::kNotAskedYet},
                          Case{"asked long ago", Chance::kAskedLongAgo}}) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        SyncNode node(clock);
        const std::vector<primitives::CBlock> blocks = sync_test::Chain(node.Tip(), 2);
        FakePeer fast(node, "127.0.0.1");
        ASSERT_TRUE(fast.Next(net::MessageType::GetHeaders).has_value());
        const uint64_t fast_id = node.OnlyPeerId();
        FakePeer beaten(node, "127.0.1.1");
        ASSERT_TRUE(beaten.Next(net::MessageType::GetHeaders).has_value());
        const uint64_t beaten_id = NewestId(node, 2);

        // Both show the first block; the fast peer is asked and delivers it.
        fast.Send(net::MakeHeadersMessage({blocks[0]}));
        ASSERT_TRUE(AskedFor(fast, blocks[0].GetHash()));
        beaten.Send(net::MakeHeadersMessage({blocks[0]}));
        ASSERT_TRUE(sync_test::PingAnswered(beaten, 0x62));
        fast.Send(BlockMessage(blocks[0]));
        ASSERT_TRUE(sync_test::WaitFor([&] { return node.chain.GetHeight() == 1; }));
        // The beaten peer showed a header and delivered nothing for longer than its grace.
        clock.Advance(BlockSyncManager::kMinSlowAnswerNanos + kSecond / 10);

        if (c.chance == Chance::kNotAskedYet) {
            BlockSyncTestAccess::SetBackoff(node.sync, fast_id, 3600 * kSecond);
            BlockSyncTestAccess::SetBackoff(node.sync, beaten_id, 3600 * kSecond);
        }
        beaten.Send(net::MakeInvMessage({net::InvItem{kInvBlock, blocks[1].GetHash()}}));
        ASSERT_TRUE(AnswerHeaders(beaten, {blocks[1]}));
        if (c.chance == Chance::kNotAskedYet) {
            ASSERT_TRUE(sync_test::PingAnswered(beaten, 0x63));
        } else {
            ASSERT_TRUE(AskedFor(beaten, blocks[1].GetHash()));
        }
        ASSERT_TRUE(BlockSyncTestAccess::HeaderStored(node.sync, blocks[1].GetHash()));
        if (c.chance == Chance::kAskedLongAgo) {
            clock.Advance(BlockSyncManager::kMinSlowAnswerNanos + 1);
            EXPECT_TRUE(BlockSyncTestAccess::ForgetWithheldHeaders(node.sync));
            EXPECT_FALSE(BlockSyncTestAccess::HeaderStored(node.sync, blocks[1].GetHash()));
            continue;
        }
        EXPECT_FALSE(BlockSyncTestAccess::ForgetWithheldHeaders(node.sync));
        ASSERT_TRUE(BlockSyncTestAccess::HeaderStored(node.sync, blocks[1].GetHash()));
        if (c.chance == Chance::kNotAskedYet) {
            BlockSyncTestAccess::SetBackoff(node.sync, beaten_id, 0);
            BlockSyncTestAccess::OfferAsOutbound(node.sync, {beaten_id});
            ASSERT_TRUE(AskedFor(beaten, blocks[1].GetHash()));
        }
        beaten.Send(BlockMessage(blocks[1]));
        ASSERT_TRUE(sync_test::WaitFor([&] { return node.chain.GetHeight() == 2; }));
        EXPECT_EQ(node.Score(), 0);
    }
}

// A miner a follower keeps up with: it answers every GETHEADERS with the headers up to its tip,
// starting well below the follower's tip (its answers overlap what the follower holds, as when
// the follower asked while blocks were still on their way), and serves the blocks asked of it.
// Reads its session on a thread of its own.
class OverlappingMiner {
public:
    OverlappingMiner(std::shared_ptr<net::PeerSession> session, const std::vector<primitives::CBlock>& blocks)
        : session_(std::move(session)), blocks_(blocks) {
        for (std::size_t i = 0; i < blocks_.size(); ++i) height_of_.emplace(blocks_[i].GetHash(), i + 1);
        reader_ = std::thread([this] { Read(); });
    }
    ~OverlappingMiner() {
        session_->Close();
        reader_.join();
    }
    OverlappingMiner(const OverlappingMiner&) = delete;
    OverlappingMiner& operator=(const OverlappingMiner&) = delete;

    // The miner has the first `height` blocks and announces the last of them.
    void MineTo(std::size_t height) {
        mined_.store(height);
        (void)session_->Send(net::MakeInvMessage({net::InvItem{kInvBlock, blocks_[height - 1].GetHash()}}));
    }

    // One short of a full batch, so no answer draws a follow-up request of its own.
    static constexpr std::size_t kAnswer = BlockSyncManager::kMaxHeadersPerBatch - 1;

private:
    void Read() {
        net::Message message;
        while (session_->Receive(&message)) {
            if (message.type == static_cast<uint16_t>(net::MessageType::GetHeaders)) {
                net::GetHeadersPayload request;
                if (!net::ParseGetHeadersMessage(message, &request)) continue;
                std::size_t from = 0;
                for (const primitives::Hash256& hash : request.locator) {
                    if (const auto known = height_of_.find(hash); known != height_of_.end()) {
                        from = known->second;
                        break;
                    }
                }
                const std::size_t end = std::min(mined_.load(), from + kAnswer);
                const std::size_t begin = end > kAnswer ? end - kAnswer : 0;
                if (end <= from) continue;
                (void)session_->Send(net::MakeHeadersMessage(
                    std::vector<primitives::CBlockHeader>(blocks_.begin() + static_cast<std::ptrdiff_t>(begin),
                                                          blocks_.begin() + static_cast<std::ptrdiff_t>(end))));
            } else if (message.type == static_cast<uint16_t>(net::MessageType::GetData)) {
                std::vector<net::InvItem> items;
                if (!net::ParseGetDataMessage(message, &items)) continue;
                for (const net::InvItem& item : items) {
                    const auto known = height_of_.find(item.hash);
                    if (known != height_of_.end() && known->second <= mined_.load()) {
                        (void)session_->Send(BlockMessage(blocks_[known->second - 1]));
                    }
                }
            }
        }
    }

    std::shared_ptr<net::PeerSession> session_;
    const std::vector<primitives::CBlock>& blocks_;
    std::unordered_map<primitives::Hash256, std::size_t, primitives::Hash256Hasher> height_of_;
    std::atomic<std::size_t> mined_{0};
    std::thread reader_;
};

// The follower takes most of the chain some other way (submitted to it directly) and a few blocks
// per round from the miner, whose every answer repeats all the headers the follower holds. The
// miner is charged with as many stored headers as leave room for only the blocks it mines in a
// round (a branch it sent that nobody downloads stands in for a long chain's earlier batches): the
// headers of the blocks the follower holds are not stored, never count against the miner's cap
// (nor do those stored before their blocks came by another way), and the miner is never charged.
TEST(HeaderSyncForget, HeadersOfHeldBlocksAreNeverChargedToTheirSender) {
    constexpr std::size_t kRounds = 3;
    constexpr std::size_t kSubmittedPerRound = 40;
    constexpr std::size_t kMinedPerRound = 10;
    constexpr std::size_t kTotal = kRounds * (kSubmittedPerRound + kMinedPerRound);
    // Room for one round's mined headers, not for the held ones an answer repeats.
    constexpr std::size_t kCharged = BlockSyncManager::kMaxStoredHeadersPerPeer - 2 * kMinedPerRound;
    test::ManualClock clock;
    SyncNode node(clock);
    const primitives::CBlock genesis = node.Tip();
    const std::vector<primitives::CBlock> blocks = sync_test::Chain(genesis, static_cast<uint32_t>(kTotal));
    FakePeer peer(node, "127.0.0.1");
    OverlappingMiner miner(peer.session, blocks);
    const uint64_t miner_id = node.OnlyPeerId();
    // Stored as sent by the miner, but neither the best header nor the tip it announced: nothing
    // queues their blocks.
    BlockSyncTestAccess::StoreHeaders(node.sync, test::HeaderBranch(genesis, kCharged, 31), 1, miner_id);

    for (std::size_t round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        if (round == kRounds - 1) {
            // Headers the miner sent of blocks that then came here some other way (submitted
            // directly): nothing took them out of the store, and they fill the miner's count to
            // its cap. They are let go before its next batch is judged.
            BlockSyncTestAccess::StoreHeaders(
                node.sync, {blocks.begin(), blocks.begin() + 2 * kMinedPerRound}, 1, miner_id);
            ASSERT_EQ(BlockSyncTestAccess::StoredHeaders(node.sync), BlockSyncManager::kMaxStoredHeadersPerPeer);
        }
        for (std::size_t i = 0; i < kSubmittedPerRound; ++i) {
            std::string reason;
            ASSERT_TRUE(node.chain.ProcessBlock(blocks[node.chain.GetHeight()], &reason)) << reason;
        }
        const std::size_t tip = node.chain.GetHeight() + kMinedPerRound;
        miner.MineTo(tip);
        ASSERT_TRUE(sync_test::WaitForHeight(node, tip, sync_test::kOrderingLimit))
            << "at " << node.chain.GetHeight() << ", stored " << BlockSyncTestAccess::StoredHeaders(node.sync);
        // Nothing of the held blocks stays in the store.
        EXPECT_TRUE(sync_test::WaitFor([&] { return BlockSyncTestAccess::StoredHeaders(node.sync) == kCharged; }))
            << BlockSyncTestAccess::StoredHeaders(node.sync);
    }
    EXPECT_EQ(node.chain.GetHeight(), kTotal);
    EXPECT_EQ(node.Score(), 0);
    ASSERT_EQ(node.sync.GetPeerStats().size(), 1U);
    EXPECT_EQ(node.sync.GetPeerStats().front().id, miner_id);
}

}  // namespace header_sync_forget_test
}  // namespace brivane::node
