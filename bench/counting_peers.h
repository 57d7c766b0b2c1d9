#ifndef BRIVANE_BENCH_COUNTING_PEERS_H
#define BRIVANE_BENCH_COUNTING_PEERS_H

// Scripted peers for the benchmarks that count what a real follower asks of whom: a peer that
// serves the blocks it announces after a set time (or never) and counts the requests for each
// block, a session that never sends a header and keeps naming blocks by INV, and one that shows
// a branch of headers whose blocks exist nowhere. All speak the node's encrypted protocol from a
// loopback address of their own (hostile_peers.h) and answer PINGs.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hostile_peers.h"
#include "net/message.h"
#include "node/delayed_block_server.h"
#include "primitives/block.h"

namespace brivane::bench {

inline constexpr uint32_t kCountedInvBlock = static_cast<uint32_t>(net::InvType::Block);

// Serves the headers of the blocks it knows and answers each request for a block it knows when
// the request comes `delay` after it came (never, when `delay` is LateStyle::kNever); a request
// for a block it does not know yet it passes over. Counts the requests per block, and the copies
// it sends or owes (the requests for blocks it knew, when it answers).
class CountingPeer {
public:
    using Clock = test::DelayedBlockServer::Clock;

    CountingPeer(const std::string& source, uint16_t port, std::chrono::milliseconds delay)
        : link_(source, port), delay_(delay), server_(link_.session) {
        reader_ = std::thread([this] { Read(); });
    }
    ~CountingPeer() {
        server_.Stop();
        link_.session->Close();
        reader_.join();
    }
    CountingPeer(const CountingPeer&) = delete;
    CountingPeer& operator=(const CountingPeer&) = delete;

    // Knows these blocks from now on, announcing none.
    void Learn(const std::vector<primitives::CBlock>& blocks) {
        server_.Learn(blocks);
        std::lock_guard lock(mutex_);
        for (const primitives::CBlock& block : blocks) known_.insert(block.GetHash());
    }
    // Knows the block and names it by INV.
    void Announce(const primitives::CBlock& block) {
        Learn({block});
        (void)link_.session->Send(net::MakeInvMessage({net::InvItem{kCountedInvBlock, block.GetHash()}}));
    }
    // Requests for `hash` so far.
    std::size_t Asks(const primitives::Hash256& hash) const {
        std::lock_guard lock(mutex_);
        const auto it = asks_.find(hash);
        return it == asks_.end() ? 0 : it->second;
    }
    // Copies of `hash` sent or owed so far.
    std::size_t Copies(const primitives::Hash256& hash) const {
        std::lock_guard lock(mutex_);
        const auto it = copies_.find(hash);
        return it == copies_.end() ? 0 : it->second;
    }
    // Requests for any block so far.
    std::size_t AllAsks() const {
        std::lock_guard lock(mutex_);
        std::size_t total = 0;
        for (const auto& entry : asks_) total += entry.second;
        return total;
    }

private:
    void Read() {
        net::Message message;
        net::PeerSession& session = *link_.session;
        while (session.Receive(&message)) {
            if (test::AnswerPing(session, message)) continue;
            if (message.type == static_cast<uint16_t>(net::MessageType::GetHeaders)) {
                (void)server_.AnswerGetHeaders(message);
            } else if (message.type == static_cast<uint16_t>(net::MessageType::GetData)) {
                std::vector<net::InvItem> items;
                if (!net::ParseGetDataMessage(message, &items)) continue;
                const Clock::time_point now = Clock::now();
                std::lock_guard lock(mutex_);
                for (const net::InvItem& item : items) {
                    ++asks_[item.hash];
                    if (delay_ == test::LateStyle::kNever || !known_.contains(item.hash)) continue;
                    ++copies_[item.hash];
                    server_.AnswerAt(now + delay_, item.hash);
                }
            }
        }
    }

    test::ProtocolLink link_;
    const std::chrono::milliseconds delay_;
    test::DelayedBlockServer server_;
    // Guards known_, asks_ and copies_.
    mutable std::mutex mutex_;
    std::set<primitives::Hash256> known_;
    std::map<primitives::Hash256, std::size_t> asks_;
    std::map<primitives::Hash256, std::size_t> copies_;
    // Declared last: started once everything it reads exists.
    std::thread reader_;
};

// A session that never sends a header nor a block: it names `hashes` in one INV as soon as it
// is up and again every `every`, and answers PINGs and nothing else.
class InvShower {
public:
    InvShower(const std::string& source, uint16_t port, std::vector<primitives::Hash256> hashes,
              std::chrono::milliseconds every)
        : link_(source, port), hashes_(std::move(hashes)), every_(every) {
        reader_ = std::thread([this] { Read(); });
        shower_ = std::thread([this] { Show(); });
    }
    ~InvShower() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        cv_.notify_all();
        shower_.join();
        link_.session->Close();
        reader_.join();
    }
    InvShower(const InvShower&) = delete;
    InvShower& operator=(const InvShower&) = delete;

    // INV messages sent so far.
    std::size_t Shown() const {
        std::lock_guard lock(mutex_);
        return shown_;
    }

private:
    void Read() {
        net::Message message;
        net::PeerSession& session = *link_.session;
        while (session.Receive(&message)) (void)test::AnswerPing(session, message);
    }
    void Show() {
        std::vector<net::InvItem> items;
        for (const primitives::Hash256& hash : hashes_) items.push_back(net::InvItem{kCountedInvBlock, hash});
        std::unique_lock lock(mutex_);
        do {
            lock.unlock();
            const bool sent = link_.session->Send(net::MakeInvMessage(items));
            lock.lock();
            if (sent) ++shown_;
        } while (!cv_.wait_for(lock, every_, [this] { return stopping_; }));
    }

    test::ProtocolLink link_;
    const std::vector<primitives::Hash256> hashes_;
    const std::chrono::milliseconds every_;
    // Guards stopping_ and shown_.
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::size_t shown_ = 0;
    // Declared last: started once everything they read exists.
    std::thread reader_;
    std::thread shower_;
};

// A session that answers the first GETHEADERS with `branch` (headers whose blocks exist
// nowhere) and nothing after; it answers PINGs and never serves a block.
class BranchShower {
public:
    BranchShower(const std::string& source, uint16_t port, std::vector<primitives::CBlockHeader> branch)
        : link_(source, port), branch_(std::move(branch)) {
        reader_ = std::thread([this] { Read(); });
    }
    ~BranchShower() {
        link_.session->Close();
        reader_.join();
    }
    BranchShower(const BranchShower&) = delete;
    BranchShower& operator=(const BranchShower&) = delete;

    // The branch was sent.
    bool Shown() const { return shown_.load(); }
    // The follower ended the session (or it broke).
    bool Ended() const { return ended_.load(); }

private:
    void Read() {
        net::Message message;
        net::PeerSession& session = *link_.session;
        while (session.Receive(&message)) {
            if (test::AnswerPing(session, message) || shown_.load()) continue;
            if (message.type != static_cast<uint16_t>(net::MessageType::GetHeaders)) continue;
            if (session.Send(net::MakeHeadersMessage(branch_))) shown_.store(true);
        }
        ended_.store(true);
    }

    test::ProtocolLink link_;
    const std::vector<primitives::CBlockHeader> branch_;
    std::atomic<bool> shown_{false};
    std::atomic<bool> ended_{false};
    // Declared last: started once everything it reads exists.
    std::thread reader_;
};

}  // namespace brivane::bench

#endif  // BRIVANE_BENCH_COUNTING_PEERS_H
