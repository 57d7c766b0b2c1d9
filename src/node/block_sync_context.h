#ifndef BRIVANE_NODE_BLOCK_SYNC_CONTEXT_H
#define BRIVANE_NODE_BLOCK_SYNC_CONTEXT_H

#include <atomic>
#include <cstdint>
#include <mutex>

#include "net/clock.h"
#include "net/peer_manager.h"
#include "net/peer_manager_handoffs.h"
#include "node/block_sync_peer.h"
#include "node/chain_state.h"

namespace brivane::node {

// What the block sync manager shares with its parts (header sync, block download, transaction
// relay): the chain, the peer manager, the peer table and the mutex that guards it, and the clock
// every part reads its time from. The manager
// owns all of it; the parts hold this by reference and live no longer than the manager. The lock
// order is stated once, where the manager declares its locks (block_sync.h).
struct SyncContext {
    static constexpr int64_t kSecondNanos = 1'000'000'000;
    // The span over which requests to one peer are paced (block requests and GETHEADERS each
    // have their own count): a little over a second, so that clock skew between the two ends
    // can never put 161 block requests into one of the receiver's windows.
    static constexpr int64_t kPacingWindowNanos = kSecondNanos + kSecondNanos / 20;

    ChainState& chain;
    // Null in tests and benchmarks that drive the manager without a network.
    net::PeerManager* peer_manager;
    std::atomic<bool>& running;
    // Guards `peers` and every part's tables.
    std::mutex& sync_mutex;
    SyncPeerTable& peers;
    net::HandoffThreads& handoffs;
    // The peer manager's clock (the steady clock without one): the stamps the peers' sessions
    // record and every deadline of the parts share its time base.
    const net::Clock& clock;

    void ReportMisbehaving(uint64_t peer_id, int32_t score) const {
        if (peer_manager != nullptr) peer_manager->Misbehaving(peer_id, score);
    }
    // Runs a disconnect of `peer_id` on a hand-off thread owned by the manager: no receive thread
    // joins itself.
    void HandOffDisconnect(uint64_t peer_id) const {
        if (peer_manager == nullptr) return;
        net::PeerManager* manager = peer_manager;
        handoffs.Spawn([manager, peer_id] { manager->Disconnect(peer_id); });
    }
};

}  // namespace brivane::node

#endif  // BRIVANE_NODE_BLOCK_SYNC_CONTEXT_H
