// Block sync manager: construction, Start and Stop, handler setters and the read-outs for RPC.

#include "node/block_sync.h"

#include <utility>

#include "net/frame.h"

namespace brivane::node {

// Holds a count of peer-manager handler calls in progress for its lifetime.
class BlockSyncManager::HandlerCall {
public:
    // The count goes up under handler_calls_mutex, the mutex Stop waits on, so Stop sees either
    // the whole call or none of it.
    explicit HandlerCall(BlockSyncManager& manager_in) : manager(manager_in) {
        std::lock_guard lock(manager.handler_calls_mutex);
        ++manager.handler_calls;
    }
    ~HandlerCall() {
        std::lock_guard lock(manager.handler_calls_mutex);
        // Notifying with the mutex still held keeps Stop inside its wait until this destructor
        // lets go, so the condition variable cannot be destroyed during the call.
        if (--manager.handler_calls == 0) manager.handler_calls_done.notify_all();
    }
    HandlerCall(const HandlerCall&) = delete;
    HandlerCall& operator=(const HandlerCall&) = delete;

private:
    BlockSyncManager& manager;
};

BlockSyncManager::BlockSyncManager(ChainState& chain_in, net::PeerManager* peer_manager_in, PassRunner passes_in)
    : chain(chain_in),
      peer_manager(peer_manager_in),
      clock(peer_manager_in != nullptr ? peer_manager_in->GetClock() : net::SteadyClock::Instance()),
      passes(passes_in) {}

// Stop returns at once when the manager is not running, and otherwise only asks the stall and
// relay threads to end. Their joins happen here, before any member they use is destroyed.
BlockSyncManager::~BlockSyncManager() {
    Stop();
    if (stall_thread.joinable()) {
        stall_thread.request_stop();
        stall_thread.join();
    }
    tx_relay.JoinThread();
}

// Stop moves the peer states out before calling this, because erasing a state that still owns its
// receive thread would join that thread under sync_mutex, which the thread may itself be waiting
// for.
void BlockSyncManager::ClearSyncStateLocked() {
    peer_states.clear();
    arrivals.clear();
    header_sync.ClearLocked();
    block_download.ClearLocked();
    tx_relay.ClearLocked();
}

void BlockSyncManager::Start() {
    // The exchange lets one caller through; a second Start without a Stop in between changes
    // nothing.
    if (running.exchange(true)) return;
    {
        std::lock_guard lock(sync_mutex);
        ClearSyncStateLocked();
        header_sync.ResetBestToTipLocked();
    }
    if (peer_manager != nullptr) {
        // Installed only after the tables were cleared, so a peer that connects right away cannot
        // have its fresh entry wiped.
        peer_manager->SetOnPeerConnected(
            [this](const net::PeerManager::PeerInfo& peer, const std::shared_ptr<net::PeerSession>& session) {
                const HandlerCall call(*this);
                OnPeerConnected(peer, session);
            });
        peer_manager->SetOnPeerDisconnected([this](const net::PeerManager::PeerInfo& peer) {
            const HandlerCall call(*this);
            OnPeerDisconnected(peer);
        });
    }
    if (passes == PassRunner::kStallThread) {
        // Assigning to a jthread that is still joinable stops and joins the old thread first, so a
        // restart after Stop never leaves two stall loops running.
        stall_thread = std::jthread([this](std::stop_token stop) { StallCheckLoop(std::move(stop)); });
    }
    tx_relay.StartThread();
    chain_worker.Start([this](std::stop_token stop) { ConnectArrivals(stop); });
}

void BlockSyncManager::Stop() {
    // Only the call that flips the flag does the teardown; a concurrent second Stop returns
    // without waiting for it.
    if (!running.exchange(false)) return;
    if (peer_manager != nullptr) {
        peer_manager->SetOnPeerConnected({});
        peer_manager->SetOnPeerDisconnected({});
    }
    // The peer manager calls its handlers from copies; a call it began before the handlers were
    // replaced may still be inside this object.
    {
        std::unique_lock lock(handler_calls_mutex);
        // This wait comes before the peer table is emptied, since a connect call still running
        // could otherwise work on the table afterwards.
        handler_calls_done.wait(lock, [this] { return handler_calls == 0; });
    }
    if (stall_thread.joinable()) stall_thread.request_stop();
    tx_relay.RequestStop();
    chain_worker.RequestStop();
    std::vector<PeerSyncState> stopped;
    {
        std::lock_guard lock(sync_mutex);
        stopped.reserve(peer_states.size());
        for (auto& [id, state] : peer_states) {
            state.thread.request_stop();
            // Moving the state takes its thread handle and session along, so the join and the
            // close can happen after sync_mutex is released.
            stopped.push_back(std::move(state));
        }
        ClearSyncStateLocked();
    }
    for (PeerSyncState& state : stopped) {
        if (state.session) state.session->Close();
    }
    // Destroying a state joins its receive thread, which the closed session has woken.
    stopped.clear();
    // Asked to stop above, the worker ends after the block it may be connecting; the receive
    // threads that could hand it another are gone.
    chain_worker.Stop();
    // Hand-offs started by the loops just joined reach the peer manager; none may outlive it.
    handoffs.WaitAll();
}

void BlockSyncManager::SetTxHandler(TxHandler handler) { tx_relay.SetTxHandler(std::move(handler)); }

void BlockSyncManager::SetTxProviders(HasTxProvider has_tx_in, GetTxProvider get_tx_in) {
    tx_relay.SetTxProviders(std::move(has_tx_in), std::move(get_tx_in));
}

size_t BlockSyncManager::RelayTransaction(const primitives::Hash256& txid, bool rebroadcast) {
    return tx_relay.Relay(txid, rebroadcast, {}).sent;
}

BlockSyncManager::RelayResult BlockSyncManager::Relay(const primitives::Hash256& txid, bool rebroadcast,
                                                      std::span<const primitives::Hash256> spends) {
    return tx_relay.Relay(txid, rebroadcast, spends);
}

void BlockSyncManager::SetBlockConnectedHandler(BlockConnectedHandler handler) {
    std::lock_guard lock(sync_mutex);
    std::swap(block_connected_handler, handler);
    // The swap left the previous handler in the parameter. Resetting it here destroys it while
    // sync_mutex is held, so nothing it captured may take that mutex on destruction.
    handler = nullptr;
}

void BlockSyncManager::SetPeerAddressHandler(PeerAddressHandler handler) {
    std::lock_guard lock(sync_mutex);
    std::swap(peer_address_handler, handler);
    handler = nullptr;
}

bool BlockSyncManager::IsSynced() {
    std::lock_guard lock(sync_mutex);
    // A chain at height 100 is synced with a best header at 100 or lower, but not with one at 101.
    return chain.GetHeight() >= header_sync.BestHeightLocked();
}

uint64_t BlockSyncManager::GetBestHeaderHeight() {
    std::lock_guard lock(sync_mutex);
    return header_sync.BestHeightLocked();
}

BlockSyncManager::SyncStats BlockSyncManager::GetStats() {
    SyncStats stats;
    {
        std::lock_guard lock(sync_mutex);
        stats.best_header_height = header_sync.BestHeightLocked();
        stats.pending_blocks = block_download.PendingCountLocked();
    }
    // From here on the values are read without sync_mutex, so they may be slightly newer than the
    // two above.
    stats.getheaders_sent = header_sync.GetHeadersSent();
    stats.headers_received = header_sync.HeadersReceived();
    stats.inventories_received = inventories_received.load();
    stats.blocks_connected = blocks_connected.load();
    stats.stalls_detected = block_download.StallsDetected();
    stats.frame_payload_drops = net::GetFramePayloadDrops();
    return stats;
}

std::vector<BlockSyncManager::PeerSyncStats> BlockSyncManager::GetPeerStats() {
    std::lock_guard lock(sync_mutex);
    std::vector<PeerSyncStats> result;
    result.reserve(peer_states.size());
    const int64_t now = context.clock.NowNanos();
    for (const auto& [id, state] : peer_states) {
        // A zero stamp means no response is recorded and gives 0. Otherwise nanoseconds are cut to
        // whole milliseconds: a gap of 2,700,000 ns gives 2, and one under a millisecond also
        // gives 0.
        const int64_t ms = state.download.last_response != 0 ? (now - state.download.last_response) / 1'000'000 : 0;
        result.push_back(PeerSyncStats{id, state.download.in_flight, state.download.stall_count, ms});
    }
    return result;
}

// Each limit is stored on its own, so a concurrent reader can briefly see new and old values
// mixed. Until the first call the defaults in the class apply.
void BlockSyncManager::SetRateLimits(uint64_t inv, uint64_t getdata, uint64_t headers, uint64_t block, uint64_t tx) {
    inv_per_sec.store(inv);
    getdata_per_sec.store(getdata);
    headers_per_sec.store(headers);
    block_per_sec.store(block);
    tx_per_sec.store(tx);
}

}  // namespace brivane::node
