#ifndef BRIVANE_NODE_BLOCK_DOWNLOAD_H
#define BRIVANE_NODE_BLOCK_DOWNLOAD_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "net/message.h"
#include "net/peer_manager.h"
#include "net/peer_session.h"
#include "node/block_download_address_costs.h"
#include "node/block_download_answer_pace.h"
#include "node/block_sync_context.h"
#include "node/block_sync_peer.h"
#include "primitives/block.h"
#include "primitives/hash256.h"

namespace brivane::node {

class HeaderSync;

// Block download: the queue of blocks the stored headers name, the requests in flight with the
// further peers asked for a slow one, whom to ask (pacing, back-off, stalls, answer pace), the
// slow-answer and stall passes, the orphan cache, and what peers cost by address.
//
// The rule: this class holds the download's tables and decides; it reads no clock, sends nothing
// and never waits. Time comes in as `now`, read by the caller once per event (a message handled,
// a pass, a peer joining or leaving, a chain worker step). What to send goes out as asks
// (BlockOffer, BlockAsk) and peers to offer blocks to; the manager sends them outside the sync
// mutex (BlockAskSender, block_sync_asks.h) and hands an ask it could not send back
// (TakeBackOffer, TakeBackAsk). Where pacing alone holds a peer back the answer says when its
// window opens, and the caller decides whether to wait.
//
// Every method whose name ends in Locked is called with the sync mutex held; the others take the
// locks they need themselves, in the order stated in block_sync.h. The tables are private and
// guarded by the sync mutex; header sync and the manager ask about them and act on them through
// the methods below, under it.
//
// Invariants (each with the test that shows it):
//   - At most 1 + kMaxHelpersPerBlock peers within their own deadlines are asked for one block at
//     once, whoever shows it, and a further peer only once every peer asked is overdue
//     (MayAskFurtherLocked, the one gate of every further ask). BlockSyncSimNet.* (no block asked
//     of more than 1 + 3 peers within the lowest deadline, in every seeded run), BlockSyncCopies.*,
//     BlockSyncAnnouncements.AnAnnouncerIsAskedWhenSittersHoldEveryFurtherSlot.
//   - A block is asked for ahead of its parent only within the working set: cached blocks plus
//     ahead requests stay below kMaxAheadWorkingSet, inside the orphan cache's bounds, and one
//     request slot stays free for a block whose parent is indexed (AheadRoomLocked).
//     BlockSyncWorkingSet.AHeldChainWorkerBoundsTheBlocksAskedAheadAndCached,
//     BlockSyncCatchUp.BlocksAreAskedAheadOfTheirParentWithinTheCaps,
//     BlockSyncCatchUp.AFullCacheHoldsBackAheadRequestsUntilThereIsRoom.
//   - An inbound peer that has delivered nothing in its session holds at most one request ahead
//     of the parent (AssignBlocks; a peer the node dialled takes its full share).
//     BlockSyncUndelivered.SessionsThatDeliveredNothingHoldOneRequestAheadEach.
//   - No block above a parent that left unconnected (refused by the chain, or its header gone)
//     is asked for ahead of it, and the requests made above it before are released
//     (gone_parents, ReleaseUnconnectableLocked).
//     BlockSyncRefusedBranch.BlocksAboveARefusedBlockAreNotAskedFor.
//   - Every table is bounded: blocks_in_flight by kMaxBlocksInFlight (kMaxInFlightPerPeer per
//     peer, plus one ask beyond it for a peer that showed the block); the orphan cache by
//     kMaxOrphans and kMaxOrphanBytes, its eviction order compacted at kOrphanOrderCompactAt;
//     faster_holds by kMaxFasterHolds; first_shown by kMaxFirstShown; released_asks by
//     kMaxReleasedAsks; gone_parents by kMaxGoneParents; each peer's lacks and overdue by
//     kMaxLackedBlocks and kMaxOverdue; the queue by the stored headers it is built from
//     (HeaderSync::kMaxStoredHeaders); address_costs by AddressCosts::kMaxAddresses.
//     BlockSyncSimNet.* (the tables it lists, in every run), BlockSyncOrphans.*,
//     AddressCosts.AFullTableDropsExpiredEntriesFirstThenTheOldest, BlockDownloadBounds.*.
class BlockDownload {
public:
    struct BlockRequest {
        primitives::Hash256 hash;
        uint64_t peer = 0;
        int64_t requested_at = 0;
        // Whether `peer` had shown the block (sent its header, or announced it by INV) when it
        // was asked. A timeout is its fault only then: what became of the header later (its
        // sender left) changes nothing.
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
        // Oldest first, never `peer` nor one peer twice (so at most one per connected peer); at
        // most kMaxHelpersPerBlock of them within their own deadlines (AnswerPace::HoldsHelperPlace).
        std::vector<Helper> helpers{};
        // The block's parent, from its stored header when it was asked (null: not known then).
        // A request whose parent nothing will bring any more can never connect (see
        // ReleaseUnconnectableLocked).
        primitives::Hash256 parent{};
        // Set when `peer` was asked before it showed the block and asked again when it did
        // (ReaskLocked): when it was first asked. The two clocks of its request then part:
        // `requested_at` (its time-out, and its answer time) counts from the showing, since only
        // from then is its silence its own fault; its wait for the slow-answer rules
        // (MayAskFurtherLocked, FirstAskOverdueLocked) counts from this, so that a peer showing
        // the block just before its deadline holds it for one deadline, not for two. Cleared when
        // the request passes to another peer.
        std::optional<int64_t> first_asked_at{};
    };
    struct OrphanBlock {
        primitives::CBlock block;
        primitives::Hash256 parent;
        uint64_t size = 0;
    };
    using PeerAsk = std::pair<net::PeerManager::PeerInfo, std::shared_ptr<net::PeerSession>>;
    // What the stall pass found, for the manager to act on outside the lock.
    struct TimedOut {
        // (peer, block) of each request for a block its peer announced that timed out.
        std::vector<std::pair<uint64_t, primitives::Hash256>> stalled;
        // Peers whose announced blocks stalled kMaxAnnouncedStalls times without a delivery, each
        // once.
        std::vector<uint64_t> dropped;
        // Queued blocks wait and a request may be made.
        bool offer = false;
    };

