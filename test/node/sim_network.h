#ifndef BRIVANE_TEST_NODE_SIM_NETWORK_H
#define BRIVANE_TEST_NODE_SIM_NETWORK_H

// The peers of a simulated network around one real node on a test clock: each is a session to the
// node played by a thread of the test, honest or hostile by its plan, and the settling that lets
// the node and all of them do what the clock's present moment brings before the clock moves on.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "net/message.h"
#include "net/peer_session.h"
#include "node/block_sync_test_util.h"
#include "node/delayed_block_server.h"
#include "primitives/block.h"
#include "test_util/manual_clock.h"

namespace brivane::node::simnet {

// What a simulated peer does with the node.
enum class SimKind {
    // Shows the blocks it has (HEADERS when asked, INV when it learns one) and serves each block
    // its answer time after the request.
    kHonest,
    // As honest, but answers several seconds after the request.
    kLate,
    // Announces each block first and shows its header when asked; never serves a block.
    kSilentAnnouncer,
    // Announces blocks by INV only: never sends a header and never serves a block.
    kInvOnly,
    // Shows the blocks by their headers, serves its first `earned` requests promptly (a record
    // earned in this session), then never again.
    kSitter,
    // Shows the headers of a branch with more work than the node's chain and never serves it.
    kWithholder,
};

inline const char* SimKindName(SimKind kind) {
    switch (kind) {
        case SimKind::kHonest: return "honest";
        case SimKind::kLate: return "late";
        case SimKind::kSilentAnnouncer: return "silent-announcer";
        case SimKind::kInvOnly: return "inv-only";
        case SimKind::kSitter: return "sitter";
        case SimKind::kWithholder: return "withholder";
    }
    return "?";
}

struct SimPeerPlan {
    SimKind kind = SimKind::kHonest;
    // From a block request to the answer, on the test clock.
    int64_t answer_nanos = 0;
    // How long after the miner the peer has a block (following the tip), or after the start it
    // connects (catching up).
    int64_t lag_nanos = 0;
    // Sitters: requests served before sitting.
    uint32_t earned = 0;
};

// One simulated peer on a connection of its own to the node. It answers GETHEADERS with the
// headers of the blocks it knows (unless INV-only) and GETDATA as its plan says, on the test
// clock (an answer goes out once the clock reaches its due time and the test releases it). It
// records, for each block, when it was asked (clock time as read when the request was read: exact
// once the test settles before it moves the clock) and how many copies it promised.
class SimPeer {
public:
    SimPeer(sync_test::SyncNode& node, const test::ManualClock& clock, const std::string& source,
            const SimPeerPlan& plan, std::span<const primitives::CBlock> known)
        : peer_(node, source), clock_(clock), plan_(plan), server_(peer_.session, clock) {
        server_.Learn(known);
        for (const primitives::CBlock& block : known) known_.insert(block.GetHash());
        reader_ = std::thread([this] { Read(); });
    }
    ~SimPeer() {
        server_.Stop();
        peer_.session->Close();
        reader_.join();
    }
    SimPeer(const SimPeer&) = delete;
    SimPeer& operator=(const SimPeer&) = delete;

    const SimPeerPlan& Plan() const { return plan_; }
    bool Serves() const { return plan_.kind == SimKind::kHonest || plan_.kind == SimKind::kLate; }

    void Learn(const primitives::CBlock& block) {
        server_.Learn({&block, 1});
        std::lock_guard lock(mutex_);
        known_.insert(block.GetHash());
    }
    // An INV of the blocks (a closed session ignores it).
    void Announce(std::span<const primitives::CBlock> blocks) {
        std::vector<net::InvItem> items;
        for (const primitives::CBlock& block : blocks) items.push_back(net::InvItem{sync_test::kInvBlock, block.GetHash()});
        if (!items.empty()) (void)peer_.session->Send(net::MakeInvMessage(items));
    }

