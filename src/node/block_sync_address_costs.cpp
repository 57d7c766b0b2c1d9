// What peers cost block download, by address, across their sessions.

#include "node/block_sync_address_costs.h"

#include <algorithm>

namespace brivane::node {

void AddressCosts::Leave(const std::string& address, const Cost& left, bool earned, int64_t now) {
    if (!earned || left.None()) return;
    if (const auto existing = entries.find(address); existing != entries.end()) {
        Entry& entry = existing->second;
        // An expired record counts as none: only what this session left is kept.
        const Cost owed = now - entry.noted_at > kKeepNanos ? Cost{} : entry.cost;
        entry.cost = Cost{std::max(owed.stalls, left.stalls), std::max(owed.announced_stalls, left.announced_stalls),
                          owed.silent || left.silent};
        entry.noted_at = now;
        return;
    }
    if (entries.size() >= kMaxAddresses) {
        std::erase_if(entries, [now](const auto& entry) { return now - entry.second.noted_at > kKeepNanos; });
    }
    if (entries.size() >= kMaxAddresses) {
        // A linear scan, made only when a new address finds the table full of live entries.
        const auto oldest = std::min_element(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
            return a.second.noted_at < b.second.noted_at;
        });
        entries.erase(oldest);
    }
    entries.emplace(address, Entry{left, now});
}

AddressCosts::Cost AddressCosts::Recall(const std::string& address, int64_t now) const {
    const auto found = entries.find(address);
    if (found == entries.end() || now - found->second.noted_at > kKeepNanos) return {};
    return found->second.cost;
}

}  // namespace brivane::node
