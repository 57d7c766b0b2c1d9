#ifndef BRIVANE_NET_BOUNDED_SEND_QUEUE_H
#define BRIVANE_NET_BOUNDED_SEND_QUEUE_H

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "net/message.h"
#include "net/message_type.h"

namespace brivane::net {

// The messages waiting to go to one peer, written in order by the queue's own writer thread,
// and the rules that bound what a peer that does not read can make us hold:
//  - Push never waits; a message that would take the unsent bytes past max_unsent_bytes cuts
//    the connection.
//  - PushAnswer, for answers to the peer's own requests, never waits either: an answer that
//    finds no room (answers may hold half the bound) waits in a line of pending answers, which
//    the writer builds and queues in order as room frees. So the thread that handles the
//    peer's requests goes on reading what the peer sends (its PONGs among them) while a slow
//    reader is served. The connection is cut when answers wait while nothing is written for
//    answer_stall_nanos (a watchdog thread keeps that time), and when the peer keeps asking
//    while the line is full. A write that is still under way but moves bytes (a large block
//    to a slow reader) is progress, not a stall.
//  - AdmitAnswer refuses a new answer of a type while one waits unsent; it and PushAnswer on a
//    full line cut the connection after max_refused_answers refusals in a row.
//  - Flush, at close, writes what was queued before it within a short bound.
//  - The writer never hands the connection a frame its frame window would refuse: when the window
//    is full it waits, with the messages still queued, until the window has room. A backlog that
//    built up behind a long write (a large block to a slow reader) thus goes out over several
//    windows rather than ending the connection. Such a wait is our own pacing, not a stall of the
//    peer: neither the watchdog nor Flush counts it against the peer.
// Every cut, and every failed write of an open queue, is reported through Link::cut with its
// reason, once; the queue is dropped first, so later pushes fail.
class BoundedSendQueue {
public:
    struct Limits {
        // Bytes that may wait unsent (queued, or being written). Each message counts its
        // payload and kMessageOverhead. Room for the four full blocks a syncing peer of ours has
        // in flight, a headers answer and a GETDATA's worth of transactions, far below what a
        // connection could otherwise pin.
        std::size_t max_unsent_bytes = 8u << 20;
        // Requests in a row that AdmitAnswer refuses before the peer counts as one that does
        // not read. A peer that reads is refused at most while one answer is on its way.
        uint32_t max_refused_answers = 16;
        // How long answers may wait for room while nothing is written before the peer counts
        // as one that does not read. A 1 MB block takes 8 s on a 1 Mbit/s link.
        int64_t answer_stall_nanos = 30'000'000'000;
        // Answers that may wait for room; a pending answer is only a recipe, a few dozen bytes.
        // Twice what one GETDATA asks at most (16 blocks and 1,024 transactions), so a peer
        // that sends its next request before it has read the last one is served.
        std::size_t max_pending_answers = 2 * (16 + 1024);
        // Flush writes for at most this long, and gives up sooner once the writer has made no
        // progress for close_stall_nanos (a peer that stopped reading).
        int64_t close_flush_nanos = 2'000'000'000;
        int64_t close_stall_nanos = 250'000'000;
    };
    // What the queue needs of its connection. write, write_error and cut are called without the
    // queue's lock.
    struct Link {
        // Writes one message; false when the connection failed, with the reason from
        // write_error. Runs on the writer thread only.
        std::function<bool(const Message&)> write;
        std::function<std::string()> write_error;
        // Logs the reason and shuts the connection down.
        std::function<void(const std::string& reason)> cut;
        // Steady-clock nanoseconds at which the connection last handed bytes to the kernel (0:
        // never), so a write in progress that keeps moving counts as progress. Optional. Must be
        // lock-free and quick: it is called under the queue's lock.
        std::function<int64_t()> bytes_moved_at;
        // Nanoseconds until the connection takes another frame without breaking its frame window
        // (0: now). Optional. Called on the writer thread, without the queue's lock.
        std::function<int64_t()> send_room_in;
        // The owner's clock, which stamps LastAnswerWritten (the steady clock when empty). The
        // queue's own waits and deadlines keep the steady clock: they wait for real writes. Must
        // be lock-free and quick: it is called under the queue's lock.
        std::function<int64_t()> now;
    };
    // kRefused: PushAnswer found the line of pending answers full; nothing was queued.
    enum class PushResult { kQueued, kNotStarted, kClosed, kRefused };
    // Builds an answer once there may be room for it; nullopt when there is nothing to send
    // after all (the block or transaction is gone). Runs on the calling thread of PushAnswer or
    // on the writer thread, never after Drop has returned, and must not call into the queue.
    using AnswerSource = std::function<std::optional<Message>()>;

    // What one queued message costs beyond its payload: its record, its allocation, its frame
    // header. Keeps a flood of tiny answers from queueing without bound.
    static constexpr std::size_t kMessageOverhead = 64;

    BoundedSendQueue() = default;
    explicit BoundedSendQueue(const Limits& limits) : limits_(limits) {}
    BoundedSendQueue(const BoundedSendQueue&) = delete;
    BoundedSendQueue& operator=(const BoundedSendQueue&) = delete;
    // Drops what is queued and joins the writer; a write under way must be woken by the owner
    // (closing the connection) before, or this waits for it.
    ~BoundedSendQueue();