    static constexpr int64_t kSecondNanos = SyncContext::kSecondNanos;
    static constexpr uint64_t kMaxBlocksInFlight = 16;
    static constexpr uint64_t kMaxInFlightPerPeer = 4;
    // The orphan cache: blocks that came before their parent. Blocks are asked for ahead of
    // their parent's arrival (AssignBlocks) only while every such block, in flight or cached,
    // would fit in it at the largest size a block may have (AheadRoomLocked), so that the
    // download itself never pushes a block out of the cache.
    static constexpr uint64_t kMaxOrphans = 256;
    static constexpr uint64_t kMaxOrphanBytes = 33'554'432;
    // The download's own working set, well inside the cache's bounds: blocks asked for ahead of
    // their parent plus blocks delivered and not yet connected (cached, or handed to the chain
    // worker) stay within this many (AheadRoomLocked). Invariant: an ahead request is made only
    // while cached + ahead in flight < kMaxAheadWorkingSet. Two full sets of requests: while the
    // worker connects one set, the next is already delivered or on its way, so the worker never
    // waits on the network for want of room, and a peer slow with the next block holds up at
    // most one set behind it. More only fills memory when the worker is the slower side (an
    // initial download on a fast link): each cached block is a parsed block on the heap, and
    // the allocator keeps the receive threads' pools at their high mark. The block whose parent
    // is indexed is not counted and is always askable (one slot of kMaxBlocksInFlight stays free
    // for it). Blocks that arrive unasked are bounded only by kMaxOrphans / kMaxOrphanBytes.
    static constexpr uint64_t kMaxAheadWorkingSet = 2 * kMaxBlocksInFlight;
    static_assert(kMaxAheadWorkingSet < kMaxOrphans);
    // What one ahead-of-parent block is budgeted at when the network sets no size limit.
    static constexpr uint64_t kUnboundedBlockBudget = kMaxOrphanBytes / kMaxBlocksInFlight;
    static constexpr std::size_t kOrphanOrderCompactAt = 2048;
    static constexpr int64_t kStallTimeoutNanos = 30 * kSecondNanos;
    static constexpr int64_t kBackoffNanos = 10 * kSecondNanos;
    // A request past kStallTimeoutNanos whose peer has sent block bytes since the last look is
    // not a stall: a large block over a slow link is still arriving. Only block bytes count
    // (net::PeerSession::LastNonBlockReceive): a peer that answers PINGs is not sending a block.
    // Up to this long in all, so that a peer trickling a frame cannot hold a request for ever
    // (the block the chain needs next has been asked of another peer long before, by the
    // slow-answer pass).
    static constexpr int64_t kMaxReceivingStallNanos = 4 * kStallTimeoutNanos;
    // The block the chain needs next, in flight to a peer for longer than that peer's own
    // deadline (AnswerPace, learned from its answers, between these bounds), or for clearly
    // longer than another peer takes, is asked of one more peer; and again once every peer asked
    // is slow so, with at most 1 + kMaxHelpersPerBlock peers within their own deadlines at once
    // (MayAskFurtherLocked; AnswerPace has the paces). The stall thread looks for such requests
    // every kSlowAnswerPassNanos.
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
    // Block requests to one peer in any pacing span (SyncContext::kPacingWindowNanos): 80% of a
    // peer's default GETDATA limit (200), which also keeps the BLOCK answers far below its
    // 500-message limit and our own sends below the frame layer's 512 per window.
    static constexpr std::size_t kPacedRequestsPerWindow = 160;
    // Asks whose copy came after another peer's, remembered at once.
    static constexpr std::size_t kMaxReleasedAsks = 256;
    // Blocks whose first showing is remembered at once (for how late each peer shows blocks).
    static constexpr std::size_t kMaxFirstShown = 256;
    // A block this close to the best header (it, or one of the blocks just below it) is one the
    // node follows as it is mined, rather than one of a stored chain it catches up on
    // (FollowedLocked).
    static constexpr uint64_t kFollowedDepth = 3;
    // Blocks that left while blocks asked for above them were still on their way (refused by the
    // chain, or their header gone), remembered at once.
    static constexpr std::size_t kMaxGoneParents = 64;

