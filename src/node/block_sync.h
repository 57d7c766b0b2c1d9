#ifndef BRIVANE_NODE_BLOCK_SYNC_H
#define BRIVANE_NODE_BLOCK_SYNC_H

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "consensus/uint256.h"
#include "net/message.h"
#include "net/peer_manager.h"
#include "net/peer_manager_handoffs.h"
#include "net/peer_session.h"
#include "node/block_sync_address_costs.h"
#include "node/block_sync_header_requests.h"
#include "node/block_sync_slow_answer.h"
#include "node/chain_state.h"
#include "node/tx_relay_queue.h"
#include "primitives/block.h"
#include "primitives/hash256.h"
#include "primitives/transaction.h"

namespace brivane::node {

// Keeps the node in step with its peers: headers first, then the blocks they name, with bounded
// caches and per-peer rate limits; serves headers and blocks to peers and runs one receive loop
// per connected peer.
//
// Lock order, outer first: process_mutex, the chain state's report mutex (held while the
// block-connected handler runs), sync_mutex, then the chain state's lock, the mempool
// mutex or the address book's mutex (the two transaction providers and the peer-address handler
// are called under sync_mutex). sync_mutex is never held across a send, block processing, a
// misbehaviour report or a handler call other than those three. handler_calls_mutex and the
// hand-off list's mutex are innermost and guard only their own data.
//
// No thread joins itself: a disconnect requested on a receive thread runs on a hand-off thread
// owned by this object, and Stop joins every hand-off before it returns, so none outlives the
// peer manager.
class BlockSyncManager {
public:
    struct PeerSyncState {
        uint64_t id = 0;
        bool inbound = false;
        std::string address;
        std::shared_ptr<net::PeerSession> session;
        std::jthread thread;
        uint64_t in_flight = 0;
        std::unordered_set<primitives::Hash256, primitives::Hash256Hasher> pending_tx;
        std::deque<primitives::Hash256> known_order;
        std::unordered_set<primitives::Hash256, primitives::Hash256Hasher> known_inv;
        int64_t relay_window_start = 0;
        uint64_t relay_count = 0;
        // Announcements the relay cap held back, sent by the relay thread as windows open.
        TxRelayQueue relay_queue;
        uint64_t stall_count = 0;
        int64_t last_response = 0;
        int64_t backoff_until = 0;
        // Steady-clock time of this peer's latest stalled block request; 0 = none, and cleared
        // by a delivered block. A peer whose last_response is older has delivered nothing since
        // it stalled: it is offered blocks last and one at a time.
        int64_t last_stall = 0;
        // The peer sent a copy of a block whose body did not match its header (logged once).
        bool sent_bad_copy = false;
        // The highest header this peer sent us (null: none yet). Its blocks are queued while
        // the branch has more work than the active tip, even when another branch leads.
        primitives::Hash256 announced_tip;
        uint64_t announced_height = 0;
        // Requests for blocks this peer announced that stalled since it last delivered a block;
        // at kMaxAnnouncedStalls it is disconnected.
        uint64_t announced_stalls = 0;
        // The stall count it resumed with from earlier sessions of its address: stalls beyond it
        // are its own, and only a session with stalls of its own renews its address's record.
        uint64_t carried_stalls = 0;
        // When this session began (steady clock): last_response still equal to it means the
        // peer has delivered no block yet.
        int64_t connected_at = 0;
        // When it first sent headers we stored in this session (0: not yet).
        int64_t first_shown_at = 0;
        // Blocks this peer was asked for without having announced them and left unanswered: it
        // does not have them and is not asked again. Bounded by kMaxLackedBlocks.
        std::unordered_set<primitives::Hash256, primitives::Hash256Hasher> lacks;
        // The GETHEADERS this peer may still answer; none = no request outstanding.
        HeaderRequests header_requests;
        // A GETHEADERS for this peer was held back (as many requests as may be outstanding
        // are unsettled, pacing, or a full header store); one follows once a request is
        // settled or expires.
        bool headers_wanted = false;
        // Times of the block requests sent to this peer in the last pacing window, oldest
        // first; bounded by kPacedRequestsPerWindow.
        std::deque<int64_t> request_times;
        // The same for GETHEADERS; bounded by kPacedHeadersPerWindow.
        std::deque<int64_t> getheaders_times;
        // How fast this peer answers block requests: its own slow-answer deadline, and whether
        // another peer is asked before it (see AnswerPace).
        AnswerPace pace;
        // Blocks this peer was asked for whose requests timed out (bounded by kMaxOverdue): a
        // copy it sends late is still used while the block is wanted.
        std::unordered_set<primitives::Hash256, primitives::Hash256Hasher> overdue;
    };
    struct BlockRequest {
        primitives::Hash256 hash;
        uint64_t peer = 0;
        int64_t requested_at = 0;
        // Whether `peer` had sent the block's header when it was asked. A timeout is its fault
        // only then: what became of the header later (its sender left) changes nothing.
        bool announced = false;
        // When `peer` last sent us any bytes, as last looked at: a time-out waits while this
        // moves (see kMaxReceivingStallNanos).
        int64_t bytes_received_at = 0;
        // A further peer asked for the same block because those asked before it were slow: who,
        // when, and whether it had sent the header.
        struct Helper {
            uint64_t peer = 0;
            int64_t asked_at = 0;
            bool announced = false;
        };
        // Oldest first, at most kMaxHelpersPerBlock, never `peer` nor one peer twice.
        std::vector<Helper> helpers{};
    };
    struct TxRequest {
        uint64_t peer = 0;
        int64_t requested_at = 0;
    };
    struct RejectEntry {
        int64_t expires_at = 0;
        std::string reason;
    };
    struct OrphanBlock {
        primitives::CBlock block;
        primitives::Hash256 parent;
        uint64_t size = 0;
    };
    struct HeaderEntry {
        primitives::Hash256 hash;
        primitives::Hash256 prev;
        uint64_t height = 0;
        uint32_t bits = 0;
        uint64_t time = 0;
        // The peer charged for the entry (counted in headers_per_peer).
        uint64_t peer = 0;
        // Other connected peers that sent the same header, oldest first; when `peer` leaves,
        // the first of them is charged instead, so the header stays usable. Departed peers are
        // removed, so this never holds more ids than there are peers.
        std::vector<uint64_t> backers;
        // The chain work up to and including this header, fixed when it is stored (the parent's,
        // from the index or the store, plus the header's own): a branch is weighed at its tip,
        // without a walk.
        consensus::UInt256 chain_work;
    };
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

