#ifndef BRIVANE_NET_BOUNDED_SEND_QUEUE_H
#define BRIVANE_NET_BOUNDED_SEND_QUEUE_H

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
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
//  - PushAnswer, for answers to the peer's own requests, waits instead until the answers
//    before it have gone out (they may hold half the bound), and cuts the connection only when
//    the peer makes no progress reading for answer_stall_nanos.
//  - AdmitAnswer refuses a new answer of a type while one waits unsent, and cuts the connection
//    after max_refused_answers refusals in a row.
//  - Flush, at close, writes what was queued before it within a short bound.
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
        // How long PushAnswer waits while nothing is written before the peer counts as one
        // that does not read. A 1 MB block takes 8 s on a 1 Mbit/s link.
        int64_t answer_stall_nanos = 30'000'000'000;
        // Flush writes for at most this long, and gives up sooner once the writer has made no
        // progress for close_stall_nanos (a peer that stopped reading).
        int64_t close_flush_nanos = 2'000'000'000;
        int64_t close_stall_nanos = 250'000'000;
    };
    // What the queue needs of its connection. All three are called without the queue's lock.
    struct Link {
        // Writes one message; false when the connection failed, with the reason from
        // write_error. Runs on the writer thread only.
        std::function<bool(const Message&)> write;
        std::function<std::string()> write_error;
        // Logs the reason and shuts the connection down.
        std::function<void(const std::string& reason)> cut;
    };
    enum class PushResult { kQueued, kNotStarted, kClosed };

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
    PushResult Push(const Message& message);
    // kQueued once the message is queued (possibly after waiting for room); kClosed when the
    // queue is closing or the wait ended in a cut.
    PushResult PushAnswer(const Message& message);
    // Whether an answer of `type` should be built now: false while one of that type waits
    // unsent and once the queue is closing; true without a writer. Cheap: one lock.
    bool AdmitAnswer(MessageType type);
    [[nodiscard]] std::size_t UnsentBytes() const;
    // Later pushes fail; waits, within the close bounds, until the writer has written what was
    // queued. Concurrent and later calls share the first one's deadline.
    void Flush();
    // Drops every queued message; the writer ends after its current write. Whether the writer
    // was ever started.
    bool Drop();

private:
    // kOpen: pushes queue. kDraining: Flush has begun, pushes fail, the writer still writes.
    // kDropped: nothing more is written; the queue is empty and the writer ends.
    enum class State { kOpen, kDraining, kDropped };

    void WriterLoop();
    // Appends the message of `cost` under the held `lock`, releases it and wakes the writer.
    PushResult Enqueue(std::unique_lock<std::mutex> lock, const Message& message, std::size_t cost);
    void DropLocked();
    void CountLocked(uint16_t type, int delta);
    // Drops the queue and reports the cut (mutex_ must not be held).
    void Cut(const std::string& reason);

    Limits limits_;
    Link link_;
    // Guards everything below up to writer_. Never held while a Link function runs. cv_ wakes
    // the writer (a message, a state change) and the waiters (a message written, a drop).
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Message> queue_;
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
    // AdmitAnswer refusals since the last admitted answer.
    uint32_t refused_answers_ = 0;
    // Set by the first Flush: it writes what is queued until then at the latest.
    int64_t flush_deadline_ = 0;
    // Started by Start, joined by the destructor only.
    std::thread writer_;
};

}  // namespace brivane::net

#endif  // BRIVANE_NET_BOUNDED_SEND_QUEUE_H
