#ifndef BRIVANE_RPC_MINING_MINING_PAYOUT_CACHE_H
#define BRIVANE_RPC_MINING_MINING_PAYOUT_CACHE_H

// The wallet address block templates pay to when a request names none, remembered for the tip
// it was drawn on: templates on the same tip reuse it, the first one on a new tip draws the next.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "crypto/destination.h"

namespace brivane::rpc {

class MiningPayoutCache {
public:
    struct Payout {
        std::string address;
        crypto::Destination destination;
    };

    // The payout stored for exactly this block count and tip hash (empty for an empty chain).
    [[nodiscard]] std::optional<Payout> Find(int32_t block_count, const std::string& tip_hash) const {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!valid_ || block_count_ != block_count || tip_hash_ != tip_hash) return std::nullopt;
        return payout_;
    }

    // Replaces whatever was stored; never cleared otherwise.
    void Store(int32_t block_count, std::string tip_hash, Payout payout) {
        std::lock_guard<std::mutex> lock(mutex_);
        block_count_ = block_count;
        tip_hash_ = std::move(tip_hash);
        payout_ = std::move(payout);
        valid_ = true;
    }

private:
    // Guards only the members below and is never held while anything else is called, so it
    // never nests with the wallet mutex.
    mutable std::mutex mutex_;
    std::string tip_hash_;
    int32_t block_count_ = 0;
    Payout payout_;
    bool valid_ = false;
};

}  // namespace brivane::rpc

#endif  // BRIVANE_RPC_MINING_MINING_PAYOUT_CACHE_H
