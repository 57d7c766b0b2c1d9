#include "net/bounded_send_queue.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "net/peer_session_clock.h"

namespace brivane::net {

BoundedSendQueue::~BoundedSendQueue() {
    (void)Drop();
    if (writer_.joinable()) writer_.join();
    if (watchdog_.joinable()) watchdog_.join();
}

bool BoundedSendQueue::Start(Link link) { return Start(std::move(link), limits_); }

bool BoundedSendQueue::Start(Link link, const Limits& limits) {
    std::lock_guard lock(mutex_);
    if (started_ || state_ != State::kOpen) return false;
    limits_ = limits;
    link_ = std::move(link);
    writer_ = std::thread([this] { WriterLoop(); });
    watchdog_ = std::thread([this] { WatchdogLoop(); });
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
    return Enqueue(std::move(lock), message, false);
}

BoundedSendQueue::PushResult BoundedSendQueue::PushAnswer(AnswerSource source) {
    std::unique_lock lock(mutex_);
    if (!started_) return PushResult::kNotStarted;
    if (state_ != State::kOpen) return PushResult::kClosed;
    if (AnswersWaitLocked()) {
        // Behind the answers that wait: the writer builds it when its turn and room come.
        if (pending_.size() >= limits_.max_pending_answers) {
            const bool cut = RefuseLocked();
            lock.unlock();
            if (cut) Cut(RefusedReason());
            return PushResult::kRefused;
        }
        refused_answers_ = 0;
        pending_.push_back(std::move(source));
        lock.unlock();
        cv_.notify_all();  // the watchdog times the wait
        return PushResult::kQueued;
    }
    refused_answers_ = 0;
    // Nothing waits: built here, as the request is handled, and queued when it fits.
    lock.unlock();
    std::optional<Message> built = source();
    if (!built) return PushResult::kQueued;
    lock.lock();
    if (state_ != State::kOpen) return PushResult::kClosed;
    const std::size_t cost = built->payload.size() + kMessageOverhead;
    if (!AnswersWaitLocked() && AnswerFitsLocked(cost)) return Enqueue(std::move(lock), std::move(*built), true);
    if (!AnswersWaitLocked()) {
        held_answer_ = std::move(*built);
    } else {
        // Another thread's answer began to wait meanwhile; this one goes behind it.
        pending_.push_back([message = std::make_shared<Message>(std::move(*built))]() -> std::optional<Message> {
            return std::move(*message);
        });
    }
    lock.unlock();
    cv_.notify_all();
    return PushResult::kQueued;
}

BoundedSendQueue::PushResult BoundedSendQueue::Enqueue(std::unique_lock<std::mutex> lock, Message message,
                                                       bool answer) {
    unsent_bytes_ += message.payload.size() + kMessageOverhead;
    CountLocked(message.type, 1);
    queue_.push_back(Entry{std::move(message), answer});
    lock.unlock();
    cv_.notify_all();
    return PushResult::kQueued;
}

bool BoundedSendQueue::AnswerFitsLocked(std::size_t cost) const {
    // Answers may fill half the bound; the other half stays for what we send of our own accord
    // (announcements, requests), so an answer-heavy peer is never cut by a small INV.
    return unsent_bytes_ == 0 || unsent_bytes_ + cost <= limits_.max_unsent_bytes / 2;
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
    if (!RefuseLocked()) return false;
    lock.unlock();
    Cut(RefusedReason());
    return false;
}

bool BoundedSendQueue::RefuseLocked() { return ++refused_answers_ >= limits_.max_refused_answers; }

std::string BoundedSendQueue::RefusedReason() const {
    return "it does not read (" + std::to_string(limits_.max_refused_answers) +
           " requests while an earlier answer waits unsent)";
}

std::size_t BoundedSendQueue::UnsentBytes() const {
    std::lock_guard lock(mutex_);
    return unsent_bytes_;
}

int64_t BoundedSendQueue::LastAnswerWritten() const {
    std::lock_guard lock(mutex_);
    return last_answer_written_;
}

void BoundedSendQueue::ServePendingLocked(std::unique_lock<std::mutex>& lock) {
    while (state_ == State::kOpen) {
        if (held_answer_) {
            if (!AnswerFitsLocked(held_answer_->payload.size() + kMessageOverhead)) return;
            Message message = std::move(*held_answer_);
            held_answer_.reset();
            unsent_bytes_ += message.payload.size() + kMessageOverhead;
            CountLocked(message.type, 1);
            queue_.push_back(Entry{std::move(message), true});
            continue;
        }
        // Built only once some room is free, so at most one built answer waits for room.
        if (pending_.empty() || unsent_bytes_ >= limits_.max_unsent_bytes / 2) return;
        AnswerSource source = std::move(pending_.front());
        pending_.pop_front();
        building_ = true;
        lock.unlock();
        std::optional<Message> built;
        try {
            built = source();
        } catch (...) {
            // Nothing may escape the writer thread; the answer is left out.
        }
        source = nullptr;
        lock.lock();
        building_ = false;
        cv_.notify_all();  // Drop may wait for the build
        if (built && state_ == State::kOpen) held_answer_ = std::move(*built);
    }
}

void BoundedSendQueue::WriterLoop() {
    while (true) {
        Entry entry;
        {
            std::unique_lock lock(mutex_);
            if (!AwaitWritableLocked(lock)) return;
            entry = std::move(queue_.front());
            queue_.pop_front();
            writing_ = true;
            writing_cost_ = entry.message.payload.size() + kMessageOverhead;
            writing_type_ = entry.message.type;
            write_started_ = SteadyClockNanos();
            progress_at_ = write_started_;
        }
        bool written = false;
        try {
            written = link_.write(entry.message);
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
            progress_at_ = SteadyClockNanos();
            if (written && entry.answer) last_answer_written_ = link_.now ? link_.now() : progress_at_;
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

bool BoundedSendQueue::AwaitWritableLocked(std::unique_lock<std::mutex>& lock) {
    while (true) {
        ServePendingLocked(lock);
        if (state_ == State::kDropped) return false;
        if (queue_.empty()) {
            if (state_ == State::kDraining) return false;  // closing with everything written
            cv_.wait(lock);
            continue;
        }
        if (!link_.send_room_in) return true;
        lock.unlock();
        const int64_t wait = link_.send_room_in();
        lock.lock();
        if (wait <= 0) {
            // Only a drop empties the queue behind the writer's back, so the front is still there
            // unless the writer is to end.
            if (state_ == State::kDropped) return false;
            return true;
        }
        // Pushes wake the writer too; only a drop (a cut, a close) ends the wait early.
        paced_until_ = SteadyClockNanos() + wait;
        cv_.notify_all();  // the watchdog and Flush take the wait into account
        cv_.wait_for(lock, std::chrono::nanoseconds(wait), [this] { return state_ == State::kDropped; });
        paced_until_ = 0;
        // The stall of waiting answers counts from the end of our own wait, not from before it.
        progress_at_ = std::max(progress_at_, SteadyClockNanos());
    }
}

void BoundedSendQueue::WatchdogLoop() {
    std::unique_lock lock(mutex_);
    // Whether answers were seen waiting at the last look, and since when they count as stalled
    // (a write under way counts as progress since it began).
    bool waiting = false;
    int64_t since = 0;
    while (state_ != State::kDropped) {
        if (state_ != State::kOpen || !AnswersWaitLocked()) {
            waiting = false;
            cv_.wait(lock);
            continue;
        }
        const int64_t now = SteadyClockNanos();
        if (!waiting) {
            waiting = true;
            since = writing_ ? write_started_ : now;
        }
        // Woken at the deadline, the watchdog looks again: bytes moved meanwhile push it on.
        const int64_t until = std::max(since, ProgressAtLocked()) + limits_.answer_stall_nanos;
        if (now >= until) {
            lock.unlock();
            Cut("it does not read (an answer waited " + std::to_string(limits_.answer_stall_nanos / 1'000'000) +
                " ms while nothing was written)");
            return;
        }
        cv_.wait_for(lock, std::chrono::nanoseconds(until - now));
    }
}

void BoundedSendQueue::Flush() {
    std::unique_lock lock(mutex_);
    if (state_ == State::kOpen) {
        state_ = State::kDraining;
        // What was queued goes out; answers still waiting for room do not.
        pending_.clear();
        held_answer_.reset();
    }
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
        const int64_t until =
            std::min(flush_deadline_, std::max(progress_at, ProgressAtLocked()) + limits_.close_stall_nanos);
        if (at >= until) return;
        cv_.wait_for(lock, std::chrono::nanoseconds(until - at));
    }
}

bool BoundedSendQueue::Drop() {
    bool started = false;
    {
        std::unique_lock lock(mutex_);
        DropLocked();
        started = started_;
        cv_.notify_all();
        cv_.wait(lock, [this] { return !building_; });
    }
    cv_.notify_all();
    return started;
}

void BoundedSendQueue::DropLocked() {
    state_ = State::kDropped;
    queue_.clear();
    pending_.clear();
    held_answer_.reset();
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

int64_t BoundedSendQueue::ProgressAtLocked() const {
    const int64_t moved = link_.bytes_moved_at ? link_.bytes_moved_at() : 0;
    return std::max({progress_at_, moved, paced_until_});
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
