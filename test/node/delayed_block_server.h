#ifndef BRIVANE_TEST_NODE_DELAYED_BLOCK_SERVER_H
#define BRIVANE_TEST_NODE_DELAYED_BLOCK_SERVER_H

// The blocks a scripted peer has, and its answers to block requests, each sent at a time the
// caller chose: by real time from a thread of its own, or on a test clock (test::ManualClock) when
// the test releases the answers that are due, as it moves the clock. Shared by the tests and
// benchmarks that play a late or slow peer on a session of their own: they read the session
// themselves (each answers a little differently) and hand the block requests over.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "net/message.h"
#include "net/peer_session.h"
#include "primitives/block.h"
#include "primitives/block_serialize.h"
#include "test_util/manual_clock.h"

namespace brivane::test {

class DelayedBlockServer {
public:
    using Clock = std::chrono::steady_clock;

    explicit DelayedBlockServer(std::shared_ptr<net::PeerSession> session) : session_(std::move(session)) {
        answerer_ = std::thread([this] { Answer(); });
    }
    // On `clock` (which outlives the server): no thread; an answer goes out when ReleaseDue runs at
    // or after its due time on the clock.
    DelayedBlockServer(std::shared_ptr<net::PeerSession> session, const ManualClock& clock)
        : session_(std::move(session)), clock_(&clock) {}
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

    // Answers a GETHEADERS on the server's session, as a node holding the known blocks would:
    // the headers after the request's locator (HeadersAfter). False, and nothing sent, when the
    // request does not parse or there is nothing to send.
    bool AnswerGetHeaders(const net::Message& getheaders) const {
        net::GetHeadersPayload request;
        if (!net::ParseGetHeadersMessage(getheaders, &request)) return false;
        const std::vector<primitives::CBlockHeader> headers = HeadersAfter(request.locator);
        if (headers.empty()) return false;
        (void)session_->Send(net::MakeHeadersMessage(headers));
        return true;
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

    // On the test clock: sends the block `hash` once the clock has reached `due_nanos`, if it is
    // known by then; at once (on this thread) when it has already. Answers go out in the order they
    // were handed over.
    void AnswerAtNanos(int64_t due_nanos, const primitives::Hash256& hash) {
        {
            std::lock_guard lock(mutex_);
            clocked_due_.emplace_back(due_nanos, hash);
        }
        ReleaseDue();
    }
    // On the test clock: sends every answer due by now, in order.
    void ReleaseDue() {
        // Sending under the lock keeps the answers in order whichever thread releases them.
        std::lock_guard lock(mutex_);
        const int64_t now = clock_->NowNanos();
        while (!clocked_due_.empty() && clocked_due_.front().first <= now) {
            const primitives::Hash256 hash = clocked_due_.front().second;
            clocked_due_.pop_front();
            SendLocked(hash);
        }
    }
    // On the test clock: when the next answer is due (answers are due in the order handed over).
    std::optional<int64_t> NextDueNanos() const {
        std::lock_guard lock(mutex_);
        if (clocked_due_.empty()) return std::nullopt;
        return clocked_due_.front().first;
    }
    // Blocks sent so far, of `hash` and of all.
    std::size_t Sent(const primitives::Hash256& hash) const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count(sent_.begin(), sent_.end(), hash));
    }
    std::size_t SentCount() const {
        std::lock_guard lock(mutex_);
        return sent_.size();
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
            sent_.push_back(hash);
            lock.unlock();
            (void)session_->Send(net::MakeBlockMessage(bytes));
            lock.lock();
        }
    }

    void SendLocked(const primitives::Hash256& hash) {
        const auto block = FindLocked(hash);
        if (block == blocks_.end()) return;
        std::vector<uint8_t> bytes;
        primitives::SerializeBlock(*block, bytes);
        sent_.push_back(hash);
        (void)session_->Send(net::MakeBlockMessage(bytes));
    }

    std::shared_ptr<net::PeerSession> session_;
    // Null: answers by real time.
    const ManualClock* clock_ = nullptr;
    // Guards blocks_, due_, clocked_due_, sent_ and stopping_.
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<primitives::CBlock> blocks_;
    std::deque<std::pair<Clock::time_point, primitives::Hash256>> due_;
    std::deque<std::pair<int64_t, primitives::Hash256>> clocked_due_;
    std::vector<primitives::Hash256> sent_;
    bool stopping_ = false;
    // Declared last: started once everything it reads exists.
    std::thread answerer_;
};

}  // namespace brivane::test

#endif  // BRIVANE_TEST_NODE_DELAYED_BLOCK_SERVER_H
