#ifndef BRIVANE_NODE_BLOCK_SYNC_ADDRESS_COSTS_H
#define BRIVANE_NODE_BLOCK_SYNC_ADDRESS_COSTS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace brivane::node {

// What block download has seen peers cost the node, by address, so that a peer that closes its
// session and comes back from the same address resumes where it left off instead of afresh.
// Bounded by kMaxAddresses; an entry not renewed for kKeepNanos is forgotten. Not thread-safe:
// the block sync manager holds its sync mutex around every call.
class AddressCosts {
public:
    struct Cost {
        // Requests that timed out (weighs in the order peers are asked).
        uint64_t stalls = 0;
        // Requests for blocks it announced that timed out since it last delivered a block.
        uint64_t announced_stalls = 0;
        // It stalled and delivered nothing since.
        bool silent = false;

        [[nodiscard]] bool None() const { return stalls == 0 && announced_stalls == 0 && !silent; }
    };

    static constexpr std::size_t kMaxAddresses = 4096;
    static constexpr int64_t kKeepNanos = 3600LL * 1'000'000'000LL;

    // Stores the cost of `address` as of `now`, replacing what was stored; no cost forgets it.
    // When the table is full, expired entries go, then the least recently stored one.
    void Remember(const std::string& address, const Cost& cost, int64_t now);
    // The stored cost of `address`; none when nothing was stored or the entry expired.
    [[nodiscard]] Cost Recall(const std::string& address, int64_t now) const;
    [[nodiscard]] std::size_t Size() const { return entries.size(); }

private:
    struct Entry {
        Cost cost;
        int64_t noted_at = 0;
    };
    std::unordered_map<std::string, Entry> entries;
};

}  // namespace brivane::node

#endif  // BRIVANE_NODE_BLOCK_SYNC_ADDRESS_COSTS_H
