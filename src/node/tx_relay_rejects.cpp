// Transaction relay: the memory of transactions the transaction handler refused, bounded by
// time (each entry lives 600 s) and by size.

#include <utility>

#include "node/tx_relay.h"

namespace brivane::node {

void TxRelay::RememberRejectLocked(const primitives::Hash256& txid, int64_t expires_at, std::string reason) {
    const auto existing = recent_rejects.find(txid);
    if (existing != recent_rejects.end()) {
        reject_expiry.erase({existing->second.expires_at, txid});
        existing->second = RejectEntry{expires_at, std::move(reason)};
        reject_expiry.emplace(expires_at, txid);
        return;
    }
    // A peer can feed the handler refusals as fast as it may send TX messages; dropping the
    // entry that would expire first keeps the table bounded at the cost of that txid perhaps
    // being asked for again a little early.
    if (recent_rejects.size() >= kMaxRecentRejects && !reject_expiry.empty()) {
        recent_rejects.erase(reject_expiry.begin()->second);
        reject_expiry.erase(reject_expiry.begin());
    }
    recent_rejects.emplace(txid, RejectEntry{expires_at, std::move(reason)});
    reject_expiry.emplace(expires_at, txid);
}

void TxRelay::ForgetRejectLocked(const primitives::Hash256& txid) {
    const auto it = recent_rejects.find(txid);
    if (it == recent_rejects.end()) return;
    reject_expiry.erase({it->second.expires_at, txid});
    recent_rejects.erase(it);
}

void TxRelay::PurgeExpiredRejectsLocked(int64_t now) {
    // An entry counts as expired once its time is not after now, as the INV check reads it.
    while (!reject_expiry.empty() && reject_expiry.begin()->first <= now) {
        recent_rejects.erase(reject_expiry.begin()->second);
        reject_expiry.erase(reject_expiry.begin());
    }
}

}  // namespace brivane::node