    // When the block was asked of this peer, each time, in order.
    std::vector<int64_t> AskTimes(const primitives::Hash256& hash) const {
        std::lock_guard lock(mutex_);
        const auto it = asks_.find(hash);
        return it == asks_.end() ? std::vector<int64_t>{} : it->second;
    }
    // Copies of the block this peer sent or will send (promised when the request was read).
    std::size_t Copies(const primitives::Hash256& hash) const {
        std::lock_guard lock(mutex_);
        const auto it = copies_.find(hash);
        return it == copies_.end() ? 0 : it->second;
    }
    // The node closed the session (the reader saw it end).
    bool Closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    // What the stepping needs (as sync_test::SettleWithPeers): answers due now go out; a PING
    // orders the test after what the node sent before; activity grows with every message read
    // or sent but PINGs and PONGs.
    void ReleaseDue() { server_.ReleaseDue(); }
    std::optional<int64_t> NextDueNanos() const { return server_.NextDueNanos(); }
    uint64_t Activity() const { return read_.load() + sent_headers_.load() + server_.SentCount(); }
    // A PING that orders the test after what the node sent before now: its nonce, for WaitSynced
    // (0: the session is closed, nothing to wait for).
    uint64_t StartSync() {
        std::unique_lock lock(mutex_);
        if (closed_) return 0;
        const uint64_t nonce = ++pings_sent_;
        lock.unlock();
        if (!peer_.session->Send(sync_test::PingMessage(nonce))) return 0;
        return nonce;
    }
    // True once the PONG to `nonce` was read (everything the node sent before it was read, and the
    // node handled this peer's earlier messages), or the session is closed; false after 10 s of
    // real time (only a node that stopped answering takes that long).
    bool WaitSynced(uint64_t nonce) {
        std::unique_lock lock(mutex_);
        return pong_seen_.wait_for(lock, std::chrono::seconds(10),
                                   [&] { return closed_ || nonce == 0 || last_pong_ >= nonce; });
    }

private:
    void Read() {
        net::Message message;
        while (peer_.session->Receive(&message)) {
            if (message.type == static_cast<uint16_t>(net::MessageType::Pong)) {
                uint64_t nonce = 0;
                if (!net::ParsePongMessage(message, &nonce)) continue;
                {
                    std::lock_guard lock(mutex_);
                    last_pong_ = std::max(last_pong_, nonce);
                }
                pong_seen_.notify_all();
                continue;
            }
            read_.fetch_add(1);
            if (message.type == static_cast<uint16_t>(net::MessageType::GetHeaders)) {
                if (plan_.kind == SimKind::kInvOnly) continue;
                if (server_.AnswerGetHeaders(message)) sent_headers_.fetch_add(1);
            } else if (message.type == static_cast<uint16_t>(net::MessageType::GetData)) {
                std::vector<net::InvItem> items;
                if (!net::ParseGetDataMessage(message, &items)) continue;
                const int64_t now = clock_.NowNanos();
                std::lock_guard lock(mutex_);
                for (const net::InvItem& item : items) {
                    asks_[item.hash].push_back(now);
                    if (!AnswersLocked() || !known_.contains(item.hash)) continue;
                    ++copies_[item.hash];
                    ++served_;
                    server_.AnswerAtNanos(now + plan_.answer_nanos, item.hash);
                }
            }
        }
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        pong_seen_.notify_all();
    }
    bool AnswersLocked() const {
        return Serves() || (plan_.kind == SimKind::kSitter && served_ < plan_.earned);
    }

    sync_test::FakePeer peer_;
    const test::ManualClock& clock_;
    const SimPeerPlan plan_;
    test::DelayedBlockServer server_;
    std::atomic<uint64_t> read_{0};
    std::atomic<uint64_t> sent_headers_{0};
    // Guards everything below but the reader.
    mutable std::mutex mutex_;
    std::condition_variable pong_seen_;
    uint64_t pings_sent_ = 0;
    uint64_t last_pong_ = 0;
    bool closed_ = false;
    uint32_t served_ = 0;
    std::set<primitives::Hash256> known_;
    std::map<primitives::Hash256, std::vector<int64_t>> asks_;
    std::map<primitives::Hash256, std::size_t> copies_;
    // Declared last: started once everything it reads exists.
    std::thread reader_;
};

// Lets the node and the peers do all that the clock's present moment brings: the answers due go
// out, the node handles what every peer sent, every peer reads what the node sent, and the chain
// worker connects what arrived; again until a round in which no peer read or sent anything. A
// peer whose session the node closed takes no part.
inline void SimSettle(BlockSyncManager& sync, const std::vector<SimPeer*>& peers) {
    const auto activity = [&] {
        uint64_t total = 0;
        for (const SimPeer* peer : peers) total += peer->Activity();
        return total;
    };
    // Every peer's PING goes out before any PONG is awaited: the peers are read in parallel.
    const auto sync_all = [&] {
        std::vector<uint64_t> nonces;
        for (SimPeer* peer : peers) nonces.push_back(peer->StartSync());
        for (std::size_t k = 0; k < peers.size(); ++k) EXPECT_TRUE(peers[k]->WaitSynced(nonces[k]));
    };
    // The chain worker acts only on blocks a peer sent, which is activity: what it sends after
    // connecting them is read in the next round, which that activity brings about.
    for (int round = 0; round < 1000; ++round) {
        const uint64_t before = activity();
        for (SimPeer* peer : peers) peer->ReleaseDue();
        sync_all();
        BlockSyncTestAccess::WaitForChainWorker(sync);
        if (activity() == before) return;
    }
    ADD_FAILURE() << "the simulated peers did not settle";
}

}  // namespace brivane::node::simnet

#endif  // BRIVANE_TEST_NODE_SIM_NETWORK_H
