// How many copies of each block the node downloads when several peers show it: at most 1 + 3
// peers are asked for one block at once, and a further peer only once every peer asked is
// overdue. A silent first announcer beside eight honest relays, and eight slow honest peers
// alone, cost about one copy per block, without the block coming later.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "node/block_sync_test_util.h"
#include "node/delayed_block_server.h"
#include "test_util/time_scale.h"

namespace brivane::node {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using sync_test::Chain;
using sync_test::FakePeer;
using sync_test::SyncNode;
using sync_test::WaitForHeight;

// A peer on a connection of its own that serves the headers of the blocks it knows and answers
// a GETDATA for a block it knows when the request comes, `delay` later (or never, when silent);
// a request for a block it does not know yet it passes over. It counts the copies it sends.
class CopyCountingPeer {
public:
    CopyCountingPeer(SyncNode& node, const std::string& source, std::chrono::milliseconds delay, bool answers)
        : peer_(node, source), delay_(delay), answers_(answers), server_(peer_.session) {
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

private:
    std::size_t CountIn(const std::map<primitives::Hash256, std::size_t>& counts, const primitives::CBlock& block) {
        std::lock_guard lock(mutex_);
        const auto it = counts.find(block.GetHash());
        return it == counts.end() ? 0 : it->second;
    }

    void Read() {
        net::Message message;
        while (peer_.session->Receive(&message)) {
            if (message.type == static_cast<uint16_t>(net::MessageType::GetHeaders)) {
                net::GetHeadersPayload request;
                if (!net::ParseGetHeadersMessage(message, &request)) continue;
                const std::vector<primitives::CBlockHeader> headers = server_.HeadersAfter(request.locator);
                if (!headers.empty()) (void)peer_.session->Send(net::MakeHeadersMessage(headers));
            } else if (message.type == static_cast<uint16_t>(net::MessageType::GetData)) {
                std::vector<net::InvItem> items;
                if (!net::ParseGetDataMessage(message, &items)) continue;
                const Clock::time_point now = Clock::now();
                std::lock_guard lock(mutex_);
                for (const net::InvItem& item : items) {
                    ++asks_[item.hash];
                    if (!answers_ || !known_.contains(item.hash)) continue;
                    ++copies_[item.hash];
                    server_.AnswerAt(now + delay_, item.hash);
                }
            }
        }
    }

    FakePeer peer_;
    const std::chrono::milliseconds delay_;
    const bool answers_;
    test::DelayedBlockServer server_;
    // Guards the three maps.
    std::mutex mutex_;
    std::set<primitives::Hash256> known_;
    std::map<primitives::Hash256, std::size_t> asks_;
    std::map<primitives::Hash256, std::size_t> copies_;
    // Declared last: started once everything it reads exists.
    std::thread reader_;
};

void WaitForPeerCount(SyncNode& node, std::size_t count) {
    ASSERT_TRUE(net::test::WaitFor([&] { return node.sync.GetPeerStats().size() == count; }))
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
        SyncNode node;
        const std::vector<primitives::CBlock> blocks = Chain(node.Tip(), kBlocks);
        CopyCountingPeer silent(node, "127.0.0.1", 0ms, false);
        WaitForPeerCount(node, 1);
        std::vector<std::unique_ptr<CopyCountingPeer>> relays;
        for (std::size_t r = 0; r < kRelays; ++r) {
            relays.push_back(std::make_unique<CopyCountingPeer>(node, CopySource(r), c.answer, true));
        }
        WaitForPeerCount(node, kRelays + 1);

        std::size_t copies = 0;
        double worst = 0;
        for (uint32_t i = 0; i < kBlocks; ++i) {
            silent.Announce(blocks[i]);
            // Asked at once, or after a short hold for a faster peer once it is known to sit.
            ASSERT_TRUE(net::test::WaitFor([&] { return silent.Asks(blocks[i]) >= 1; }, test::Scaled(3000ms)))
                << "block " << i;
            // The relays have the block only once the silent peer's deadline is past.
            BlockSyncTestAccess::AgeBlockRequests(node.sync, AnswerPace::kMinDeadlineNanos + 1'100'000'000);
            const auto held = Clock::now();
            for (auto& relay : relays) {
                relay->Announce(blocks[i]);
                if (c.announce_gap > 0ms) std::this_thread::sleep_for(c.announce_gap);
            }
            ASSERT_TRUE(WaitForHeight(node, i + 1, test::Scaled(10'000ms))) << "block " << i;
            worst = std::max(worst, std::chrono::duration<double>(Clock::now() - held).count());
            // Copies already asked for come in within the answer time.
            std::this_thread::sleep_for(c.answer + 100ms);
            for (auto& relay : relays) copies += relay->Copies(blocks[i]);
        }
        const double per_block = static_cast<double>(copies) / kBlocks;
        std::printf("[ figures  ] %s: %.2f copies per block, slowest block %.2f s after the relays had it\n", c.name,
                    per_block, worst);
        EXPECT_LE(per_block, 1.25);
        // The last relay announces 7 gaps after the first; the block takes one answer after that
        // at most, and a pass or two.
        EXPECT_LT(worst, std::chrono::duration<double>(test::Scaled(7 * c.announce_gap + c.answer + 1000ms)).count());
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
    SyncNode node;
    const std::vector<primitives::CBlock> blocks = Chain(node.Tip(), kBlocks);
    std::vector<std::unique_ptr<CopyCountingPeer>> peers;
    for (std::size_t p = 0; p < kPeers; ++p) {
        peers.push_back(std::make_unique<CopyCountingPeer>(node, CopySource(p), kAnswer, true));
    }
    WaitForPeerCount(node, kPeers);

    const auto start = Clock::now();
    for (uint32_t i = 0; i < kBlocks; ++i) {
        // A different peer announces first each time.
        for (std::size_t p = 0; p < kPeers; ++p) peers[(i + p) % kPeers]->Announce(blocks[i]);
        std::this_thread::sleep_for(1000ms);
    }
    ASSERT_TRUE(WaitForHeight(node, kBlocks, test::Scaled(30'000ms)));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(kAnswer + 200ms);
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