    using TxHandler = std::function<bool(const primitives::CTransaction&, std::string*)>;
    using HasTxProvider = std::function<bool(const primitives::Hash256&)>;
    using GetTxProvider = std::function<bool(const primitives::Hash256&, std::vector<uint8_t>*)>;
    using BlockConnectedHandler = std::function<void(const primitives::CBlock&, uint32_t)>;
    using PeerAddressHandler = std::function<void(const std::string&)>;

    static constexpr uint64_t kMaxBlocksInFlight = 16;
    static constexpr uint64_t kMaxInFlightPerPeer = 4;
    static constexpr uint64_t kMaxHeadersPerBatch = 2000;
    static constexpr uint64_t kMaxStoredHeaders = 8192;
    static constexpr uint64_t kMaxStoredHeadersPerPeer = 4096;
    // What a peer pays whose headers were evicted from a full store because they could not
    // become the best chain: as much as a batch over the storage caps.
    static constexpr int32_t kEvictedHeadersScore = 20;
    static constexpr uint64_t kMaxOrphans = 256;
    static constexpr uint64_t kMaxOrphanBytes = 33'554'432;
    static constexpr std::size_t kOrphanOrderCompactAt = 2048;
    static constexpr int64_t kSecondNanos = 1'000'000'000;
    static constexpr int64_t kHeadersTimeoutNanos = 30 * kSecondNanos;
    static constexpr int64_t kStallTimeoutNanos = 30 * kSecondNanos;
    static constexpr int64_t kBackoffNanos = 10 * kSecondNanos;
    static constexpr int64_t kStallPassNanos = 5 * kSecondNanos;
    // A request past kStallTimeoutNanos whose peer has sent bytes since the last look is not a
    // stall: a large block over a slow link is still arriving. Up to this long in all, so
    // that a peer trickling other messages cannot hold a request for ever (the block the chain
    // needs next has been asked of another peer long before, by the slow-answer pass).
    static constexpr int64_t kMaxReceivingStallNanos = 4 * kStallTimeoutNanos;
    // The block the chain needs next, in flight to a peer for longer than that peer's own
    // deadline (AnswerPace, learned from its answers, between these bounds), or for clearly
    // longer than another peer takes, is asked of one more peer; and again while the last one
    // asked is slow too, up to kMaxHelpersPerBlock more peers. The stall thread looks for such
    // requests every kSlowAnswerPassNanos.
    static constexpr int64_t kMinSlowAnswerNanos = AnswerPace::kMinDeadlineNanos;
    static constexpr int64_t kMaxSlowAnswerNanos = AnswerPace::kMaxDeadlineNanos;
    static constexpr int64_t kSlowAnswerPassNanos = kSecondNanos / 4;
    static constexpr std::size_t kMaxHelpersPerBlock = 3;
    // Requests taken over by another peer's copy after which a peer is no longer asked first.
    static constexpr uint64_t kTakeOversToDemote = AnswerPace::kTakeOversToDemote;
    // Blocks held back for a faster peer's announcement (AssignBlocks) remembered at once.
    static constexpr std::size_t kMaxFasterHolds = 64;
    static constexpr std::size_t kMaxOverdue = 64;
    // Stalls on its own announced blocks after which a peer that delivered nothing is let go.
    static constexpr uint64_t kMaxAnnouncedStalls = 3;
    static constexpr std::size_t kMaxLackedBlocks = 1024;
    static constexpr uint64_t kMessagesPerWindow = 500;
    // Block requests to one peer in any one-second span: 80% of a peer's default GETDATA limit
    // (200), which also keeps the BLOCK answers far below its 500-message limit and our own
    // sends below the frame layer's 512 per window.
    static constexpr std::size_t kPacedRequestsPerWindow = 160;
    // The pacing span is a little over a second so that clock skew between the two ends can
    // never put 161 requests into one of the receiver's windows.
    // GETHEADERS to one peer in any such span: 80% of a peer's default HEADERS limit (50).
    static constexpr std::size_t kPacedHeadersPerWindow = 40;
    static constexpr int64_t kPacingWindowNanos = kSecondNanos + kSecondNanos / 20;
    // Transactions asked for in one GETDATA, and transaction INVs relayed to one peer in one
    // window: each is answered or counted one message at a time by a peer like us, whose TX and
    // INV limits and frame window must never be reached by honest relay.
    static constexpr std::size_t kMaxTxPerGetData = 64;
    static constexpr uint64_t kMaxRelaysPerWindow = 64;
    // Refused txids remembered at once; beyond this the one that expires first is forgotten.
    static constexpr std::size_t kMaxRecentRejects = 50'000;
    static constexpr int64_t kRejectNanos = 600 * kSecondNanos;