    BlockDownload(SyncContext& context_in, HeaderSync& header_sync_in)
        : context(context_in), header_sync(header_sync_in) {}
    BlockDownload(const BlockDownload&) = delete;
    BlockDownload& operator=(const BlockDownload&) = delete;

    // Forgets the queue, every request, orphan, hold, first showing and released ask (the peers
    // are gone). The counters and what peers cost by address stay.
    void ClearLocked();

    // ---- What the download answers: asks for the manager to send (BlockAskSender) ----
    // One further peer asked for one block: a GETDATA of its own.
    struct BlockAsk {
        net::PeerManager::PeerInfo peer;
        std::shared_ptr<net::PeerSession> session;
        primitives::Hash256 hash;
    };
    // What an offer to a peer decided (RequestBlockFromPeer): the blocks it is asked for, each in
    // a GETDATA of its own, in this order; the peer asked in its place (a clearly faster one that
    // AssignBlocks named), to be offered in turn once these are sent; and, when nothing was asked
    // because pacing alone held the peer back and the caller wanted to know, in how many
    // nanoseconds its window lets it take one more (else 0).
    struct BlockOffer {
        net::PeerManager::PeerInfo peer;
        std::shared_ptr<net::PeerSession> session;
        std::vector<primitives::Hash256> hashes;
        std::optional<PeerAsk> instead;
        int64_t pacing_wait = 0;
    };
    // An outbound peer to offer blocks to, in the order OfferOrder gives.
    struct OfferCandidate {
        net::PeerManager::PeerInfo peer;
        std::shared_ptr<net::PeerSession> session;
        // Stalled and delivered nothing since: offered only once the download is idle but for
        // such peers (DownloadIdleButForSilent, asked once, before the first of them).
        bool silent_since_stall = false;
    };
    // What an INV's announcements decided: further asks, and whether the announcing peer is to be
    // offered blocks (after the asks are sent).
    struct Announced {
        std::vector<BlockAsk> asks;
        bool offer = false;
    };
    // What the slow-answer pass decided: further asks, then the peers to offer blocks to (slow
    // peers whose held-back block waited long enough for a faster peer's announcement).
    struct SlowAnswers {
        std::vector<BlockAsk> asks;
        std::vector<PeerAsk> offers;
    };

