#ifndef BRIVANE_NODE_BLOCK_SYNC_H
#define BRIVANE_NODE_BLOCK_SYNC_H

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "net/message.h"
#include "net/peer_manager.h"
#include "net/peer_manager_handoffs.h"
#include "net/peer_session.h"
#include "node/block_download.h"
#include "node/block_sync_asks.h"
#include "node/block_sync_context.h"
#include "node/block_sync_peer.h"
#include "node/chain_state.h"
#include "node/chain_worker.h"
#include "node/header_sync.h"
#include "node/tx_relay.h"
#include "primitives/block.h"
#include "primitives/hash256.h"

namespace brivane::node {

// Keeps the node in step with its peers: headers first, then the blocks they name, with bounded
// caches and per-peer rate limits; serves headers and blocks to peers and runs one receive loop
// per connected peer. It owns the peers, the locks and the threads, and dispatches each message
// to one of three parts: header sync (HeaderSync), block download (BlockDownload) and
// transaction relay (TxRelay), which keep their own tables and their own share of each peer's
// record (SyncPeer). Block reception, which settles a download request and may move the best
// header, stays here.
//
// One thread connects the chain: the chain worker. A receive thread checks a delivered block
// against its header, settles its request, hands it over and goes back to reading its peer's
// messages; the worker alone decides whether a block connects now or waits for its parent, and
// connects, in order, every block whose parent is in the chain. So no receive thread waits on the
// chain or connects another peer's blocks, removing a peer (which joins its receive thread) never
// waits on a connection, and a block cannot start waiting after its parent took its waiting
// children.
//
// Lock order, outer first, for this object and its parts (the one place it is stated):
//   1. process_mutex (block processing with its report; taken by the chain worker alone);
//   2. the chain state's report mutex (held while the block-connected handler runs);
//   3. TxRelay::relay_mutex (from choosing announcements until they are queued on the sessions);
//   4. sync_mutex (the peer table, every part's tables and the chain worker's arrivals);
//   5. the chain state's lock, the mempool mutex or the address book's mutex (the two
//      transaction providers and the peer-address handler are called under sync_mutex);
//   6. innermost, each guarding only its own data: handler_calls_mutex, the hand-off list's
//      mutex and the chain worker's wake_mutex (ChainWorker::Wake may be called under any of the
//      above).
// sync_mutex is never held across a send, block processing, a misbehaviour report or a handler
// call other than those of step 5.
//
// No thread joins itself: a disconnect requested on a receive thread runs on a hand-off thread
// owned by this object, and Stop joins every hand-off before it returns, so none outlives the
// peer manager.
class BlockSyncManager {
public:
    // One connected peer: what dispatch needs, and each part's own fields (block_sync_peer.h).
    using PeerSyncState = SyncPeer;
    using BlockRequest = BlockDownload::BlockRequest;
    using HeaderEntry = HeaderSync::HeaderEntry;
    struct SyncStats {
        uint64_t best_header_height = 0;
        uint64_t pending_blocks = 0;
        uint64_t getheaders_sent = 0;
        uint64_t headers_received = 0;
        uint64_t inventories_received = 0;
        uint64_t blocks_connected = 0;
        uint64_t stalls_detected = 0;
        uint64_t frame_payload_drops = 0;
    };
    struct PeerSyncStats {
        uint64_t id = 0;
        uint64_t in_flight = 0;
        uint64_t stall_count = 0;
        int64_t last_response_ms = 0;
    };

    using TxHandler = TxRelay::TxHandler;
    using HasTxProvider = TxRelay::HasTxProvider;
    using GetTxProvider = TxRelay::GetTxProvider;
    using BlockConnectedHandler = std::function<void(const primitives::CBlock&, uint32_t)>;
    using PeerAddressHandler = std::function<void(const std::string&)>;

