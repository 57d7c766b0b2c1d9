// The per-peer line of transaction announcements held back by the relay cap.

#include "node/tx_relay_queue.h"

namespace brivane::node {

TxRelayQueue::Push TxRelayQueue::Add(const primitives::Hash256& txid, bool rebroadcast) {
    if (const auto it = waiting_.find(txid); it != waiting_.end()) {
        it->second = it->second || rebroadcast;
        return Push::kAlreadyQueued;
    }
    if (order_.size() >= kMaxEntries) return Push::kFull;
    waiting_.emplace(txid, rebroadcast);
    order_.push_back(txid);
    return Push::kQueued;
}

std::optional<TxRelayQueue::Entry> TxRelayQueue::Take() {
    if (order_.empty()) return std::nullopt;
    const auto it = waiting_.find(order_.front());
    Entry entry{order_.front(), it != waiting_.end() && it->second};
    if (it != waiting_.end()) waiting_.erase(it);
    order_.pop_front();
    return entry;
}

}  // namespace brivane::node
