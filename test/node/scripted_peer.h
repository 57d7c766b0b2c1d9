#ifndef BRIVANE_TEST_NODE_SCRIPTED_PEER_H
#define BRIVANE_TEST_NODE_SCRIPTED_PEER_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/message.h"
#include "net/peer_session.h"
#include "node/block_sync_test_util.h"
#include "node/delayed_block_server.h"
#include "primitives/block.h"
#include "test_util/manual_clock.h"

namespace brivane::node::sync_test {

// Lets a fake peer that reads its session on a thread of its own wait until it has read what the
// node sent it before now: the node answers a PING after what it queued before, and after
// handling the peer's earlier messages.
class PongWaiter {
public:
    // Sends a PING on `session` and waits (up to the shared ordering limit of real time: only a
    // node that stopped answering, or a sanitizer on a busy machine, takes that long) until the
    // reading thread has passed its PONG to Seen. False when no PONG came.
    bool Sync(net::PeerSession& session) {
        std::unique_lock lock(mutex_);
        const uint64_t nonce = ++pings_sent_;
        lock.unlock();
        if (!session.Send(PingMessage(nonce))) return false;
        lock.lock();
        return pong_seen_.wait_for(lock, sync_test::kOrderingLimit, [&] { return last_pong_ >= nonce; });
    }
    // The reading thread hands every PONG over.
    void Seen(const net::Message& pong) {
        uint64_t nonce = 0;
        if (!net::ParsePongMessage(pong, &nonce)) return;
        {
            std::lock_guard lock(mutex_);
            last_pong_ = std::max(last_pong_, nonce);
        }
        pong_seen_.notify_all();
    }

private:
    // Guards pings_sent_ and last_pong_.
    std::mutex mutex_;
    uint64_t pings_sent_ = 0;
    uint64_t last_pong_ = 0;
    std::condition_variable pong_seen_;
};

// Plays a peer on a fake peer's session, on threads of its own: answers GETHEADERS with the
// headers of the blocks it knows, and a GETDATA for a block it knows `delay` after the request
// (or never, once told to sit); a request for a block it does not know yet it passes over without
// a word, as a node does. It counts the block requests it receives and notes when each block was
// first asked of it.
//
// On a test clock, `delay` is time on that clock: an answer goes out once the test has moved the
// clock to its due time and released it (ReleaseDue, or the stepping of RunWithPeersFor); an
// answer due at once goes out as the request is read.
class ScriptedPeer {
public:
    using Clock = std::chrono::steady_clock;
    enum class Answers { kAfterDelay, kNever };

    explicit ScriptedPeer(FakePeer& peer, std::chrono::milliseconds delay = std::chrono::milliseconds(0),
                          Answers answers = Answers::kAfterDelay)
        : ScriptedPeer(peer.session, delay, answers) {}
    ScriptedPeer(std::shared_ptr<net::PeerSession> session, std::chrono::milliseconds delay, Answers answers)
        : session_(std::move(session)), delay_(delay), sitting_(answers == Answers::kNever), server_(session_) {
        reader_ = std::thread([this] { Read(); });
    }
    // On `clock`, which the test moves (and which outlives the peer).
    ScriptedPeer(FakePeer& peer, const test::ManualClock& clock,
                 std::chrono::milliseconds delay = std::chrono::milliseconds(0), Answers answers = Answers::kAfterDelay)
        : session_(peer.session),
          delay_(delay),
          sitting_(answers == Answers::kNever),
          clock_(&clock),
          server_(session_, clock) {
        reader_ = std::thread([this] { Read(); });
    }
    ~ScriptedPeer() {
        server_.Stop();
        session_->Close();
        reader_.join();
    }
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    // The peer has the blocks (their headers are served from now on) without saying so.
    void Learn(std::span<const primitives::CBlock> blocks) { server_.Learn(blocks); }
    void Learn(const primitives::CBlock& block) { Learn({&block, 1}); }
    // The peer has the block and announces it (INV; the node asks for the header when it has
    // none).
    void Announce(const primitives::CBlock& block) {
        Learn(block);
        (void)session_->Send(
            net::MakeInvMessage({net::InvItem{static_cast<uint32_t>(net::InvType::Block), block.GetHash()}}));
    }
    // From now on no block request is answered.
    void Sit() { sitting_.store(true); }
    // Waits (up to the ordering limit) until everything the node sent this peer before now has
    // been read: the node answers a PING after what it queued before, and after handling the
    // peer's earlier messages. False when no PONG came.
    bool Sync() { return pongs_.Sync(*session_); }