    // The parts' limits, under the names callers and tests have long used.
    static constexpr int64_t kSecondNanos = SyncContext::kSecondNanos;
    static constexpr uint64_t kMaxBlocksInFlight = BlockDownload::kMaxBlocksInFlight;
    static constexpr uint64_t kMaxInFlightPerPeer = BlockDownload::kMaxInFlightPerPeer;
    static constexpr uint64_t kMaxOrphans = BlockDownload::kMaxOrphans;
    static constexpr std::size_t kOrphanOrderCompactAt = BlockDownload::kOrphanOrderCompactAt;
    static constexpr int64_t kStallTimeoutNanos = BlockDownload::kStallTimeoutNanos;
    static constexpr int64_t kMaxReceivingStallNanos = BlockDownload::kMaxReceivingStallNanos;
    static constexpr int64_t kMinSlowAnswerNanos = BlockDownload::kMinSlowAnswerNanos;
    static constexpr uint64_t kMaxAnnouncedStalls = BlockDownload::kMaxAnnouncedStalls;
    static constexpr uint64_t kMaxHeadersPerBatch = HeaderSync::kMaxHeadersPerBatch;
    static constexpr uint64_t kMaxStoredHeaders = HeaderSync::kMaxStoredHeaders;
    static constexpr uint64_t kMaxStoredHeadersPerPeer = HeaderSync::kMaxStoredHeadersPerPeer;
    static constexpr int32_t kEvictedHeadersScore = HeaderSync::kEvictedHeadersScore;
    static constexpr int64_t kHeadersTimeoutNanos = HeaderSync::kHeadersTimeoutNanos;
    static constexpr uint64_t kMaxRelaysPerWindow = TxRelay::kMaxRelaysPerWindow;
    static constexpr std::size_t kMaxRecentRejects = TxRelay::kMaxRecentRejects;
    // Messages of any type one peer may send in a one-second receive window.
    static constexpr uint64_t kMessagesPerWindow = 500;
    // How often the stall thread runs the stall pass (the slow-answer pass runs every
    // BlockDownload::kSlowAnswerPassNanos).
    static constexpr int64_t kStallPassNanos = 5 * kSecondNanos;

    // Who runs the periodic passes: the slow-answer pass, the asks to peers that showed a block,
    // the stall pass (request time-outs, transaction-request and reject expiry, owed GETHEADERS).
    // kStallThread: the stall thread, every BlockDownload::kSlowAnswerPassNanos of real time (the
    // node). kCaller: no stall thread; a test on a clock it moves runs each pass when it has moved
    // the clock (BlockSyncTestAccess), so no pass runs at a moment the test did not choose.
    enum class PassRunner { kStallThread, kCaller };

    // The manager reads the peer manager's clock (PeerManager::GetClock), the steady clock
    // without one, so that its deadlines and the stamps of the peers' sessions share one base.
    BlockSyncManager(ChainState& chain_in, net::PeerManager* peer_manager_in,
                     PassRunner passes_in = PassRunner::kStallThread);
    ~BlockSyncManager();
    BlockSyncManager(const BlockSyncManager&) = delete;
    BlockSyncManager& operator=(const BlockSyncManager&) = delete;
    BlockSyncManager(BlockSyncManager&&) = delete;
    BlockSyncManager& operator=(BlockSyncManager&&) = delete;

    void Start();
    void Stop();

    void SetTxHandler(TxHandler handler);
    void SetTxProviders(HasTxProvider has_tx_in, GetTxProvider get_tx_in);
    void SetBlockConnectedHandler(BlockConnectedHandler handler);
    void SetPeerAddressHandler(PeerAddressHandler handler);

    bool IsSynced();
    uint64_t GetBestHeaderHeight();
    SyncStats GetStats();
    std::vector<PeerSyncStats> GetPeerStats();
    void SetRateLimits(uint64_t inv, uint64_t getdata, uint64_t headers, uint64_t block, uint64_t tx);