    // ---- Queue and assignment ----
    void QueueMissingBlocks();
    // Offers the peer as many blocks as it may take now (AssignBlocks, up to kMaxInFlightPerPeer
    // in flight): records the requests and returns what to send. With `pacing_wait`, a peer held
    // back by pacing alone gets the window's wait in the answer; the caller decides whether to
    // wait and offer again. Takes the sync mutex.
    BlockOffer RequestBlockFromPeer(const net::PeerManager::PeerInfo& peer,
                                    const std::shared_ptr<net::PeerSession>& session, int64_t now,
                                    bool pacing_wait = false);
    // `unsent`, the offer's blocks from the first that could not be sent on (the session is
    // failing), are taken back: each whose request is still this peer's goes back to the front
    // of the queue, in their order, unless a further peer was asked for it (the request passes
    // to that peer). Takes the sync mutex.
    void TakeBackOffer(uint64_t peer_id, std::span<const primitives::Hash256> unsent);
    // Whether queued blocks wait and peers are connected (else no round of offers is worth
    // making). Takes the sync mutex.
    bool HasQueueAndPeers();
    // The outbound ones of `peers` to offer blocks to, in order: by how long since each last
    // delivered, its requests in flight and its stalls, fewest first; a peer that stalled and
    // has delivered nothing since only when no other peer out of back-off can be asked, and
    // then last. Takes the sync mutex.
    std::vector<OfferCandidate> OfferOrder(const std::vector<net::PeerManager::PeerInfo>& peers, int64_t now);
    // Whether no block request is in flight to a peer other than those that stalled and
    // delivered nothing since. Takes the sync mutex.
    bool DownloadIdleButForSilent();
    // The inbound peers to offer a block to: all of them when queued blocks wait and no request
    // is in flight (outbound peers are offered first). Takes the sync mutex.
    std::vector<PeerAsk> InboundToOfferWhenIdle();
    // ---- Announcements (block_download_announcements.cpp) ----
    // An announcement counts, whoever makes it and whatever was asked of the peer before. A peer
    // that shows us a block we still want (sends its header, or announces it by INV once the
    // header is stored; who did is kept on the header entry, HeaderSync) is no longer taken to
    // lack it, and is asked for it:
    //   - at once when it had been asked for the block before it showed it: the GETDATA goes
    //     again (a peer asked for a block it does not have passes over the request silently, so
    //     the first GETDATA may never be answered). Its time-out and its answer time count from
    //     the new GETDATA, as only from then is its silence its fault; as the peer asked first it
    //     keeps the slow-answer wait of its first ask (BlockRequest::first_asked_at), as a
    //     further peer it becomes the peer asked last;
    //   - at once (offered a block) when the block is queued;
    //   - at once when the block is in flight to other peers and a further peer may be asked
    //     (MayAskFurtherLocked, only for a block whose parent the chain holds: its descendants
    //     wait on it anyway);
    //   - otherwise by the slow-answer passes, once a further peer may be asked and it is the
    //     best candidate (peers that showed the block come before those that did not).
    // Copies. At most 1 + kMaxHelpersPerBlock peers are asked for one block within their own
    // deadlines at once, whoever shows it, and a further peer only once every peer asked is
    // overdue: past its own deadline (AnswerPace, 2 to 16 s; a peer not heard from yet is given
    // the candidate's), or waiting clearly longer than the candidate takes. So honest peers that
    // answer within their deadlines are asked once per block however many show it.
    // The bound, for a block whose parent the chain holds while it stays in flight: a peer that
    // showed it and can take a request (fewer than kMaxInFlightPerPeer in flight, not in
    // back-off, allowed by pacing) is asked at most (1 + k) steps after its showing, k being the
    // peers asked for the block after that showing (ranked before it by HelperForLocked, or
    // asked again on showing the block as further peers; at most two asks per other peer: a
    // guess, then once more after it showed the block). A step ends at the first slow-answer
    // pass after every peer asked is overdue, and every deadline, the candidate's included, is
    // at most kMaxSlowAnswerNanos: a step lasts at most kMaxSlowAnswerNanos +
    // kSlowAnswerPassNanos (16.25 s) after the latest ask. Steps are far shorter once paces are
    // known: one ends when every peer asked is past its own deadline (at least
    // kMinSlowAnswerNanos) or has waited clearly longer than the next peer takes (at least
    // AnswerPace::kFasterMarginNanos more), found by the next pass; AnswerPace's class comment
    // works this out for sitters with earned records. A peer asked again gets at most one more
    // GETDATA per showing, and a showing counts once per peer and stored header.
    //
    // Called with every INV before it is handled: notes the peer as having the blocks whose
    // headers are stored already and acts on its first showing of each: returns the further
    // asks, and whether the peer is to be offered blocks. Takes the sync mutex.
    Announced NoteBlockAnnouncements(const net::PeerManager::PeerInfo& peer, const std::vector<net::InvItem>& items,
                                     int64_t now);
    // The peer showed the block of `hash` for the first time (HeaderSync notes who did): acts as
    // above, adding what to send to `asks`.
    void NoteShownLocked(uint64_t peer_id, const primitives::Hash256& hash, int64_t now, std::vector<BlockAsk>* asks);
    // The slow-answer tick's part for announcers: for each block in flight whose parent the chain
    // holds and whose peer asked first has waited past its own deadline, asks the best peer that
    // showed the block and is not asked yet, when a further peer may be asked (see above).
    // Returns the asks. Takes the sync mutex.
    std::vector<BlockAsk> AskShownPeersPass(int64_t now);
    // A further ask that could not be sent is taken back: its peer leaves the request; when it
    // was the peer asked first, the request passes to a further peer, or the block goes back to
    // the front of the queue. Takes the sync mutex.
    void TakeBackAsk(const BlockAsk& ask);

