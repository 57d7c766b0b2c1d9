#ifndef BRIVANE_NODE_BLOCK_SYNC_HEADER_REQUESTS_H
#define BRIVANE_NODE_BLOCK_SYNC_HEADER_REQUESTS_H

#include <array>
#include <cstddef>
#include <cstdint>

namespace brivane::node {

// The GETHEADERS requests one peer may still answer, as their answer deadlines (steady-clock
// nanoseconds), oldest first.
//
// A peer answers each GETHEADERS at most once and sends nothing when it has no headers to
// give, so a request that drew silence cannot be told from one whose answer is still on its
// way until the deadline passes. Remembering each request, instead of only the latest, lets a
// new request go out while an earlier one is unsettled (a new block announced after a silent
// answer is followed at once) without ever making an honest answer look unsolicited: every
// HEADERS that arrives within a deadline settles one request. The bound keeps the duplicate
// answers this can draw to one.
class HeaderRequests {
public:
    static constexpr std::size_t kMaxOutstanding = 2;

    // Forgets the requests whose deadline lies before `now`.
    void Expire(int64_t now) {
        std::size_t expired = 0;
        while (expired < count_ && deadlines_[expired] < now) ++expired;
        Drop(expired);
    }
    [[nodiscard]] bool Empty() const { return count_ == 0; }
    [[nodiscard]] bool Full() const { return count_ == kMaxOutstanding; }
    // Records a request sent now. Deadlines are added in time order, which keeps the oldest
    // first. Ignored when full (callers test Full first).
    void Add(int64_t deadline) {
        if (Full()) return;
        deadlines_[count_++] = deadline;
    }
    // A HEADERS message arrived at `now`: true, settling the oldest request still within its
    // deadline, when there is one; false (unsolicited) otherwise. Expired requests are dropped
    // either way.
    bool Settle(int64_t now) {
        Expire(now);
        if (Empty()) return false;
        Drop(1);
        return true;
    }

private:
    void Drop(std::size_t n) {
        for (std::size_t i = n; i < count_; ++i) deadlines_[i - n] = deadlines_[i];
        count_ -= n;
    }

    std::array<int64_t, kMaxOutstanding> deadlines_{};
    std::size_t count_ = 0;
};

}  // namespace brivane::node

#endif  // BRIVANE_NODE_BLOCK_SYNC_HEADER_REQUESTS_H
