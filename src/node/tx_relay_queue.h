#ifndef BRIVANE_NODE_TX_RELAY_QUEUE_H
#define BRIVANE_NODE_TX_RELAY_QUEUE_H

#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "primitives/hash256.h"

namespace brivane::node {

// The transaction announcements one peer is owed but that the per-peer relay cap held back.
// Every rule of what waits for a peer, in what order, and what is given up lives here:
//
// - Two lanes. Fresh announcements (a transaction the pool has just admitted) leave before
//   rebroadcast ones (the pool's periodic pass), and each lane has its own bound, so a
//   rebroadcast pass, however large, never takes a fresh announcement's room or its turn.
// - Families. An entry carries the pool transactions it spends that the peer did not have
//   when it was queued. It is queued only behind every one of them: each is by then known to
//   the peer, or waits ahead of it (a fresh entry pulls a parent that waits in the rebroadcast
//   lane forward with it). An entry whose parent was given up is given up too, so a full lane
//   can never let a child through without its parent; the relay checks once more as it sends.
// - Owed. A fresh entry that finds the fresh lane full is kept, in order, in a bounded owed
//   line, and moves into the lane as room opens, its parents checked again. Only past that
//   bound is a fresh announcement given up; the pool's periodic rebroadcast, parents first,
//   offers it again.
//
// Each txid waits in a lane at most once; the owed line is not indexed (a txid that meets
// itself there is passed over when it comes to the front). An entry in a lane costs about
// 200 bytes, an owed one about 70, plus 48 for each parent it waits for.
class TxRelayQueue {
public:
    struct Bounds {
        // A minute of announcements at the cap's pace (64 a second).
        std::size_t fresh = 4'096;
        // Half a minute: a rebroadcast pass that overflows it resumes where it stopped.
        std::size_t rebroadcast = 2'048;
        // Two more minutes of a burst, kept cheaply.
        std::size_t owed = 8'192;
    };

    enum class Push {
        kQueued,
        // Already waiting in a lane: it keeps its place (a rebroadcast still marks it as one;
        // a fresh relay of one waiting as a rebroadcast moves it into the fresh lane).
        kAlreadyQueued,
        // The fresh lane is full, or owed entries wait ahead of it: it waits in the owed line.
        kOwed,
        // Given up: its lane (or the owed line) is full, or a parent it needs was given up.
        kDropped,
    };
    struct Entry {
        primitives::Hash256 txid;
        // Announced even when the peer is known to have it (the pool's rebroadcast).
        bool rebroadcast = false;
        // The pool transactions it spends that the peer lacked when it was queued.
        std::vector<primitives::Hash256> parents;
    };
    // Whether the peer has a transaction, or no longer needs it ahead of its children (it left
    // the pool).
    using Reached = std::function<bool(const primitives::Hash256&)>;

    TxRelayQueue() : TxRelayQueue(Bounds{}) {}
    explicit TxRelayQueue(Bounds bounds_in) : bounds(bounds_in) {}

    // Whether `entry` may go to the peer at once, ahead of the queue: nothing of its class or
    // before it waits, and it needs no parent first.
    [[nodiscard]] bool MaySendNow(const Entry& entry) const;
    Push Add(Entry entry);
    // The next entry to announce, fresh ones first, removed; none when nothing is left. The
    // fresh lane is topped up from the owed line first, each owed entry judged by `reached`:
    // one the peer has is passed over, one missing a parent is given up.
    std::optional<Entry> Take(const Reached& reached);

    [[nodiscard]] bool Empty() const { return fresh_.empty() && rebroadcast_.empty() && owed_.empty(); }
    // Everything held: both lanes and the owed line.
    [[nodiscard]] std::size_t Size() const { return fresh_.size() + rebroadcast_.size() + owed_.size(); }
    [[nodiscard]] std::size_t FreshSize() const { return fresh_.size(); }
    [[nodiscard]] std::size_t RebroadcastSize() const { return rebroadcast_.size(); }
    [[nodiscard]] std::size_t OwedSize() const { return owed_.size(); }

private:
    enum class Lane { kFresh, kRebroadcast };
    using LaneList = std::list<Entry>;
    struct Slot {
        Lane lane;
        LaneList::iterator it;
    };

    // Where `parents` stand: `missing` when one neither reached the peer nor waits; the ones
    // waiting in the rebroadcast lane are returned, which a fresh entry must pull forward.
    std::vector<primitives::Hash256> WaitingAsRebroadcast(std::span<const primitives::Hash256> parents,
                                                          const Reached* reached, bool* missing) const;
    // The rebroadcast-lane entries `roots` need moved, themselves included, parents first.
    std::vector<primitives::Hash256> PullForwardOrder(std::span<const primitives::Hash256> roots) const;
    // Moves them to the end of the fresh lane when it has room for them and `extra` more.
    bool PullForward(std::span<const primitives::Hash256> roots, std::size_t extra);
    // Appends a fresh entry whose parents were checked; false when the fresh lane lacks room.
    bool QueueFresh(Entry& entry, std::span<const primitives::Hash256> pull);
    Push Owe(Entry entry);
    void Refill(const Reached& reached);
    Entry Pop(LaneList& lane);

    Bounds bounds;
    LaneList fresh_;
    LaneList rebroadcast_;
    // txid -> its lane and place; exactly the entries of the two lanes.
    std::unordered_map<primitives::Hash256, Slot, primitives::Hash256Hasher> index_;
    std::deque<Entry> owed_;
};

}  // namespace brivane::node

#endif  // BRIVANE_NODE_TX_RELAY_QUEUE_H