    // ---- The stall thread's passes ----
    // One pass of the slow-answer rules: each request for a block the chain needs next whose
    // last asked peer has waited past its own deadline, or clearly longer than another peer
    // takes, is asked of one more peer; blocks held back for a faster peer's announcement past
    // their wait are to be offered to the peer that announced them. Returns both. Takes the sync
    // mutex.
    SlowAnswers SlowAnswerPass(int64_t now);
    // The block part of the stall pass: times out block requests (charging the peers that had
    // announced the block) and re-queues what no further peer keeps.
    TimedOut TimeOutRequestsLocked(int64_t now);

    // ---- Requests ----
    // A copy of a block, in flight no longer, from a peer asked for it that another peer's copy
    // or a release (a further peer let go, a request timed out) took off the request: its answer
    // time feeds the peer's pace. True when it was such a copy and is no more than that (the
    // caller drops it); a copy of the peer's own timed-out request goes on to be used.
    bool NoteReleasedCopyLocked(uint64_t sender, const primitives::Hash256& hash, int64_t now);
    // A copy of a requested block whose body does not match its header: the header is not at
    // fault, so it stays, and so does the request of the peer that was asked, unless the copy
    // came from that very peer. The sender pays as for any invalid data. True when the block went
    // back to the queue (the caller then offers blocks).
    bool RefuseBadCopy(const net::PeerManager::PeerInfo& peer, const std::string& key, const std::string& reason);
    // Releases the requests for blocks whose headers are no longer stored (forgotten now as
    // withheld by `withholding`, or earlier with a departed peer). A peer asked that never sent
    // the header does not have the block and is not asked for it again. A withholding peer asked
    // for a block it showed is charged as at a time-out (a copy it sends late is still used): its
    // request would otherwise hold one of the node's few request slots for the whole time-out,
    // and every return with a fresh batch takes another.
    void ReleaseUnstoredLocked(const std::unordered_set<uint64_t>& withholding, int64_t now);

    // ---- Orphans ----
    void AddOrphan(const primitives::Hash256& hash, primitives::CBlock&& block, uint64_t size);
    std::vector<primitives::CBlock> TakeOrphansByParent(const primitives::Hash256& parent);
    // A delivered block on its way to the chain worker (an arrival) is kept in the orphan cache,
    // counted against its bounds and neither queued nor asked for again, but listed under no
    // parent until the worker decides: it either takes it out to connect it or lets it wait for
    // its parent. Only the worker decides, so no block starts waiting after its parent took its
    // waiting children. AddArrivalLocked: whether the block is now cached as an arrival (not when
    // stopped, when the hash is cached already, or when eviction dropped it at once).
    bool AddArrivalLocked(const primitives::Hash256& hash, primitives::CBlock&& block, uint64_t size);
    // The parent of the arrival `hash`; empty when it is no longer an undecided arrival.
    std::optional<primitives::Hash256> ArrivalParentLocked(const primitives::Hash256& hash) const;
    std::optional<OrphanBlock> TakeArrivalLocked(const primitives::Hash256& hash);
    // The arrival waits for its parent from now on: TakeOrphansByParent hands it over.
    void WaitForParentLocked(const primitives::Hash256& hash);
    // Blocks waiting in the cache for a parent that reached the chain's index another way (an RPC
    // submission, the miner): the chain worker never saw that parent connect, so nothing else
    // would take them. They become undecided arrivals again, for the worker to look at; returns
    // their hashes, in no particular order.
    std::vector<primitives::Hash256> ReleaseWaitersOfIndexedLocked();

    // The peer stalled and has delivered no block since.
    static bool SilentSinceStall(const SyncPeer& state) {
        return state.download.last_stall != 0 && state.download.last_response < state.download.last_stall;
    }
    // The peer is in back-off now: it is offered no block until it ends.
    static bool InBackoff(const SyncPeer& state, int64_t now) {
        return state.download.backoff_until != 0 && state.download.backoff_until > now;
    }
    // Whether the peer has delivered a block in this session.
    static bool DeliveredLocked(const SyncPeer& state) {
        return state.download.delivered;
    }

