#ifndef BRIVANE_TEST_NODE_TX_RELAY_TEST_ACCESS_H
#define BRIVANE_TEST_NODE_TX_RELAY_TEST_ACCESS_H

#include <chrono>
#include <cstdint>
#include <mutex>

#include "net/peer_test_util.h"
#include "node/block_sync.h"
#include "node/tx_relay_queue.h"

namespace brivane::node {

// The transaction relay's per-peer queues, for tests.
struct TxRelayTestAccess {
    // Gives the peer an empty queue with these bounds.
    static void SetQueueBounds(BlockSyncManager& sync, uint64_t id, TxRelayQueue::Bounds bounds) {
        std::lock_guard lock(sync.sync_mutex);
        sync.peer_states.at(id).relay.relay_queue = TxRelayQueue(bounds);
    }
    static std::size_t QueueSize(BlockSyncManager& sync, uint64_t id) {
        std::lock_guard lock(sync.sync_mutex);
        return sync.peer_states.at(id).relay.relay_queue.Size();
    }
    // Waits until no peer has anything queued and whatever the relay thread took last is on
    // the sessions; false when the queues are not empty within `limit`.
    static bool WaitQueuesSent(BlockSyncManager& sync, std::chrono::milliseconds limit) {
        const bool drained = net::test::WaitFor(
            [&sync] {
                std::lock_guard lock(sync.sync_mutex);
                for (const auto& [id, state] : sync.peer_states) {
                    if (!state.relay.relay_queue.Empty()) return false;
                }
                return true;
            },
            limit);
        // The relay thread holds this from taking entries until they are sent.
        std::lock_guard order(sync.tx_relay.relay_mutex);
        return drained;
    }
};

}  // namespace brivane::node

#endif  // BRIVANE_TEST_NODE_TX_RELAY_TEST_ACCESS_H
