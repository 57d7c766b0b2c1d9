// The per-peer line of transaction announcements held back by the relay cap: fresh before
// rebroadcast, and no child ahead of, or without, its parent.

#include "node/tx_relay_queue.h"

#include <unordered_set>
#include <utility>

namespace brivane::node {

bool TxRelayQueue::MaySendNow(const Entry& entry) const {
    if (!entry.parents.empty() || index_.contains(entry.txid)) return false;
    if (entry.rebroadcast) return Empty();
    return fresh_.empty() && owed_.empty();
}

std::vector<primitives::Hash256> TxRelayQueue::WaitingAsRebroadcast(std::span<const primitives::Hash256> parents,
                                                                    const Reached* reached, bool* missing) const {
    std::vector<primitives::Hash256> pull;
    for (const primitives::Hash256& parent : parents) {
        if (reached != nullptr && (*reached)(parent)) continue;
        const auto it = index_.find(parent);
        if (it == index_.end()) {
            *missing = true;
        } else if (it->second.lane == Lane::kRebroadcast) {
            pull.push_back(parent);
        }
    }
    return pull;
}

std::vector<primitives::Hash256> TxRelayQueue::PullForwardOrder(std::span<const primitives::Hash256> roots) const {
    // Depth first over the parents each entry waits for, without recursion (a chain in the pool
    // may be long); an entry is placed once all of its parents that wait as rebroadcasts are.
    // Parents waiting in the fresh lane are already ahead of wherever the roots go.
    std::vector<primitives::Hash256> order;
    std::unordered_set<primitives::Hash256, primitives::Hash256Hasher> reached;
    std::vector<std::pair<const Entry*, std::size_t>> stack;  // entry, next parent to visit
    const auto waiting_as_rebroadcast = [this](const primitives::Hash256& txid) -> const Entry* {
        const auto it = index_.find(txid);
        return it != index_.end() && it->second.lane == Lane::kRebroadcast ? &*it->second.it : nullptr;
    };
    for (const primitives::Hash256& root : roots) {
        const Entry* entry = waiting_as_rebroadcast(root);
        if (entry == nullptr || !reached.insert(root).second) continue;
        stack.emplace_back(entry, 0);
        while (!stack.empty()) {
            const Entry* top = stack.back().first;
            const std::size_t next = stack.back().second++;
            if (next == top->parents.size()) {
                order.push_back(top->txid);
                stack.pop_back();
                continue;
            }
            const Entry* parent = waiting_as_rebroadcast(top->parents[next]);
            if (parent != nullptr && reached.insert(parent->txid).second) stack.emplace_back(parent, 0);
        }
    }
    return order;
}

bool TxRelayQueue::PullForward(std::span<const primitives::Hash256> roots, std::size_t extra) {
    const std::vector<primitives::Hash256> order = PullForwardOrder(roots);
    if (fresh_.size() + order.size() + extra > bounds.fresh) return false;
    for (const primitives::Hash256& txid : order) {
        Slot& slot = index_.at(txid);
        fresh_.splice(fresh_.end(), rebroadcast_, slot.it);
        slot.lane = Lane::kFresh;
    }
    return true;
}

bool TxRelayQueue::QueueFresh(Entry& entry, std::span<const primitives::Hash256> pull) {
    if (!PullForward(pull, 1)) return false;
    fresh_.push_back(std::move(entry));
    index_.emplace(fresh_.back().txid, Slot{Lane::kFresh, std::prev(fresh_.end())});
    return true;
}

TxRelayQueue::Push TxRelayQueue::Owe(Entry entry) {
    if (owed_.size() >= bounds.owed) return Push::kDropped;
    owed_.push_back(std::move(entry));
    return Push::kOwed;
}

TxRelayQueue::Push TxRelayQueue::Add(Entry entry) {
    if (const auto it = index_.find(entry.txid); it != index_.end()) {
        if (entry.rebroadcast) {
            it->second.it->rebroadcast = true;
        } else if (it->second.lane == Lane::kRebroadcast) {
            // Admitted afresh while a rebroadcast of it waits: it goes with the fresh ones when
            // they have room.
            PullForward(std::span(&entry.txid, 1), 0);
        }
        return Push::kAlreadyQueued;
    }
    bool missing = false;
    const std::vector<primitives::Hash256> pull = WaitingAsRebroadcast(entry.parents, nullptr, &missing);
    if (entry.rebroadcast) {
        // Parents waiting in either lane are ahead of the end of this one.
        if (missing || rebroadcast_.size() >= bounds.rebroadcast) return Push::kDropped;
        rebroadcast_.push_back(std::move(entry));
        index_.emplace(rebroadcast_.back().txid, Slot{Lane::kRebroadcast, std::prev(rebroadcast_.end())});
        return Push::kQueued;
    }
    // Behind what is owed, where a parent may wait; it is judged again as it leaves the line.
    if (!owed_.empty()) return Owe(std::move(entry));
    if (missing) return Push::kDropped;
    if (!QueueFresh(entry, pull)) return Owe(std::move(entry));
    return Push::kQueued;
}

void TxRelayQueue::Refill(const Reached& reached) {
    while (!owed_.empty() && fresh_.size() < bounds.fresh) {
        Entry& front = owed_.front();
        if (reached(front.txid)) {
            owed_.pop_front();
            continue;
        }
        bool placed = false;
        if (const auto it = index_.find(front.txid); it != index_.end()) {
            placed = it->second.lane == Lane::kFresh || PullForward(std::span(&front.txid, 1), 0);
        } else {
            bool missing = false;
            const std::vector<primitives::Hash256> pull = WaitingAsRebroadcast(front.parents, &reached, &missing);
            // A parent given up meanwhile: the child is given up with it.
            if (missing) {
                owed_.pop_front();
                continue;
            }
            placed = QueueFresh(front, pull);
        }
        // Not placed: its parents need more room than is free, which the fresh lane's next
        // departures make; a family that cannot fit even in an empty lane is given up.
        if (!placed && !fresh_.empty()) return;
        owed_.pop_front();
    }
}

TxRelayQueue::Entry TxRelayQueue::Pop(LaneList& lane) {
    Entry entry = std::move(lane.front());
    lane.pop_front();
    index_.erase(entry.txid);
    return entry;
}

std::optional<TxRelayQueue::Entry> TxRelayQueue::Take(const Reached& reached) {
    Refill(reached);
    if (!fresh_.empty()) return Pop(fresh_);
    if (!rebroadcast_.empty()) return Pop(rebroadcast_);
    return std::nullopt;
}

}  // namespace brivane::node