    // ---- What header sync and the manager ask of the download ----
    // Blocks still to come: queued, in flight or cached as orphans.
    uint64_t PendingCountLocked() const {
        return download_queue.size() + blocks_in_flight.size() + orphan_blocks.size();
    }
    uint64_t StallsDetected() const { return stalls_detected.load(); }
    bool IsQueuedLocked(const primitives::Hash256& hash) const { return queued_blocks.contains(hash); }
    bool IsInFlightLocked(const std::string& key) const { return blocks_in_flight.contains(key); }
    // Empties the queue (the stored headers it was built from are gone); requests stay.
    void ForgetQueueLocked();
    // The block arrived: it leaves the queue.
    void DequeueLocked(const primitives::Hash256& hash);
    // Queues the block again when its header is still stored (PushFrontQueuedLocked).
    void RequeueIfStoredLocked(const primitives::Hash256& hash);
    // A block came before its parent `parent`: the parent is queued again when its header is
    // stored and nothing else will bring it (not indexed, cached, in flight or queued).
    void QueueMissingParentLocked(const primitives::Hash256& parent);
    // Settles the request for the block of `key` with `sender`'s copy (SettleRequestLocked);
    // false when the block is not in flight.
    bool SettleInFlightLocked(uint64_t sender, const std::string& key, int64_t now);
    // A peer left: it leaves every request it was asked for (a further peer asked keeps the
    // request); the blocks of the requests that went with it, in no particular order. Sets
    // `left_unanswered` when it left a request for a block it announced unanswered for longer
    // than kMinSlowAnswerNanos.
    std::vector<primitives::Hash256> DropPeerRequestsLocked(uint64_t peer_id, int64_t now, bool* left_unanswered);
    // The blocks (keys) asked for, of whichever peer, more than kMinSlowAnswerNanos ago.
    std::vector<std::string> LongAskedLocked(int64_t now) const;
    // What earlier sessions from `address` cost the node (AddressCosts::Recall).
    AddressCosts::Cost RecallAddressCostLocked(const std::string& address, int64_t now) const {
        return address_costs.Recall(address, now);
    }
    // A session from `address` ended leaving `left` (AddressCosts::Leave).
    void NoteAddressLeftLocked(const std::string& address, const AddressCosts::Cost& left, bool earned, int64_t now) {
        address_costs.Leave(address, left, earned, now);
    }

private:
    // Guarded by the sync mutex.
    std::deque<primitives::Hash256> download_queue;
    std::unordered_set<primitives::Hash256, primitives::Hash256Hasher> queued_blocks;
    std::unordered_map<std::string, BlockRequest> blocks_in_flight;
    std::unordered_map<primitives::Hash256, OrphanBlock, primitives::Hash256Hasher> orphan_blocks;
    std::unordered_map<primitives::Hash256, std::unordered_set<primitives::Hash256, primitives::Hash256Hasher>,
                       primitives::Hash256Hasher>
        orphans_by_parent;
    std::deque<primitives::Hash256> orphan_order;
    uint64_t orphan_bytes = 0;
    // Blocks that AssignBlocks held back for a faster peer's announcement: until when (the
    // longest wait of the slow peers held, each counted from when the hold began), the slow peer
    // with that wait, which is offered the block once it is over, and when the hold began.
    // Bounded by kMaxFasterHolds.
    struct FasterHold {
        int64_t until = 0;
        uint64_t peer = 0;
        int64_t since = 0;
    };
    std::unordered_map<primitives::Hash256, FasterHold, primitives::Hash256Hasher> faster_holds;
    // When a peer first showed each block (NoteShownLocked), for how long after it each other
    // peer shows it (AnswerPace::NoteShowingDelay). Bounded by kMaxFirstShown: forgetting
    // entries makes the next peer to show such a block count as the first.
    std::unordered_map<primitives::Hash256, int64_t, primitives::Hash256Hasher> first_shown;
    // The peers asked for a block that left its request without answering (another peer's copy
    // settled it first, or they were let go: a further peer silent past its deadline, the first
    // peer past the time-out), and when each was asked: the copy each sends later still tells its
    // answer time (a peer asked second that is much faster than the first must not go unmeasured
    // because the first answered at last), and one that comes while the request still stands
    // settles it as a take-over of the peers asked before. Keyed by (peer, block); at most
    // kMaxReleasedAsks.
    std::map<std::pair<uint64_t, primitives::Hash256>, int64_t> released_asks;
    // Parents that left while blocks above them were asked for (ReleaseUnconnectableLocked).
    // At most kMaxGoneParents; an entry stops mattering once its block is indexed.
    std::unordered_set<primitives::Hash256, primitives::Hash256Hasher> gone_parents;
    // What peers cost the node, by address, across their sessions.
    AddressCosts address_costs;
    std::atomic<uint64_t> stalls_detected{0};