    BlockSyncManager(ChainState& chain_in, net::PeerManager* peer_manager_in);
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
    struct RelayResult {
        std::size_t sent = 0;     // the INV went out now
        std::size_t queued = 0;   // it waits in the peer's queue for the cap's next window
        std::size_t dropped = 0;  // given up: the peer's queue was full, or a parent was given up
        std::size_t owed = 0;     // the fresh lane was full: it waits in the peer's owed line
        // " queued=<n>", " owed=<n>" and " dropped=<n>" for the counts that are not 0; empty
        // otherwise.
        [[nodiscard]] std::string HeldBackText() const;
    };
    // Announces a transaction to every peer that does not know it yet (with `rebroadcast`, to
    // every peer), at once while the peer's relay window has room, nothing waits before it and
    // the peer has every parent, otherwise through the peer's queue (TxRelayQueue has the
    // rules). `spends`: the txids of the outputs the transaction spends (duplicates allowed);
    // those still in the pool (the has-transaction provider says so; all of them without one)
    // are its parents, announced to a peer before it, and without them not at all.
    RelayResult Relay(const primitives::Hash256& txid, bool rebroadcast,
                      std::span<const primitives::Hash256> spends = {});

private:
    // Forgets every peer, request, stored header and orphan (sync_mutex held); the counters stay.
    void ClearSyncStateLocked();