    std::size_t Requests(const primitives::CBlock& block) {
        std::lock_guard lock(mutex_);
        const auto it = requests_.find(block.GetHash());
        return it == requests_.end() ? 0 : it->second.count;
    }
    std::optional<Clock::time_point> AskedAt(const primitives::CBlock& block) {
        std::lock_guard lock(mutex_);
        const auto it = requests_.find(block.GetHash());
        if (it == requests_.end()) return std::nullopt;
        return it->second.first_at;
    }
    // On the test clock: the clock's time when the block was first asked of this peer, as read
    // when the request was read (so exact once the test syncs with the peer before moving the
    // clock on).
    std::optional<int64_t> AskedAtNanos(const primitives::CBlock& block) {
        std::lock_guard lock(mutex_);
        const auto it = requests_.find(block.GetHash());
        if (it == requests_.end()) return std::nullopt;
        return it->second.first_at_nanos;
    }
    // Blocks this peer has sent in answer to requests.
    std::size_t Copies(const primitives::CBlock& block) const { return server_.Sent(block.GetHash()); }

    // On the test clock: sends the answers due by now; when the next one is due.
    void ReleaseDue() { server_.ReleaseDue(); }
    std::optional<int64_t> NextDueNanos() const { return server_.NextDueNanos(); }
    // Grows with every message the peer reads (but PONGs) or sends (but PINGs): unchanged over a
    // Sync, the peer and the node had nothing more to say to each other.
    uint64_t Activity() const { return read_.load() + sent_headers_.load() + server_.SentCount(); }

private:
    struct Asked {
        std::size_t count = 0;
        Clock::time_point first_at{};
        int64_t first_at_nanos = 0;
    };

    void Read() {
        net::Message message;
        while (session_->Receive(&message)) {
            if (message.type != static_cast<uint16_t>(net::MessageType::Pong)) read_.fetch_add(1);
            if (message.type == static_cast<uint16_t>(net::MessageType::GetHeaders)) {
                if (server_.AnswerGetHeaders(message)) sent_headers_.fetch_add(1);
            } else if (message.type == static_cast<uint16_t>(net::MessageType::Pong)) {
                pongs_.Seen(message);
            } else if (message.type == static_cast<uint16_t>(net::MessageType::GetData)) {
                std::vector<net::InvItem> items;
                if (!net::ParseGetDataMessage(message, &items)) continue;
                const Clock::time_point now = Clock::now();
                const int64_t now_nanos = clock_ == nullptr ? 0 : clock_->NowNanos();
                std::lock_guard lock(mutex_);
                for (const net::InvItem& item : items) {
                    Asked& asked = requests_[item.hash];
                    if (asked.count++ == 0) {
                        asked.first_at = now;
                        asked.first_at_nanos = now_nanos;
                    }
                    if (sitting_.load()) continue;
                    if (clock_ == nullptr) {
                        server_.AnswerAt(now + delay_, item.hash);
                    } else {
                        server_.AnswerAtNanos(now_nanos + std::chrono::nanoseconds(delay_).count(), item.hash);
                    }
                }
            }
        }
    }