    // Announces a transaction; the number of peers the INV reached.
    size_t RelayTransaction(const primitives::Hash256& txid, bool rebroadcast);
    // What became of one announcement, counted in peers.
    using RelayResult = TxRelay::Result;
    // Announces a transaction to every peer that does not know it yet, at once or through the
    // peer's queue; `spends`: the txids of the outputs it spends (TxRelay::Relay has the rules).
    RelayResult Relay(const primitives::Hash256& txid, bool rebroadcast,
                      std::span<const primitives::Hash256> spends = {});

private:
    // Forgets every peer, request, stored header and orphan, each part its own (sync_mutex
    // held); the counters stay.
    void ClearSyncStateLocked();

    friend struct BlockSyncTestAccess;
    friend struct HeaderWorkBenchAccess;
    friend struct TxRelayTestAccess;

    // ---- Peers and dispatch ----
    void OnPeerConnected(const net::PeerManager::PeerInfo& peer, const std::shared_ptr<net::PeerSession>& session);
    void OnPeerDisconnected(const net::PeerManager::PeerInfo& peer);
    void PeerLoop(std::stop_token stop, net::PeerManager::PeerInfo peer, std::shared_ptr<net::PeerSession> session);
    // False when the message broke a rate limit (the loop then ends).
    bool CheckRateLimits(uint64_t peer_id, uint16_t type, int64_t now, int64_t& window_start,
                         uint64_t& message_count, std::array<uint64_t, 5>& type_counts);
    void HandleMessage(const net::PeerManager::PeerInfo& peer, const std::shared_ptr<net::PeerSession>& session,
                       const net::Message& message);
    void HandleInv(const net::PeerManager::PeerInfo& peer, const std::shared_ptr<net::PeerSession>& session,
                   const std::vector<net::InvItem>& items);
    // Whether the block of `hash` is indexed or on its way: its header stored, queued or in
    // flight. An INV of any other block asks for headers.
    bool KnowsBlockLocked(const primitives::Hash256& hash) const;
    void HandleGetData(const net::PeerManager::PeerInfo& peer, const std::shared_ptr<net::PeerSession>& session,
                       const std::vector<net::InvItem>& items);

    // ---- The stall thread ----
    void StallCheckLoop(std::stop_token stop);
    // The slow-answer pass and the asks to peers that showed a block, at `now`, and what they
    // decided sent.
    void SlowAnswerPasses(int64_t now);
    // One pass of the stall thread: times out block and transaction requests, re-offers queued
    // blocks, and asks the peers owed a GETHEADERS.
    void StallPass();

    // ---- Block reception (receive threads) ----
    // Checks a delivered block against its header, settles its request and hands it to the chain
    // worker; the peer's freed request slot is filled at once.
    void HandleBlock(const net::PeerManager::PeerInfo& peer, const std::shared_ptr<net::PeerSession>& session,
                     std::vector<uint8_t> payload);

    // ---- The chain worker (chain_worker_pass.cpp) ----
    // A block handed to the chain worker, and the peer that delivered it (which may leave before
    // the block connects: it is looked up by id afterwards).
    struct Arrival {
        primitives::Hash256 hash;
        net::PeerManager::PeerInfo peer;
    };
    // Entries `arrivals` may hold before those whose blocks left the cache are swept out.
    static constexpr std::size_t kArrivalsCompactAt = 2 * kMaxOrphans;
    // The session of a connected peer; null once it has left. Takes sync_mutex.
    std::shared_ptr<net::PeerSession> SessionOf(uint64_t peer_id);
    // A block the chain refused (not for a missing parent): its header branch is forgotten and
    // the download asks for what is still wanted.
    void ForgetRefusedBranch(const primitives::Hash256& hash);
    // After a block connected on the chain worker: offers the peer that delivered the run's first
    // block (when still connected) and every outbound peer what the connection freed.
    void RefillAfterConnection(const net::PeerManager::PeerInfo& deliverer);
    // Queues a block just cached as an arrival for the worker (sync_mutex held); the caller wakes
    // the worker after releasing the mutex.
    void QueueArrivalLocked(const primitives::Hash256& hash, const net::PeerManager::PeerInfo& peer);
    // The worker's pass: takes the arrivals in delivery order; each either waits for its parent
    // in the orphan cache or is connected with every cached block waiting on it.
    void ConnectArrivals(const std::stop_token& stop);
    // Connects one arrival whose parent is in the chain, then the blocks waiting on it, parents
    // first, and does what follows a connection for the peer that delivered it.
    void ConnectArrival(const std::stop_token& stop, const Arrival& arrival, BlockDownload::OrphanBlock taken);
    // Processes one block and reports every block that joined the active chain, fork point
    // first, through the chain state's shared step, which serialises it with RPC submissions
    // and the miner so that each newly active block is reported once.
    bool SubmitBlock(const primitives::CBlock& block, const BlockConnectedHandler& handler, std::string* reason);
    void AfterAcceptedLocked(const primitives::Hash256& hash, std::deque<primitives::CBlock>* work);
    // Where the chain worker is with a block, for the test hook below.
    enum class ChainStep { kSubmitting, kConnected };
    using ChainStepHook = std::function<void(const primitives::Hash256&, ChainStep)>;

