#ifndef BRIVANE_NODE_HEADER_SYNC_REQUESTS_H
#define BRIVANE_NODE_HEADER_SYNC_REQUESTS_H

#include <array>
#include <cstddef>
#include <cstdint>

#include "primitives/hash256.h"

namespace brivane::node {

// The GETHEADERS requests one peer may still answer, as their answer deadlines (steady-clock
// nanoseconds) and the tip their locator started from, oldest first.
//
// A peer answers each GETHEADERS at most once and sends nothing when it has no headers to
// give, so a request that drew silence cannot be told from one whose answer is still on its
// way until the deadline passes. Remembering each request, instead of only the latest, lets a
// new request go out while an earlier one is unsettled (a new block announced after a silent
// answer is followed at once) without ever making an honest answer look unsolicited: every
// HEADERS that arrives within a deadline settles one request.
//
// A peer answers its requests in order, so an answer that starts on the tip a request was sent
// from also settles every request sent before it: a silent request does not linger once a
// later one is answered. Requests sent from the same tip cannot be told apart; only the oldest
// of them is settled, so that a duplicate answer still counts as solicited.
//
// Requests of the node's own (on joining, for a departed peer's headers, a batch's follow-up)
// are made while fewer than kMaxUnprompted are outstanding; one for a block the peer announced
// while fewer than kMaxOutstanding are, so that silent requests of the first kind never keep an
// announcement from being followed. The bounds keep the duplicate answers this can draw to two.
class HeaderRequests {
public:
    static constexpr std::size_t kMaxUnprompted = 2;
    static constexpr std::size_t kMaxOutstanding = 3;

    // Forgets the requests whose deadline lies before `now`.
    void Expire(int64_t now) {
        std::size_t expired = 0;
        while (expired < count_ && requests_[expired].deadline < now) ++expired;
        Drop(expired);
    }
    [[nodiscard]] bool Empty() const { return count_ == 0; }
    // No request of the node's own may be added.
    [[nodiscard]] bool Full() const { return count_ >= kMaxUnprompted; }
    // Not even one for a block the peer announced.
    [[nodiscard]] bool FullForAnnouncement() const { return count_ >= kMaxOutstanding; }
    // Records a request sent now from the locator tip `from`. Deadlines are added in time
    // order, which keeps the oldest first. Ignored when no room is left (callers test first).
    void Add(int64_t deadline, const primitives::Hash256& from = primitives::Hash256{}) {
        if (FullForAnnouncement()) return;
        requests_[count_++] = Request{deadline, from};
    }
    // A HEADERS message arrived at `now`: true, settling a request still within its deadline,
    // when there is one; false (unsolicited) otherwise. Expired requests are dropped either
    // way. The oldest request sent from `answered_from` (the parent of the answer's first
    // header) is settled with every older one; without such a request, the oldest alone.
    bool Settle(int64_t now, const primitives::Hash256& answered_from = primitives::Hash256{}) {
        Expire(now);
        if (Empty()) return false;
        std::size_t settled = 1;
        if (!answered_from.IsNull()) {
            for (std::size_t i = 0; i < count_; ++i) {
                if (requests_[i].from == answered_from) {
                    settled = i + 1;
                    break;
                }
            }
        }
        Drop(settled);
        return true;
    }

private:
    struct Request {
        int64_t deadline = 0;
        primitives::Hash256 from;
    };

    void Drop(std::size_t n) {
        for (std::size_t i = n; i < count_; ++i) requests_[i - n] = requests_[i];
        count_ -= n;
    }

    std::array<Request, kMaxOutstanding> requests_{};
    std::size_t count_ = 0;
};

}  // namespace brivane::node

#endif  // BRIVANE_NODE_HEADER_SYNC_REQUESTS_H