    friend struct BlockSyncTestAccess;
    friend struct HeaderWorkBenchAccess;

    // ---- Peers and dispatch ----
    void OnPeerConnected(const net::PeerManager::PeerInfo& peer, const std::shared_ptr<net::PeerSession>& session);
    void OnPeerDisconnected(const net::PeerManager::PeerInfo& peer);
    void PeerLoop(std::stop_token stop, net::PeerManager::PeerInfo peer, std::shared_ptr<net::PeerSession> session);
    // False when the message broke a rate limit (the loop then ends).
    bool CheckRateLimits(uint64_t peer_id, uint16_t type, int64_t now, int64_t& window_start,
                         uint64_t& message_count, std::array<uint64_t, 5>& type_counts);
    void HandleMessage(const net::PeerManager::PeerInfo& peer, const std::shared_ptr<net::PeerSession>& session,
                       const net::Message& message);
    void ReportMisbehaving(uint64_t peer_id, int32_t score);
    // Runs a disconnect of `peer_id` on a hand-off thread owned by this object.
    void HandOffDisconnect(uint64_t peer_id);

    // ---- Headers ----
    std::vector<primitives::Hash256> BuildLocator();
    // `announced`: the peer announced a block whose header is missing, which may be asked for
    // beyond the requests of the node's own (HeaderRequests).
    void SendGetHeaders(const net::PeerManager::PeerInfo& peer, const std::shared_ptr<net::PeerSession>& session,
                        bool announced = false);
    void HandleGetHeaders(const net::PeerManager::PeerInfo& peer, const std::shared_ptr<net::PeerSession>& session,
                          const net::GetHeadersPayload& request);
    void HandleHeaders(const net::PeerManager::PeerInfo& peer, const std::shared_ptr<net::PeerSession>& session,
                       const std::vector<primitives::CBlockHeader>& headers);
    void RemoveStoredHeader(const primitives::Hash256& hash);
    std::optional<uint64_t> LookupHeaderHeight(const primitives::Hash256& hash);
    // Removes the stored header of `hash` and every stored header descending from it, then
    // lowers the best header to the highest remaining stored header or the tip. Caller holds
    // sync_mutex.
    void DropHeaderBranchLocked(const primitives::Hash256& hash);
    // A peer left: the headers it was charged for pass to a peer that also sent them; those no
    // other peer sent are removed with every stored header descending from them, with the same
    // fallback for the best header. True when a header was removed. Caller holds sync_mutex.
    bool DropPeerHeadersLocked(uint64_t peer_id);
    // Removes the stored headers of `roots` and every stored header descending from them.
    // Caller holds sync_mutex.
    void EraseHeaderBranchesLocked(std::vector<primitives::Hash256> roots);
    void RecomputeBestHeaderLocked();
    void EraseStoredHeaderLocked(std::unordered_map<std::string, HeaderEntry>::iterator it);
    // Whether `fresh` more headers fit in the store. When they do not and `batch` can become the
    // best chain, the stored headers that cannot (those with no more work than the active tip,
    // or far behind the most-work stored header) are evicted, with one log line, and each peer
    // that lost more than a stray header or two is noted in `scores` with
    // kEvictedHeadersScore. A refusal is logged with the peer. Caller holds sync_mutex.
    bool MakeHeaderRoomLocked(const net::PeerManager::PeerInfo& peer, const std::vector<HeaderEntry>& batch,
                              uint64_t fresh, std::vector<std::pair<uint64_t, int32_t>>* scores);
    // The peers that withhold blocks they showed us: one that has delivered no block in this
    // session although it sent headers more than kMinSlowAnswerNanos ago, or sent the header of
    // a block asked for (of any peer) that long ago and still missing; or one that stalled and
    // has delivered nothing since. Caller holds sync_mutex.
    std::unordered_set<uint64_t> WithholdingPeersLocked(int64_t now) const;
    // Whether the peer has delivered a block in this session.
    static bool DeliveredLocked(const PeerSyncState& state) { return state.last_response != state.connected_at; }
    // Forgets every stored header that only withholding peers sent, with its descendants: a
    // branch nobody serves must neither take the store's room nor keep the peers that serve
    // another branch busy. Called when a peer that has delivered blocks announces a new one or
    // sends headers, and when a batch finds the store full: a peer that merely keeps its first
    // block waiting a little while nobody else serves anything loses nothing. Requests for blocks whose headers are gone are released: peers that
    // never sent the header lack the block; a withholding peer's own request counts as timed
    // out (stall count, back-off, unanswered count, and the cut at kMaxAnnouncedStalls). True
    // when a header was forgotten. Caller holds sync_mutex.
    bool ForgetWithheldHeadersLocked(int64_t now);
    // After a block: when the active chain reached the best header and the batch that set it
    // was full, the peer that sent it (or `fallback`) is asked for the headers that follow.
    void ContinueHeaderSync(const net::PeerManager::PeerInfo& fallback,
                            const std::shared_ptr<net::PeerSession>& fallback_session);

