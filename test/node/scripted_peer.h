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
#include <thread>
#include <utility>
#include <vector>

#include "net/message.h"
#include "net/peer_session.h"
#include "node/block_sync_test_util.h"
#include "node/delayed_block_server.h"
#include "primitives/block.h"

namespace brivane::node::sync_test {

// Plays a peer on a fake peer's session, on threads of its own: answers GETHEADERS with the
// headers of the blocks it knows, and a GETDATA for a block it knows `delay` after the request
// (or never, once told to sit); a request for a block it does not know yet it passes over without
// a word, as a node does. It counts the block requests it receives and notes when each block was
// first asked of it.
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
    // Waits (up to 10 s) until everything the node sent this peer before now has been read: the
    // node answers a PING after what it queued before, and after handling the peer's earlier
    // messages. False when no PONG came.
    bool Sync() {
        std::unique_lock lock(mutex_);
        const uint64_t nonce = ++pings_sent_;
        lock.unlock();
        if (!session_->Send(PingMessage(nonce))) return false;
        lock.lock();
        return pong_seen_.wait_for(lock, std::chrono::seconds(10), [&] { return last_pong_ >= nonce; });
    }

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

private:
    struct Asked {
        std::size_t count = 0;
        Clock::time_point first_at{};
    };

    void Read() {
        net::Message message;
        while (session_->Receive(&message)) {
            if (message.type == static_cast<uint16_t>(net::MessageType::GetHeaders)) {
                net::GetHeadersPayload request;
                if (!net::ParseGetHeadersMessage(message, &request)) continue;
                const std::vector<primitives::CBlockHeader> headers = server_.HeadersAfter(request.locator);
                if (!headers.empty()) (void)session_->Send(net::MakeHeadersMessage(headers));
            } else if (message.type == static_cast<uint16_t>(net::MessageType::Pong)) {
                uint64_t nonce = 0;
                if (!net::ParsePongMessage(message, &nonce)) continue;
                {
                    std::lock_guard lock(mutex_);
                    last_pong_ = std::max(last_pong_, nonce);
                }
                pong_seen_.notify_all();
            } else if (message.type == static_cast<uint16_t>(net::MessageType::GetData)) {
                std::vector<net::InvItem> items;
                if (!net::ParseGetDataMessage(message, &items)) continue;
                const Clock::time_point now = Clock::now();
                std::lock_guard lock(mutex_);
                for (const net::InvItem& item : items) {
                    Asked& asked = requests_[item.hash];
                    if (asked.count++ == 0) asked.first_at = now;
                    if (!sitting_.load()) server_.AnswerAt(now + delay_, item.hash);
                }
            }
        }
    }

    std::shared_ptr<net::PeerSession> session_;
    const std::chrono::milliseconds delay_;
    std::atomic<bool> sitting_;
    test::DelayedBlockServer server_;
    // Guards requests_, pings_sent_ and last_pong_.
    std::mutex mutex_;
    std::map<primitives::Hash256, Asked> requests_;
    uint64_t pings_sent_ = 0;
    uint64_t last_pong_ = 0;
    std::condition_variable pong_seen_;
    std::thread reader_;
};

}  // namespace brivane::node::sync_test

#endif  // BRIVANE_TEST_NODE_SCRIPTED_PEER_H