    std::shared_ptr<net::PeerSession> session_;
    const std::chrono::milliseconds delay_;
    std::atomic<bool> sitting_;
    // Null: real time.
    const test::ManualClock* clock_ = nullptr;
    test::DelayedBlockServer server_;
    std::atomic<uint64_t> read_{0};
    std::atomic<uint64_t> sent_headers_{0};
    PongWaiter pongs_;
    // Guards requests_.
    std::mutex mutex_;
    std::map<primitives::Hash256, Asked> requests_;
    std::thread reader_;
};

// A scripted peer on the test clock, on a connection of its own: the connection is made first
// and closed last (a base made before ScriptedPeer, destroyed after it).
struct OwnFakeConnection {
    OwnFakeConnection(SyncNode& node, const std::string& source) : peer(node, source) {}
    FakePeer peer;
};
class OwnConnectionPeer : private OwnFakeConnection, public ScriptedPeer {
public:
    OwnConnectionPeer(SyncNode& node, const test::ManualClock& clock, const std::string& source,
                      std::chrono::milliseconds delay = std::chrono::milliseconds(0))
        : OwnFakeConnection(node, source), ScriptedPeer(peer, clock, delay) {}
};

// The stepping below takes a range of pointers to peers on the test clock: a ScriptedPeer, or any
// peer of a test's own with the same ReleaseDue, NextDueNanos, Sync and Activity.
//
// Lets the node and `peers` do all that the clock's present moment brings: the answers due go
// out, the node handles what every peer sent, every peer reads what the node sent, and the chain
// worker connects what arrived; again until a round in which no peer read or sent anything.
template <typename Peers>
void SettleWithPeers(BlockSyncManager& sync, const Peers& peers) {
    const auto activity = [&] {
        uint64_t total = 0;
        for (auto* peer : peers) total += peer->Activity();
        return total;
    };
    for (int round = 0; round < 1000; ++round) {
        const uint64_t before = activity();
        for (auto* peer : peers) peer->ReleaseDue();
        for (auto* peer : peers) EXPECT_TRUE(peer->Sync());
        BlockSyncTestAccess::WaitForChainWorker(sync);
        for (auto* peer : peers) EXPECT_TRUE(peer->Sync());
        if (activity() == before) return;
    }
    ADD_FAILURE() << "the peers did not settle";
}

// RunPassesFor with `peers` on the clock: the clock stops at every moment an answer of theirs is
// due as well as at every pass, each stop settled (SettleWithPeers), and `done` asked after each,
// so what it sees is exact to the answer. Stops once `done` holds (true) or `span` has passed on
// the clock (false).
template <typename Peers, typename Done>
bool RunWithPeersFor(test::ManualClock& clock, BlockSyncManager& sync, const Peers& peers, int64_t span, Done done) {
    const int64_t start = clock.NowNanos();
    const int64_t end = start + span;
    int64_t next_pass = start + BlockDownload::kSlowAnswerPassNanos;
    int64_t last_stall_pass = start;
    SettleWithPeers(sync, peers);
    if (done()) return true;
    while (true) {
        std::optional<int64_t> next_due;
        for (auto* peer : peers) {
            const std::optional<int64_t> due = peer->NextDueNanos();
            if (due && (!next_due || *due < *next_due)) next_due = due;
        }
        const int64_t next = next_due ? std::min(*next_due, next_pass) : next_pass;
        if (next > end) {
            clock.Set(std::max(clock.NowNanos(), end));
            return false;
        }
        if (next > clock.NowNanos()) clock.Set(next);
        if (next == next_pass) {
            next_pass += BlockDownload::kSlowAnswerPassNanos;
            BlockSyncTestAccess::SlowAnswerPasses(sync);
            if (clock.NowNanos() - last_stall_pass >= BlockSyncManager::kStallPassNanos) {
                last_stall_pass = clock.NowNanos();
                BlockSyncTestAccess::StallPass(sync);
            }
        }
        SettleWithPeers(sync, peers);
        if (done()) return true;
    }
}

}  // namespace brivane::node::sync_test

#endif  // BRIVANE_TEST_NODE_SCRIPTED_PEER_H