    // ---- Block download ----
    void QueueMissingBlocks();
    // A peer that another usable peer is clearly faster than (AnswerPace) is refused the block;
    // the faster peer's id is then written to `stand_in` (when given and it can take a request
    // now). A block the slow peer announced and the faster one did not is held back for the
    // faster one's announcement a short while (AnswerPace::WaitForFaster), then asked of it.
    bool AssignBlocks(uint64_t peer_id, primitives::Hash256* out, uint64_t* stand_in = nullptr);
    // Nanoseconds until the pacing window lets the peer take one more request; 0 when it may.
    int64_t PacingWaitLocked(PeerSyncState& state, int64_t now) const;
    // Offers the peer one block. With `wait_for_pacing`, a request held back only by pacing is
    // made once the window allows it (up to about one second later).
    void RequestBlockFromPeer(const net::PeerManager::PeerInfo& peer, const std::shared_ptr<net::PeerSession>& session,
                              bool wait_for_pacing = false);
    void RequestBlocks();
    // RequestBlocks over the given peers (GetPeers' answer).
    void RequestBlocksFrom(const std::vector<net::PeerManager::PeerInfo>& peers);
    // Whether no block request is in flight to a peer other than those that stalled and
    // delivered nothing since. Takes sync_mutex.
    bool DownloadIdleButForSilent();
    // The peer stalled and has delivered no block since.
    static bool SilentSinceStall(const PeerSyncState& state) {
        return state.last_stall != 0 && state.last_response < state.last_stall;
    }
    void StallCheckLoop(std::stop_token stop);
    // One pass of the stall thread: times out block and transaction requests, re-offers queued
    // blocks, and asks the peers owed a GETHEADERS.
    void StallPass();
    // Offers a block to each inbound peer when queued blocks wait and no request is in flight.
    void OfferToInboundWhenIdle();
    void PushFrontQueuedLocked(const primitives::Hash256& hash);
    // Whether the peer sent us the stored header of `key` (charged for it or backing it); false
    // when the header is not stored. Asked when a request is made, whose blame it decides.
    bool AnnouncedByLocked(uint64_t peer_id, const std::string& key) const;
    // Whether the peer sent the stored header of `key` or announced the block by INV after the
    // header was stored (then no header is asked of it). Decides whom to ask, not blame.
    bool ShowedBlockLocked(uint64_t peer_id, const primitives::Hash256& hash, const std::string& key) const;
    // Called with every INV before it is handled: notes the peer as having the blocks whose
    // headers are stored already, and offers it a block when one of them was held back for a
    // faster peer's announcement (AssignBlocks). Takes sync_mutex itself.
    void NoteBlockAnnouncements(const net::PeerManager::PeerInfo& peer,
                                const std::shared_ptr<net::PeerSession>& session,
                                const std::vector<net::InvItem>& items);
    // One pass of the slow-answer rules: each request for a block the chain needs next whose
    // last asked peer has waited past its own deadline, or clearly longer than another peer
    // takes, is sent to one more peer; blocks held back for a faster peer's announcement past
    // their wait are offered to the peer that announced them.
    void SlowAnswerPass();
    // A peer not yet asked for `request` to ask now: able to take a request, not known to lack
    // the block; peers not demoted first, then those that sent its header, then the fastest
    // (AnswerPace::RankNanos), outbound ones, the least loaded. Caller holds sync_mutex.
    std::optional<uint64_t> HelperForLocked(const BlockRequest& request, int64_t now);
    // A usable peer other than `slow_id` that is clearly faster than it (able to take a request
    // now or once one of its own is answered), those that announced `hash` first. Caller holds
    // sync_mutex.
    std::optional<uint64_t> FasterPeerForLocked(const primitives::Hash256& hash, uint64_t slow_id, int64_t now);
    // Lowers the in-flight counts of the peers asked for `request`. Caller holds sync_mutex.
    void ReleaseRequestPeersLocked(const BlockRequest& request);
    // The request leaves its peer: when a further peer was asked for the block, the request
    // passes to the first of them (true); otherwise nothing changes (false). Caller holds
    // sync_mutex.
    bool HandOverLocked(BlockRequest& request);
    // A peer asked for the block leaves the request (its in-flight count is not touched); true
    // when no peer is left asked. Caller holds sync_mutex.
    bool DropAskedPeerLocked(BlockRequest& request, uint64_t peer_id);
    // Removes `peer_id` from the request's further peers, lowering its in-flight count; whether
    // it was one. Caller holds sync_mutex.
    bool ReleaseHelperLocked(BlockRequest& request, uint64_t peer_id);
    // Remembers that the peer's request for `hash` timed out (bounded by kMaxOverdue).
    // Whether the best header's branch runs through `tip`. Only then is the node catching up
    // along it and holds back announcing its tips: a best header on another branch, which nobody
    // may ever serve, does not keep a tip reached on a served branch from its peers.
    bool BestHeaderBuildsOnLocked(const primitives::Hash256& tip, uint64_t tip_height) const;
    // When the peer's session last received any bytes (0: none yet, or no session).
    int64_t BytesReceivedAtLocked(uint64_t peer_id) const;
    // Whether the request's peer has sent bytes since the request was made or last looked at,
    // so its time-out waits (see kMaxReceivingStallNanos); notes what it saw.
    bool StillReceivingLocked(BlockRequest& request, int64_t now) const;
    static void NoteOverdueLocked(PeerSyncState& state, const primitives::Hash256& hash);
    // Appends to `queue` the missing blocks of every peer's announced branch that is not on
    // it yet and has more work than the active tip, parents first. Caller holds sync_mutex.
    void QueueAnnouncedBranchesLocked(std::deque<primitives::Hash256>* queue,
                                      std::unordered_set<std::string>* visited);

