// How many copies of each block the node downloads when several peers show it: at most 1 + 3
// peers are asked for one block at once, and a further peer only once every peer asked is
// overdue. A silent first announcer beside eight honest relays, and eight slow honest peers
// alone, cost about one copy per block, without the block coming later.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "node/block_sync_test_util.h"
#include "node/delayed_block_server.h"
#include "node/scripted_peer.h"
#include "test_util/manual_clock.h"

namespace brivane::node {
namespace {

using namespace std::chrono_literals;
using sync_test::Chain;
using sync_test::FakePeer;
using sync_test::RunWithPeersFor;
using sync_test::SyncNode;

constexpr int64_t kCopiesSecond = BlockSyncManager::kSecondNanos;
int64_t CopiesNanosOf(std::chrono::milliseconds span) { return std::chrono::nanoseconds(span).count(); }

// A peer on a connection of its own that serves the headers of the blocks it knows and answers
// a GETDATA for a block it knows when the request comes, `delay` later on the test clock (or
// never, when silent); a request for a block it does not know yet it passes over. It counts the
// copies it sends. The test moves the clock with sync_test::RunWithPeersFor, which sends each
// answer at its due time.
class CopyCountingPeer {
public:
    CopyCountingPeer(SyncNode& node, const test::ManualClock& clock, const std::string& source,
                     std::chrono::milliseconds delay, bool answers)
        : peer_(node, source), clock_(clock), delay_(delay), answers_(answers), server_(peer_.session, clock) {
        reader_ = std::thread([this] { Read(); });
    }
    ~CopyCountingPeer() {
        server_.Stop();
        peer_.session->Close();
        reader_.join();
    }
    CopyCountingPeer(const CopyCountingPeer&) = delete;
    CopyCountingPeer& operator=(const CopyCountingPeer&) = delete;

    void Learn(const primitives::CBlock& block) {
        server_.Learn({&block, 1});
        std::lock_guard lock(mutex_);
        known_.insert(block.GetHash());
    }
    void Announce(const primitives::CBlock& block) {
        Learn(block);
        (void)peer_.session->Send(net::MakeInvMessage({net::InvItem{sync_test::kInvBlock, block.GetHash()}}));
    }
    std::size_t Asks(const primitives::CBlock& block) { return CountIn(asks_, block); }
    std::size_t Copies(const primitives::CBlock& block) { return CountIn(copies_, block); }

    // What the clock's stepping needs (see sync_test::SettleWithPeers).
    void ReleaseDue() { server_.ReleaseDue(); }
    std::optional<int64_t> NextDueNanos() const { return server_.NextDueNanos(); }
    bool Sync() { return pongs_.Sync(*peer_.session); }
    uint64_t Activity() const { return read_.load() + sent_headers_.load() + server_.SentCount(); }

private:
    std::size_t CountIn(const std::map<primitives::Hash256, std::size_t>& counts, const primitives::CBlock& block) {
        std::lock_guard lock(mutex_);
        const auto it = counts.find(block.GetHash());
        return it == counts.end() ? 0 : it->second;
    }

    void Read() {
        net::Message message;
        while (peer_.session->Receive(&message)) {
            if (message.type == static_cast<uint16_t>(net::MessageType::Pong)) {
                pongs_.Seen(message);
                continue;
            }
            read_.fetch_add(1);
            if (message.type == static_cast<uint16_t>(net::MessageType::GetHeaders)) {
                if (server_.AnswerGetHeaders(message)) sent_headers_.fetch_add(1);
            } else if (message.type == static_cast<uint16_t>(net::MessageType::GetData)) {
                std::vector<net::InvItem> items;
                if (!net::ParseGetDataMessage(message, &items)) continue;
                const int64_t due = clock_.NowNanos() + CopiesNanosOf(delay_);
                std::lock_guard lock(mutex_);
                for (const net::InvItem& item : items) {
                    ++asks_[item.hash];
                    if (!answers_ || !known_.contains(item.hash)) continue;
                    ++copies_[item.hash];
                    server_.AnswerAtNanos(due, item.hash);
                }
            }
        }
    }

