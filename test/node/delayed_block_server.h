#ifndef BRIVANE_TEST_NODE_DELAYED_BLOCK_SERVER_H
#define BRIVANE_TEST_NODE_DELAYED_BLOCK_SERVER_H

// The blocks a scripted peer has, and its answers to block requests, each sent at a time the
// caller chose, from a thread of its own. Shared by the tests and benchmarks that play a late or
// slow peer on a session of their own: they read the session themselves (each answers a little
// differently) and hand the block requests over.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "net/message.h"
#include "net/peer_session.h"
#include "primitives/block.h"
#include "primitives/block_serialize.h"

namespace brivane::test {

class DelayedBlockServer {
public:
    using Clock = std::chrono::steady_clock;

    explicit DelayedBlockServer(std::shared_ptr<net::PeerSession> session) : session_(std::move(session)) {
        answerer_ = std::thread([this] { Answer(); });
    }
    ~DelayedBlockServer() { Stop(); }
    DelayedBlockServer(const DelayedBlockServer&) = delete;
    DelayedBlockServer& operator=(const DelayedBlockServer&) = delete;

    // Ends the answering thread; answers not sent by then never are. The session stays open.
    void Stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        cv_.notify_all();
        if (answerer_.joinable()) answerer_.join();
    }

    // Adds the blocks not known yet, in order.
    void Learn(std::span<const primitives::CBlock> blocks) {
        std::lock_guard lock(mutex_);
        for (const primitives::CBlock& block : blocks) {
            if (FindLocked(block.GetHash()) == blocks_.end()) blocks_.push_back(block);
        }
    }

    // The headers of the known blocks after the first locator hash among them (all of them when
    // there is none: they start on the node's tip, or the locator ends at the genesis block).
    std::vector<primitives::CBlockHeader> HeadersAfter(const std::vector<primitives::Hash256>& locator) const {
        std::lock_guard lock(mutex_);
        auto from = blocks_.begin();
        for (const primitives::Hash256& hash : locator) {
            const auto known = FindLocked(hash);
            if (known != blocks_.end()) {
                from = known + 1;
                break;
            }
        }
        return {from, blocks_.end()};
    }

    // Sends the block `hash` at `when`, if it is known by then. Answers go out in the order they
    // were handed over.
    void AnswerAt(Clock::time_point when, const primitives::Hash256& hash) {
        {
            std::lock_guard lock(mutex_);
            due_.emplace_back(when, hash);
        }
        cv_.notify_all();
    }

private:
    std::vector<primitives::CBlock>::const_iterator FindLocked(const primitives::Hash256& hash) const {
        return std::find_if(blocks_.begin(), blocks_.end(),
                            [&](const primitives::CBlock& block) { return block.GetHash() == hash; });
    }

    void Answer() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            if (due_.empty()) {
                cv_.wait(lock);
                continue;
            }
            if (Clock::now() < due_.front().first) {
                cv_.wait_until(lock, due_.front().first);
                continue;
            }
            const primitives::Hash256 hash = due_.front().second;
            due_.pop_front();
            const auto block = FindLocked(hash);
            if (block == blocks_.end()) continue;
            std::vector<uint8_t> bytes;
            primitives::SerializeBlock(*block, bytes);
            lock.unlock();
            (void)session_->Send(net::MakeBlockMessage(bytes));
            lock.lock();
        }
    }

    std::shared_ptr<net::PeerSession> session_;
    // Guards blocks_, due_ and stopping_.
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<primitives::CBlock> blocks_;
    std::deque<std::pair<Clock::time_point, primitives::Hash256>> due_;
    bool stopping_ = false;
    // Declared last: started once everything it reads exists.
    std::thread answerer_;
};

}  // namespace brivane::test

#endif  // BRIVANE_TEST_NODE_DELAYED_BLOCK_SERVER_H
