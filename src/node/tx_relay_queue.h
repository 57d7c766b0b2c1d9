#ifndef BRIVANE_NODE_TX_RELAY_QUEUE_H
#define BRIVANE_NODE_TX_RELAY_QUEUE_H

#include <cstddef>
#include <deque>
#include <optional>
#include <unordered_map>

#include "primitives/hash256.h"

namespace brivane::node {

// The transaction announcements one peer is owed but that the per-peer relay cap held back,
// oldest first, each txid at most once. They go out in the order they were given, which is
// the order the pool admitted them (a parent before the children that spend it), as the cap
// lets them through.
//
// Bounded by kMaxEntries: a burst past it (an attacker's flood of cheap transactions, or
// simply more than a minute of announcements at the cap's pace) loses its newest entries, not
// the older ones ahead of them, so what is queued never names a child whose parent was
// dropped in front of it; the pool's periodic rebroadcast offers what was dropped again. With
// its index an entry costs about a hundred bytes, some 400 kB for a full queue.
class TxRelayQueue {
public:
    // A minute of announcements at the cap's pace (64 a second).
    static constexpr std::size_t kMaxEntries = 4'096;

    enum class Push {
        kQueued,
        // Already waiting: it keeps its place (a rebroadcast still marks it as one).
        kAlreadyQueued,
        kFull,
    };
    struct Entry {
        primitives::Hash256 txid;
        // Announced even when the peer is known to have it (the pool's rebroadcast).
        bool rebroadcast = false;
    };

    Push Add(const primitives::Hash256& txid, bool rebroadcast);
    // The oldest entry, removed; none when empty.
    std::optional<Entry> Take();
    [[nodiscard]] bool Empty() const { return order_.empty(); }
    [[nodiscard]] std::size_t Size() const { return order_.size(); }

private:
    std::deque<primitives::Hash256> order_;
    // txid -> whether it waits as a rebroadcast; exactly the txids of order_.
    std::unordered_map<primitives::Hash256, bool, primitives::Hash256Hasher> waiting_;
};

}  // namespace brivane::node

#endif  // BRIVANE_NODE_TX_RELAY_QUEUE_H
