#include "rpc/follow/wallet_hand_over.h"

#include <utility>

namespace brivane::rpc {

PoolHandOver::Taken PoolHandOver::Take() {
    Taken taken{.admitted = std::move(admitted_), .removed = std::move(removed_), .overflowed = overflowed_};
    Clear();
    return taken;
}

void PoolHandOver::Clear() {
    admitted_.clear();
    removed_.clear();
    overflowed_ = false;
}

void PendingWalletBlocks::Push(Block block) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (blocks_.size() >= kLimit) {
            // A catch-up reads what it needs from the chain: nothing kept here would add to it.
            blocks_.clear();
            overflowed_ = true;
        }
        // Kept after an overflow too: the catch-up covers it and the block is then skipped.
        blocks_.push_back(std::move(block));
    }
    wake_.notify_one();
}

void PendingWalletBlocks::NotePoolChange() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pool_changed_ = true;
    }
    wake_.notify_one();
}

PendingWalletBlocks::Taken PendingWalletBlocks::Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    Taken taken{.blocks = std::move(blocks_), .overflowed = overflowed_, .pool_changed = pool_changed_};
    blocks_.clear();
    overflowed_ = false;
    pool_changed_ = false;
    return taken;
}

bool PendingWalletBlocks::WaitForWork(std::stop_token stop) {
    std::unique_lock<std::mutex> lock(mutex_);
    return wake_.wait(lock, stop, [this] { return !blocks_.empty() || overflowed_ || pool_changed_; });
}

}  // namespace brivane::rpc