    FakePeer peer_;
    const test::ManualClock& clock_;
    const std::chrono::milliseconds delay_;
    const bool answers_;
    test::DelayedBlockServer server_;
    sync_test::PongWaiter pongs_;
    std::atomic<uint64_t> read_{0};
    std::atomic<uint64_t> sent_headers_{0};
    // Guards the three maps.
    std::mutex mutex_;
    std::set<primitives::Hash256> known_;
    std::map<primitives::Hash256, std::size_t> asks_;
    std::map<primitives::Hash256, std::size_t> copies_;
    // Declared last: started once everything it reads exists.
    std::thread reader_;
};

void WaitForPeerCount(SyncNode& node, std::size_t count) {
    ASSERT_TRUE(sync_test::WaitFor([&] { return node.sync.GetPeerStats().size() == count; }))
        << "peers: " << node.sync.GetPeerStats().size() << ", wanted " << count;
}

std::string CopySource(std::size_t index) { return "127.0." + std::to_string(20 + index) + ".1"; }

// One peer next to the miner announces each block first and never answers; eight honest relays
// announce it after the first peer's deadline has passed (as 3.1 s behind the miner) and answer
// within 100 ms, or with their announcements spread over a second and answers taking a second,
// as a large block's would. The node takes about one copy per block (before: eight, every relay
// was asked once the silent peer was overdue), and each block within a second of the relays
// having it.
TEST(BlockSyncCopies, ASilentFirstAnnouncerBesideEightRelaysCostsAboutOneCopyPerBlock) {
    struct Case {
        const char* name;
        std::chrono::milliseconds announce_gap;
        std::chrono::milliseconds answer;
    };
    for (const Case& c : {Case{"prompt relays", 0ms, 100ms}, Case{"large blocks", 125ms, 1000ms}}) {
        SCOPED_TRACE(c.name);
        constexpr std::size_t kRelays = 8;
        constexpr uint32_t kBlocks = 4;
        test::ManualClock clock;
        SyncNode node(clock);
        const std::vector<primitives::CBlock> blocks = Chain(node.Tip(), kBlocks);
        CopyCountingPeer silent(node, clock, "127.0.0.1", 0ms, false);
        WaitForPeerCount(node, 1);
        std::vector<std::unique_ptr<CopyCountingPeer>> relays;
        for (std::size_t r = 0; r < kRelays; ++r) {
            relays.push_back(std::make_unique<CopyCountingPeer>(node, clock, CopySource(r), c.answer, true));
        }
        WaitForPeerCount(node, kRelays + 1);
        std::vector<CopyCountingPeer*> all{&silent};
        for (auto& relay : relays) all.push_back(relay.get());
        const auto never = [] { return false; };

        std::size_t copies = 0;
        double worst = 0;
        for (uint32_t i = 0; i < kBlocks; ++i) {
            silent.Announce(blocks[i]);
            // Asked at once, or after a short hold for a faster peer once it is known to sit.
            ASSERT_TRUE(RunWithPeersFor(clock, node.sync, all, 3 * kCopiesSecond,
                                        [&] { return silent.Asks(blocks[i]) >= 1; }))
                << "block " << i;
            // The relays have the block only once the silent peer's deadline is past.
            clock.Advance(AnswerPace::kMinDeadlineNanos + 1'100'000'000);
            const int64_t held = clock.NowNanos();
            for (auto& relay : relays) {
                relay->Announce(blocks[i]);
                if (c.announce_gap > 0ms) (void)RunWithPeersFor(clock, node.sync, all, CopiesNanosOf(c.announce_gap), never);
            }
            ASSERT_TRUE(RunWithPeersFor(clock, node.sync, all, 10 * kCopiesSecond,
                                        [&] { return node.chain.GetHeight() >= i + 1; }))
                << "block " << i;
            worst = std::max(worst, static_cast<double>(clock.NowNanos() - held) / 1e9);
            // Copies already asked for come in within the answer time.
            (void)RunWithPeersFor(clock, node.sync, all, CopiesNanosOf(c.answer + 100ms), never);
            for (auto& relay : relays) copies += relay->Copies(blocks[i]);
        }
        const double per_block = static_cast<double>(copies) / kBlocks;
        std::printf("[ figures  ] %s: %.2f copies per block, slowest block %.2f s after the relays had it\n", c.name,
                    per_block, worst);
        EXPECT_LE(per_block, 1.25);
        // The last relay announces 7 gaps after the first; the block takes one answer after that
        // at most, and a pass or two.
        EXPECT_LT(worst, std::chrono::duration<double>(7 * c.announce_gap + c.answer + 1000ms).count());
        EXPECT_EQ(node.Score(), 0);
    }
}

// Eight honest peers that each answer 3 s after a request announce every block, a new block each
// second, so several are in flight at once. The node asks a further peer only once every peer
// asked has waited past its own deadline, and a peer it has not heard from yet as long as the
// candidate would: at most 1.5 copies per block (before: 17 copies for 8 blocks, every peer was
// asked once the first had waited 2 s).
TEST(BlockSyncCopies, EightSlowHonestPeersCostAtMostOneAndAHalfCopiesPerBlock) {
    constexpr std::size_t kPeers = 8;
    constexpr uint32_t kBlocks = 8;
    constexpr auto kAnswer = 3000ms;
    test::ManualClock clock;
    SyncNode node(clock);
    const std::vector<primitives::CBlock> blocks = Chain(node.Tip(), kBlocks);
    std::vector<std::unique_ptr<CopyCountingPeer>> peers;
    for (std::size_t p = 0; p < kPeers; ++p) {
        peers.push_back(std::make_unique<CopyCountingPeer>(node, clock, CopySource(p), kAnswer, true));
    }
    WaitForPeerCount(node, kPeers);
    std::vector<CopyCountingPeer*> all;
    for (auto& peer : peers) all.push_back(peer.get());
    const auto never = [] { return false; };

    const int64_t start = clock.NowNanos();
    for (uint32_t i = 0; i < kBlocks; ++i) {
        // A different peer announces first each time.
        for (std::size_t p = 0; p < kPeers; ++p) peers[(i + p) % kPeers]->Announce(blocks[i]);
        (void)RunWithPeersFor(clock, node.sync, all, kCopiesSecond, never);
    }
    ASSERT_TRUE(RunWithPeersFor(clock, node.sync, all, 30 * kCopiesSecond,
                                [&] { return node.chain.GetHeight() >= kBlocks; }));
    const double seconds = static_cast<double>(clock.NowNanos() - start) / 1e9;
    (void)RunWithPeersFor(clock, node.sync, all, CopiesNanosOf(kAnswer + 200ms), never);
    std::size_t copies = 0;
    for (const primitives::CBlock& block : blocks) {
        for (auto& peer : peers) copies += peer->Copies(block);
    }
    const double per_block = static_cast<double>(copies) / kBlocks;
    std::printf("[ figures  ] eight slow honest peers: %zu copies for %u blocks (%.2f per block), chain after %.1f s\n",
                copies, kBlocks, per_block, seconds);
    EXPECT_LE(per_block, 1.5);
    EXPECT_EQ(node.Score(), 0);
}

}  // namespace
}  // namespace brivane::node