    // ---- Block reception ----
    void HandleBlock(const net::PeerManager::PeerInfo& peer, const std::shared_ptr<net::PeerSession>& session,
                     std::vector<uint8_t> payload);
    // Processes one block and reports every block that joined the active chain, fork point
    // first, through the chain state's shared step, which serialises it with RPC submissions
    // and the miner so that each newly active block is reported once.
    bool SubmitBlock(const primitives::CBlock& block, const BlockConnectedHandler& handler, std::string* reason);
    // The height a block of `hash` whose parent is `prev` would have, from the header store or
    // the parent's index entry; empty when neither knows. Caller holds sync_mutex.
    std::optional<uint32_t> ExpectedHeightLocked(const std::string& key, const primitives::Hash256& prev) const;
    // A copy of a requested block whose body does not match its header: the header is not at
    // fault, so it stays, and so does the request of the peer that was asked, unless the copy
    // came from that very peer. The sender pays as for any invalid data.
    void RefuseBadCopy(const net::PeerManager::PeerInfo& peer, const std::string& key, const std::string& reason);
    // Settles a request with `sender`'s copy: the peers asked are released, the sender's answer
    // time feeds its pace, and a copy from a peer asked later counts as a take-over of each
    // request of the peers asked before it. Caller holds sync_mutex.
    void SettleRequestLocked(uint64_t sender, std::unordered_map<std::string, BlockRequest>::iterator request);
    // A copy of a block whose request another peer's copy settled, from a peer asked for it:
    // its answer time feeds the peer's pace; true when it was such a copy. Caller holds
    // sync_mutex.
    bool NoteReleasedCopyLocked(uint64_t sender, const primitives::Hash256& hash);
    void AfterAcceptedLocked(const primitives::Hash256& hash, std::deque<primitives::CBlock>* work);
    void AddOrphan(const primitives::Hash256& hash, primitives::CBlock&& block, uint64_t size);
    std::vector<primitives::CBlock> TakeOrphansByParent(const primitives::Hash256& parent);
    void EvictOrphans();
    void CompactOrphanOrder();