    // ---- Queue, assignment and requests, inside the download ----
    // Records one request of the peer: the first queued block it may have whose parent is
    // indexed, or which it showed and is asked for ahead of its parent while AheadRoomLocked
    // allows. For this, a peer showed a block when it sent its header, announced it by INV, or
    // showed a descendant of it (the tips its headers and INVs reached: a peer holds the
    // ancestors of what it holds). Ahead of its parent, a peer that has delivered nothing yet
    // holds one request at most, and no block above a block that left unconnected (refused) is
    // asked. A peer that another usable peer is clearly faster than (AnswerPace) is refused the block;
    // the faster peer's id is then written to `stand_in` (when given and it can take a request
    // now). A block the slow peer announced and the faster one did not is held back for the
    // faster one's announcement while asking the slow one is expected to cost more
    // (AnswerPace::WaitForFaster; a hold lasts the longest such wait of the slow peers that met
    // it, from its start), then asked of it; not at all when the faster one is known to announce
    // blocks later than that after the first peer does (the hold would only delay the slow
    // peer's copy).
    bool AssignBlocks(uint64_t peer_id, int64_t now, primitives::Hash256* out, uint64_t* stand_in = nullptr);
    // Queues a block again (a released request, an evicted orphan): before every queued block
    // of a greater height, so at or near the front.
    void PushFrontQueuedLocked(const primitives::Hash256& hash);
    // Whether the peer sent the stored header of `key` or announced the block by INV after the
    // header was stored (then no header is asked of it). Decides whom to ask.
    bool ShowedBlockLocked(uint64_t peer_id, const primitives::Hash256& hash, const std::string& key) const;
    // The same, read when a request is made: whether its time-out is the peer's fault. A peer
    // that shows blocks by INV alone and serves none is blamed as one that sent their headers.
    bool ShownForBlameLocked(uint64_t peer_id, const std::string& key) const;
    // How many requests for blocks ahead of their parent the peer holds (first asked or further).
    uint64_t AheadRequestsOfLocked(uint64_t peer_id) const;
    // Lowers the in-flight counts of the peers asked for `request`.
    void ReleaseRequestPeersLocked(const BlockRequest& request);
    // The request leaves its peer: when a further peer was asked for the block, the request
    // passes to the first of them (true); otherwise nothing changes (false).
    bool HandOverLocked(BlockRequest& request);
    // A peer asked for the block leaves the request (its in-flight count is not touched); true
    // when no peer is left asked.
    bool DropAskedPeerLocked(BlockRequest& request, uint64_t peer_id);
    // Removes `peer_id` from the request's further peers, lowering its in-flight count; whether
    // it was one.
    bool ReleaseHelperLocked(BlockRequest& request, uint64_t peer_id);
    // Settles a request with `sender`'s copy: the peers asked are released, the sender's answer
    // time feeds its pace, and a copy from a peer asked later counts as a take-over of each
    // request of the peers asked before it that had shown the block or a descendant of it. A sender let go of the
    // request before its copy came (released_asks) counts as asked when it was.
    void SettleRequestLocked(uint64_t sender, std::unordered_map<std::string, BlockRequest>::iterator request,
                             int64_t now);
    // Remembers when `peer_id` was asked for `hash`, as it leaves the request without answering
    // (bounded by kMaxReleasedAsks): a copy it sends later is learnt (NoteReleasedCopyLocked,
    // SettleRequestLocked).
    void NoteReleasedAskLocked(uint64_t peer_id, const primitives::Hash256& hash, int64_t asked_at);
    // Releases every request for a block whose parent nothing will bring any more (not indexed,
    // stored, in flight nor cached: the chain refused it, or its header went): the block could
    // never connect, so its request must not hold a slot, and its copy is dropped. Each such
    // parent is remembered (gone_parents), so that blocks above it are not asked for ahead of it
    // again should its header come back (AboveGoneParentLocked).
    void ReleaseUnconnectableLocked();
    // Whether the stored header of `key` descends, through stored headers not yet indexed, from
    // a remembered gone parent: such a block is not asked for ahead of its parent.
    bool AboveGoneParentLocked(const std::string& key) const;
    // Remembers that the peer's request for `hash` timed out (bounded by kMaxOverdue).
    static void NoteOverdueLocked(DownloadPeerState& state, const primitives::Hash256& hash);
    // Remembers that the peer lacks the block of `hash` (bounded by kMaxLackedBlocks).
    static void NoteLacksLocked(DownloadPeerState& state, const primitives::Hash256& hash);

