#ifndef BRIVANE_RPC_FOLLOW_WALLET_HAND_OVER_H
#define BRIVANE_RPC_FOLLOW_WALLET_HAND_OVER_H

// What the wallet has yet to learn of the chain and the pool while it is busy (a payment through
// its Argon2id save, a rescan): the threads that move the chain and the pool leave it here and go
// on, and the wallet follows when it is free. Both lists are bounded: past the bound what waits
// is dropped and the wallet reconciles as a whole instead (a catch-up from the chain, a relearn
// of the whole pool), which costs the same however much was dropped.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "primitives/block.h"
#include "primitives/transaction.h"
#include "rpc/follow/chain_follower.h"
#include "wallet/wallet_reconcile.h"

namespace brivane::rpc {

// The pool's changes since the wallet last looked: the transactions admitted and those that
// left (each with whether a block confirmed it), each in order. Not thread-safe: the pool keeps
// it under mempool_mutex.
class PoolHandOver {
public:
    // Transactions kept, both lists together, before the wallet relearns the whole pool instead.
    static constexpr std::size_t kLimit = 4096;

    struct Taken {
        std::vector<primitives::CTransaction> admitted;
        std::vector<wallet::PoolRemoval> removed;
        bool overflowed = false;  // changes were dropped: learn the whole pool again
    };

    void Admitted(const primitives::CTransaction& tx) { Keep(&admitted_, tx); }
    // `confirmed`: it left because a block of the active chain holds it.
    void Removed(primitives::CTransaction tx, bool confirmed) {
        Keep(&removed_, wallet::PoolRemoval{.tx = std::move(tx), .confirmed = confirmed});
    }
    // Everything kept, and the overflow, handed over; empty afterwards.
    Taken Take();
    // Forgets everything: the whole pool is being learnt.
    void Clear();
    [[nodiscard]] std::size_t size() const { return admitted_.size() + removed_.size(); }

private:
    template <typename Item>
    void Keep(std::vector<Item>* list, Item item) {
        if (overflowed_) return;
        if (size() >= kLimit) {
            // The whole pool is learnt instead; nothing kept would add to that.
            Clear();
            overflowed_ = true;
            return;
        }
        list->push_back(std::move(item));
    }

    std::vector<primitives::CTransaction> admitted_;
    std::vector<wallet::PoolRemoval> removed_;
    bool overflowed_ = false;
};

// Blocks that joined the active chain and wait for the wallet, in height order, from the
// threads that report blocks (which never wait for the wallet) to the thread that follows them.
// Thread-safe; mutex_ is a leaf lock.
class PendingWalletBlocks {
public:
    // Blocks kept before the wallet catches up from the chain instead (each may be large).
    static constexpr std::size_t kLimit = 8;

    struct Block {
        primitives::CBlock block;
        uint32_t height = 0;
        std::optional<LeftBranchTxids> left;  // a switch of branches this block ended
    };
    struct Taken {
        std::vector<Block> blocks;
        bool overflowed = false;  // blocks were dropped: catch up from the chain
        bool pool_changed = false;
    };

    void Push(Block block);
    // The pool changed while the wallet was busy: the follower looks at the pool hand-over.
    void NotePoolChange();
    Taken Take();
    // Waits until something is pending or a stop is requested; false on a stop.
    bool WaitForWork(std::stop_token stop);

private:
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::vector<Block> blocks_;
    bool overflowed_ = false;
    bool pool_changed_ = false;
};

}  // namespace brivane::rpc

#endif  // BRIVANE_RPC_FOLLOW_WALLET_HAND_OVER_H