    // ---- Transaction relay ----
    friend struct TxRelayTestAccess;
    // The distinct txids of `spends` other than `txid` that the pool holds. Caller holds
    // sync_mutex.
    std::vector<primitives::Hash256> InPoolParentsLocked(const primitives::Hash256& txid,
                                                         std::span<const primitives::Hash256> spends) const;
    // The per-peer cap on announcements a window; 0 = none.
    uint64_t RelayLimit() const;
    // Opens a new window when the last one is over; whether the peer may be sent one more.
    static bool RelayRoomLocked(PeerSyncState& state, int64_t now, uint64_t limit);
    // The INV of `txid` goes to the peer now: it knows it, and it counts against the window.
    static void NoteRelayedLocked(PeerSyncState& state, const primitives::Hash256& txid, uint64_t limit);
    // Sends what the peers' queues may send now; the nanoseconds until a window with
    // announcements waiting for it opens.
    int64_t SendQueuedRelays();
    void RelayLoop(std::stop_token stop);

    // ---- Inventory and data requests ----
    void HandleInv(const net::PeerManager::PeerInfo& peer, const std::shared_ptr<net::PeerSession>& session,
                   const std::vector<net::InvItem>& items);
    void HandleTx(const net::PeerManager::PeerInfo& peer, const net::Message& message);
    void HandleGetData(const net::PeerManager::PeerInfo& peer, const std::shared_ptr<net::PeerSession>& session,
                       const std::vector<net::InvItem>& items);
    static void MarkKnownLocked(PeerSyncState& state, const primitives::Hash256& txid);
    // recent_rejects with its expiry index (sync_mutex held by the caller of each).
    void RememberRejectLocked(const primitives::Hash256& txid, int64_t expires_at, std::string reason);
    void ForgetRejectLocked(const primitives::Hash256& txid);
    void PurgeExpiredRejectsLocked(int64_t now);

    // Counts a peer-manager handler call in progress, so Stop can wait for the last one.
    class HandlerCall;

