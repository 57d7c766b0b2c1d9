#include "net/bounded_send_queue.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "net/peer_session_clock.h"

namespace brivane::net {

BoundedSendQueue::~BoundedSendQueue() {
    (void)Drop();
    if (writer_.joinable()) writer_.join();
}

bool BoundedSendQueue::Start(Link link) {
    std::lock_guard lock(mutex_);
    if (started_ || state_ != State::kOpen) return false;
    link_ = std::move(link);
    writer_ = std::thread([this] { WriterLoop(); });
    started_ = true;
    return true;
}

BoundedSendQueue::PushResult BoundedSendQueue::Push(const Message& message) {
    std::unique_lock lock(mutex_);
    if (!started_) return PushResult::kNotStarted;
    if (state_ != State::kOpen) return PushResult::kClosed;
    const std::size_t cost = message.payload.size() + kMessageOverhead;
    if (unsent_bytes_ + cost > limits_.max_unsent_bytes) {
        lock.unlock();
        Cut("it does not read (over " + std::to_string(limits_.max_unsent_bytes) + " bytes wait unsent)");
        return PushResult::kClosed;
    }
    return Enqueue(std::move(lock), message, cost);
}

BoundedSendQueue::PushResult BoundedSendQueue::PushAnswer(const Message& message) {
    std::unique_lock lock(mutex_);
    if (!started_) return PushResult::kNotStarted;
    const std::size_t cost = message.payload.size() + kMessageOverhead;
    // Answers may fill half the bound; the other half stays for what we send of our own accord
    // (announcements, requests), so an answer-heavy peer is never cut by a small INV. Half the
    // bound holds the four full blocks a peer like us has in flight at most, so two such nodes
    // answering each other from their receive threads never both wait here for the other to
    // read; only a peer asking more at once waits, on its own receive thread.
    const std::size_t room = limits_.max_unsent_bytes / 2;
    // A write under way counts as progress since it began.
    int64_t progress_at = writing_ ? write_started_ : SteadyClockNanos();
    uint64_t seen = written_;
    while (state_ == State::kOpen && unsent_bytes_ > 0 && unsent_bytes_ + cost > room) {
        const int64_t now = SteadyClockNanos();
        if (written_ != seen) {
            seen = written_;
            progress_at = now;
        }
        const int64_t until = progress_at + limits_.answer_stall_nanos;
        if (now >= until) {
            lock.unlock();
            Cut("it does not read (an answer waited " + std::to_string(limits_.answer_stall_nanos / 1'000'000) +
                " ms while nothing was written)");
            return PushResult::kClosed;
        }
        cv_.wait_for(lock, std::chrono::nanoseconds(until - now));
    }
    if (state_ != State::kOpen) return PushResult::kClosed;
    return Enqueue(std::move(lock), message, cost);
}

BoundedSendQueue::PushResult BoundedSendQueue::Enqueue(std::unique_lock<std::mutex> lock, const Message& message,
                                                       std::size_t cost) {
    queue_.push_back(message);
    unsent_bytes_ += cost;
    CountLocked(message.type, 1);
    lock.unlock();
    cv_.notify_all();
    return PushResult::kQueued;
}

bool BoundedSendQueue::AdmitAnswer(MessageType type) {
    std::unique_lock lock(mutex_);
    if (!started_) return true;
    if (state_ != State::kOpen) return false;
    const auto slot = static_cast<std::size_t>(type);
    if (slot >= unsent_of_type_.size() || unsent_of_type_[slot] == 0) {
        refused_answers_ = 0;
        return true;
    }
    if (++refused_answers_ < limits_.max_refused_answers) return false;
    lock.unlock();
    Cut("it does not read (" + std::to_string(limits_.max_refused_answers) +
        " requests while an earlier answer waits unsent)");
    return false;
}

std::size_t BoundedSendQueue::UnsentBytes() const {
    std::lock_guard lock(mutex_);
    return unsent_bytes_;
}

void BoundedSendQueue::WriterLoop() {
    while (true) {
        Message message;
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [this] { return state_ != State::kOpen || !queue_.empty(); });
            // Dropped, or closing with everything written.
            if (state_ == State::kDropped || queue_.empty()) return;
            message = std::move(queue_.front());
            queue_.pop_front();
            writing_ = true;
            writing_cost_ = message.payload.size() + kMessageOverhead;
            writing_type_ = message.type;
            write_started_ = SteadyClockNanos();
        }
        bool written = false;
        try {
            written = link_.write(message);
        } catch (...) {
            // Nothing may escape the writer thread; the connection goes as after a failure.
        }
        bool report = false;
        {
            std::lock_guard lock(mutex_);
            writing_ = false;
            unsent_bytes_ -= writing_cost_;
            CountLocked(writing_type_, -1);
            ++written_;
            // A write that fails while the queue is open or draining ends the connection; one
            // that fails after a drop was ended by the owner, who said why.
            if (!written) {
                report = state_ != State::kDropped;
                DropLocked();
            }
        }
        cv_.notify_all();
        if (!written) {
            if (report) link_.cut("a write failed (" + link_.write_error() + ")");
            return;
        }
    }
}

void BoundedSendQueue::Flush() {
    std::unique_lock lock(mutex_);
    if (state_ == State::kOpen) state_ = State::kDraining;
    if (!started_ || state_ != State::kDraining) return;
    cv_.notify_all();  // a writer waiting for messages ends once nothing is queued
    const int64_t now = SteadyClockNanos();
    if (flush_deadline_ == 0) flush_deadline_ = now + limits_.close_flush_nanos;
    // A write under way counts as progress since it began: one stuck for long already (a peer
    // that stopped reading) ends the flush at once.
    int64_t progress_at = writing_ ? write_started_ : now;
    uint64_t seen = written_;
    while (unsent_bytes_ > 0 && state_ == State::kDraining) {
        const int64_t at = SteadyClockNanos();
        if (written_ != seen) {
            seen = written_;
            progress_at = at;
        }
        const int64_t until = std::min(flush_deadline_, progress_at + limits_.close_stall_nanos);
        if (at >= until) return;
        cv_.wait_for(lock, std::chrono::nanoseconds(until - at));
    }
}

bool BoundedSendQueue::Drop() {
    bool started = false;
    {
        std::lock_guard lock(mutex_);
        DropLocked();
        started = started_;
    }
    cv_.notify_all();
    return started;
}

void BoundedSendQueue::DropLocked() {
    state_ = State::kDropped;
    queue_.clear();
    // Only the message being written, if any, is still unsent; the writer uncounts it.
    unsent_bytes_ = writing_ ? writing_cost_ : 0;
    unsent_of_type_.fill(0);
    if (writing_) CountLocked(writing_type_, 1);
}

void BoundedSendQueue::CountLocked(uint16_t type, int delta) {
    if (type >= unsent_of_type_.size()) return;
    uint32_t& count = unsent_of_type_[type];
    count = static_cast<uint32_t>(static_cast<int64_t>(count) + delta);
}

void BoundedSendQueue::Cut(const std::string& reason) {
    bool first = false;
    {
        std::lock_guard lock(mutex_);
        first = state_ != State::kDropped;
        DropLocked();
    }
    cv_.notify_all();
    if (first && link_.cut) link_.cut(reason);
}

}  // namespace brivane::net