    // Counts a peer-manager handler call in progress, so Stop can wait for the last one.
    class HandlerCall;

    ChainState& chain;
    net::PeerManager* peer_manager;
    const net::Clock& clock;
    const PassRunner passes;
    std::atomic<bool> running{false};
    // Serialises block processing with its report. Outermost lock of this class.
    std::mutex process_mutex;
    // Guards peer_states and the parts' tables (lock order: see the class comment).
    std::mutex sync_mutex;
    SyncPeerTable peer_states;
    std::atomic<uint64_t> inventories_received{0};
    std::atomic<uint64_t> blocks_connected{0};
    BlockConnectedHandler block_connected_handler;
    PeerAddressHandler peer_address_handler;
    // Empty in the node; tests set it (guarded by sync_mutex, called from a copy without locks)
    // to hold the chain worker at a step of a block's connection.
    ChainStepHook chain_step_hook;
    // Blocks handed to the chain worker and not yet looked at, in delivery order (guarded by
    // sync_mutex). Their blocks are kept in the orphan cache (BlockDownload::AddArrivalLocked); an
    // entry whose block left it meanwhile is skipped. Bounded by kArrivalsCompactAt.
    std::deque<Arrival> arrivals;
    // The chain worker holds an arrival it took from `arrivals` (guarded by sync_mutex).
    bool connecting = false;
    std::atomic<uint64_t> inv_per_sec{1000};
    std::atomic<uint64_t> getdata_per_sec{200};
    std::atomic<uint64_t> headers_per_sec{50};
    std::atomic<uint64_t> block_per_sec{0};
    std::atomic<uint64_t> tx_per_sec{200};
    // Peer-manager handler calls in progress; guarded by handler_calls_mutex.
    uint64_t handler_calls = 0;
    std::mutex handler_calls_mutex;
    std::condition_variable handler_calls_done;
    // What the parts share of this object (`handoffs` is bound here and built further down).
    SyncContext context{chain, peer_manager, running, sync_mutex, peer_states, handoffs, clock};
    HeaderSync header_sync{context, block_download};
    BlockDownload block_download{context, header_sync};
    // Sends what the download decides (it sends nothing itself).
    BlockAskSender block_asks{context, block_download};
    // Declared late: destroyed (joined) before the tables the hand-offs reach through `this`.
    net::HandoffThreads handoffs;
    // Its relay thread is joined before anything it reaches goes.
    TxRelay tx_relay{context, inv_per_sec};
    // Runs ConnectArrivals. Stop joins it; declared after everything it reaches, so that the
    // destructor would join it before any of that goes in any case.
    ChainWorker chain_worker;
    // Runs StallCheckLoop (not started with PassRunner::kCaller); declared last, after everything it reaches (the three parts among
    // them), so it is joined first.
    std::jthread stall_thread;
};

}  // namespace brivane::node

#endif  // BRIVANE_NODE_BLOCK_SYNC_H