    ChainState& chain;
    net::PeerManager* peer_manager;
    std::atomic<bool> running{false};
    std::mutex sync_mutex;
    std::unordered_map<uint64_t, PeerSyncState> peer_states;
    std::deque<primitives::Hash256> download_queue;
    std::unordered_set<primitives::Hash256, primitives::Hash256Hasher> queued_blocks;
    std::unordered_map<std::string, BlockRequest> blocks_in_flight;
    std::unordered_map<primitives::Hash256, TxRequest, primitives::Hash256Hasher> tx_requests;
    std::unordered_map<primitives::Hash256, RejectEntry, primitives::Hash256Hasher> recent_rejects;
    // The entries of recent_rejects as (expires_at, txid), soonest first; holds exactly one
    // pair per entry, so purging and the size cap never scan the whole table.
    std::set<std::pair<int64_t, primitives::Hash256>> reject_expiry;
    std::unordered_map<primitives::Hash256, OrphanBlock, primitives::Hash256Hasher> orphan_blocks;
    std::unordered_map<primitives::Hash256, std::unordered_set<primitives::Hash256, primitives::Hash256Hasher>,
                       primitives::Hash256Hasher>
        orphans_by_parent;
    std::deque<primitives::Hash256> orphan_order;
    uint64_t orphan_bytes = 0;
    uint64_t best_header_height = 0;
    primitives::Hash256 best_header_hash;
    std::unordered_map<std::string, HeaderEntry> header_store;
    std::unordered_map<uint64_t, uint64_t> headers_per_peer;
    // The peer whose full batch of headers set the best header: once the active chain reaches
    // the best header, it is asked for what follows. Empty when the last batch was not full.
    std::optional<uint64_t> header_follow_up_peer;
    std::atomic<uint64_t> getheaders_sent{0};
    std::atomic<uint64_t> headers_received{0};
    std::atomic<uint64_t> inventories_received{0};
    std::atomic<uint64_t> blocks_connected{0};
    std::atomic<uint64_t> stalls_detected{0};
    // Blocks that AssignBlocks held back for a faster peer's announcement: until when, and the
    // slow peer that announced them, which is asked once the wait is over. Bounded by
    // kMaxFasterHolds (guarded by sync_mutex).
    struct FasterHold {
        int64_t until = 0;
        uint64_t peer = 0;
    };
    std::unordered_map<primitives::Hash256, FasterHold, primitives::Hash256Hasher> faster_holds;
    // Peers that announced a block by INV after its header was stored, by block; only blocks
    // whose header is stored, at most kMaxAnnouncedBlocks of them, each listing a peer once
    // (guarded by sync_mutex).
    static constexpr std::size_t kMaxAnnouncedBlocks = 1024;
    std::unordered_map<primitives::Hash256, std::vector<uint64_t>, primitives::Hash256Hasher> block_announcers;
    // The peers asked for a block whose request another peer's copy settled first, and when each
    // was asked: the copy each sends later still tells its answer time (a peer asked second that
    // is much faster than the first must not go unmeasured because the first answered at last).
    // Keyed by (peer, block); at most kMaxReleasedAsks (guarded by sync_mutex).
    static constexpr std::size_t kMaxReleasedAsks = 256;
    std::map<std::pair<uint64_t, primitives::Hash256>, int64_t> released_asks;
    // What peers cost the node, by address, across their sessions (guarded by sync_mutex).
    AddressCosts address_costs;
    TxHandler tx_handler;
    BlockConnectedHandler block_connected_handler;
    HasTxProvider has_tx;
    GetTxProvider get_tx;
    PeerAddressHandler peer_address_handler;
    std::atomic<uint64_t> inv_per_sec{1000};
    std::atomic<uint64_t> getdata_per_sec{200};
    std::atomic<uint64_t> headers_per_sec{50};
    std::atomic<uint64_t> block_per_sec{0};
    std::atomic<uint64_t> tx_per_sec{200};
    // Serialises block processing with its report. Outermost lock of this class.
    std::mutex process_mutex;
    // Peer-manager handler calls in progress; guarded by handler_calls_mutex.
    uint64_t handler_calls = 0;
    std::mutex handler_calls_mutex;
    std::condition_variable handler_calls_done;
    // Declared late: destroyed (joined) before the tables the hand-offs reach through `this`.
    net::HandoffThreads handoffs;
    std::jthread stall_thread;
    // Held by Relay and the relay thread from choosing what to announce until it is queued on
    // the sessions, so that one peer's announcements leave in the order they were chosen
    // (parents before children). Taken before sync_mutex; never held while another lock of
    // the RPC server or the pool is taken.
    std::mutex relay_mutex;
    // Wakes the relay thread when an announcement was queued; relay_work is guarded by
    // sync_mutex.
    std::condition_variable_any relay_wake;
    bool relay_work = false;
    // Runs RelayLoop; declared last, so it is joined before anything it reaches goes.
    std::jthread relay_thread;
};

}  // namespace brivane::node

#endif  // BRIVANE_NODE_BLOCK_SYNC_H