    // Nanoseconds until the pacing window lets the peer take one more request; 0 when it may.
    int64_t PacingWaitLocked(DownloadPeerState& state, int64_t now) const;
    // What a block whose header is not stored counts as for ParentIndexedLocked: its place is
    // unknown, so each caller says which way it errs.
    enum class IfUnstored : bool { kParentMissing = false, kParentIndexed = true };
    // Whether the stored header of `key` has its parent in the chain's index (or has none): its
    // block is not asked for ahead of its parent, and it is the block that keeps the chain back
    // (its descendants wait on it anyway). The one place that rule is read.
    bool ParentIndexedLocked(const std::string& key, IfUnstored if_unstored) const;
    // How many more blocks may be asked for ahead of their parent's arrival now: those in
    // flight ahead of their parent and those cached as orphans must all fit in the orphan
    // cache by count and, at the largest block size, by bytes; and one request slot of the
    // node stays free for a block whose parent is indexed (the block the chain needs next).
    uint64_t AheadRoomLocked() const;
    // A peer not yet asked for `request` to ask now: able to take a request, not known to lack
    // the block unless it has shown it since; peers not demoted first, then those that showed the
    // block, then peers vouched for (dialled by the node, or delivered in this session; one that
    // showed the block may take this one ask beyond kMaxInFlightPerPeer), then the fastest
    // (AnswerPace::RankNanos), outbound ones, the least loaded. Given `allow`, only the peers it
    // allows.
    std::optional<uint64_t> HelperForLocked(const BlockRequest& request, int64_t now,
                                            const std::function<bool(uint64_t)>& allow = {});
    // The request's peer `peer_id`, asked before it showed the block, is asked again now and
    // becomes the peer asked last; false when pacing holds the request back.
    bool ReaskLocked(BlockRequest& request, uint64_t peer_id, int64_t now);
    // Asks `peer_id` (which can take a request) for the block of `request` as one more peer,
    // adding the ask to `asks`.
    void AskFurtherPeerLocked(BlockRequest& request, uint64_t peer_id, int64_t now, std::vector<BlockAsk>* asks);
    // Whether one more peer, which takes `candidate` to answer, may be asked for the block of
    // `request` now: only when every peer asked for it is overdue (past its own deadline, or
    // waiting clearly longer than the candidate takes) and fewer than 1 + kMaxHelpersPerBlock of
    // them are within their own deadlines, and no faster peer is about to show the block
    // (FasterShowsSoonLocked). The one gate of every further ask.
    bool MayAskFurtherLocked(const BlockRequest& request, const AnswerPace& candidate, int64_t now) const;
    // Whether a peer with answers of its own that has not shown the block yet is expected to
    // show it (by how late after the first peer it usually does) and deliver it clearly sooner
    // than `candidate` would if asked now: then the candidate is not asked, as its copy would come
    // second. Only until that peer's usual showing is over (and the margin).
    bool FasterShowsSoonLocked(const BlockRequest& request, const AnswerPace& candidate, int64_t now) const;
    // Whether the peer asked first for the block of `request` has waited past its own deadline.
    bool FirstAskOverdueLocked(const BlockRequest& request, int64_t now) const;
    // A usable peer other than `slow_id` that is clearly faster than it, or, for a block being
    // followed (FollowedLocked), established and faster than the lowest deadline while `slow_id`
    // has not been heard from (able to take a request now or once one of its own is answered),
    // those that announced `hash` first, then the one worth the longest hold for its
    // announcement (AnswerPace::WaitForFaster). A session older than that established peer which
    // holds no request and shows the block clearly before the established peer usually does is
    // not held back for it: otherwise it would never be asked, so never be heard from.
    std::optional<uint64_t> FasterPeerForLocked(const primitives::Hash256& hash, uint64_t slow_id, int64_t now);
    // Whether the block of `key` is being followed: its header is stored within kFollowedDepth
    // of the best header. A peer not heard from is held back for an established faster one only
    // for such a block (FasterPeerForLocked): that peer announcing it soon is worth a short wait,
    // while a catch-up's queued blocks would all wait for that one peer, and the peers not heard
    // from would never be asked, so never be heard from.
    bool FollowedLocked(const std::string& key) const;
    // When the peer's session last received any bytes (0: none yet, or no session).
    int64_t BytesReceivedAtLocked(uint64_t peer_id) const;
    // Whether the request's peer has sent block bytes since the request was made or last looked
    // at, so its time-out waits (see kMaxReceivingStallNanos); notes what it saw.
    bool StillReceivingLocked(BlockRequest& request, int64_t now) const;
    // Appends to `queue` the missing blocks of every peer's announced branch that is not on
    // it yet and has more work than the active tip, parents first.
    void QueueAnnouncedBranchesLocked(std::deque<primitives::Hash256>* queue,
                                      std::unordered_set<std::string>* visited);
    void EvictOrphans();
    void CompactOrphanOrder();

    friend struct BlockSyncTestAccess;

    SyncContext& context;
    HeaderSync& header_sync;
};

}  // namespace brivane::node

#endif  // BRIVANE_NODE_BLOCK_DOWNLOAD_H