    [[nodiscard]] const Limits& limits() const { return limits_; }
    // Starts the writer; once only, and not after Flush or Drop. False when it did not start.
    bool Start(Link link);
    // The same with other limits, which replace the constructor's when the writer starts (and
    // never change afterwards).
    bool Start(Link link, const Limits& limits);
    PushResult Push(const Message& message);
    // Never waits for room. When no answer waits and the one built now fits, it is queued at
    // once; otherwise it joins the pending line (kQueued). kClosed when the queue is closing;
    // kRefused when max_pending_answers already wait (counted as a refused request).
    PushResult PushAnswer(AnswerSource source);
    // Whether an answer of `type` should be built now: false while one of that type waits
    // unsent and once the queue is closing; true without a writer. Cheap: one lock.
    bool AdmitAnswer(MessageType type);
    [[nodiscard]] std::size_t UnsentBytes() const;
    // Later pushes fail and the answers waiting for room are dropped; waits, within the close
    // bounds, until the writer has written what was queued. Concurrent and later calls share
    // the first one's deadline.
    void Flush();
    // Drops every queued message and pending answer; the writer ends after its current write.
    // Waits for an answer being built to be done, so no source runs once it returns (call it
    // from no source). Whether the writer was ever started.
    bool Drop();
    // Nanoseconds on the link's clock at which the last answer was completely written (0: none): a
    // peer that takes what it asked for is alive even when it sends nothing.
    [[nodiscard]] int64_t LastAnswerWritten() const;

private:
    // kOpen: pushes queue. kDraining: Flush has begun, pushes fail, pending answers are
    // dropped, the writer still writes what was queued. kDropped: nothing more is written; the
    // queue is empty and the writer ends.
    enum class State { kOpen, kDraining, kDropped };
    struct Entry {
        Message message;
        // An answer to the peer's own request, whose writing shows the peer reads.
        bool answer = false;
    };

    void WriterLoop();
    // Writer thread: waits until a message is queued and the link's frame window has room for it
    // (the lock is released while the link is asked). False once the writer is to end. Returns
    // with `lock` held.
    bool AwaitWritableLocked(std::unique_lock<std::mutex>& lock);
    // Cuts the peer off once answers have waited for answer_stall_nanos while nothing was
    // written; ends when the queue is dropped.
    void WatchdogLoop();
    // Appends the message under the held `lock`, releases it and wakes the writer and watchdog.
    PushResult Enqueue(std::unique_lock<std::mutex> lock, Message message, bool answer);
    // Whether an answer of `cost` may be queued now: answers fill at most half the bound, and
    // one always fits into an empty queue.
    [[nodiscard]] bool AnswerFitsLocked(std::size_t cost) const;
    // Writer thread: moves pending answers into the queue while they fit, building each with
    // its source (the lock is released meanwhile). Returns with `lock` held.
    void ServePendingLocked(std::unique_lock<std::mutex>& lock);
    // Answers wait for room: built and held, pending, or being built from the pending line.
    [[nodiscard]] bool AnswersWaitLocked() const { return held_answer_.has_value() || !pending_.empty() || building_; }
    // Counts a refused request; true once max_refused_answers came in a row (the caller cuts).
    bool RefuseLocked();
    [[nodiscard]] std::string RefusedReason() const;
    void DropLocked();
    void CountLocked(uint16_t type, int delta);
    // Drops the queue and reports the cut (mutex_ must not be held).
    void Cut(const std::string& reason);
    // The latest of progress_at_, the last time the link moved bytes and the end of a paced wait.
    [[nodiscard]] int64_t ProgressAtLocked() const;

    Limits limits_;
    Link link_;
    // Guards everything below up to writer_. Never held while a Link function (but the lock-free
    // bytes_moved_at) or an answer source runs, so the locks those take (the session's send
    // mutex, the chain's, the pool's) are never taken under it. cv_ wakes the writer (a message, a state change), the watchdog
    // (answers begin to wait, progress) and the waiters (a message written, a build done, a
    // drop).
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Entry> queue_;
    // Answers waiting for room, in request order. held_answer_, when set, was built already
    // and comes first; it waits only for room. Neither counts in unsent_bytes_.
    std::optional<Message> held_answer_;
    std::deque<AnswerSource> pending_;
    // A source is running on the writer thread (Drop waits for it to finish).
    bool building_ = false;
    bool started_ = false;
    State state_ = State::kOpen;
    // Cost (payload and kMessageOverhead) of the queued messages and of the one being written.
    std::size_t unsent_bytes_ = 0;
    // Unsent messages per type, for the message types the protocol defines.
    std::array<uint32_t, 16> unsent_of_type_{};
    // The message the writer holds, if any: its cost, its type and when its write began.
    bool writing_ = false;
    std::size_t writing_cost_ = 0;
    uint16_t writing_type_ = 0;
    int64_t write_started_ = 0;
    // Messages written so far; waiters watch it for progress.
    uint64_t written_ = 0;
    // When the last write began or ended: the stall of waiting answers counts from it.
    int64_t progress_at_ = 0;
    // While the writer waits for the link's frame window: when that wait ends (0: no such wait).
    int64_t paced_until_ = 0;
    int64_t last_answer_written_ = 0;
    // Refusals (AdmitAnswer, PushAnswer on a full line) since the last admitted answer.
    uint32_t refused_answers_ = 0;
    // Set by the first Flush: it writes what is queued until then at the latest.
    int64_t flush_deadline_ = 0;
    // Started by Start, joined by the destructor only.
    std::thread writer_;
    std::thread watchdog_;
};

}  // namespace brivane::net

#endif  // BRIVANE_NET_BOUNDED_SEND_QUEUE_H
