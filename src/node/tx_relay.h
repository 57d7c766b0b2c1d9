#ifndef BRIVANE_NODE_TX_RELAY_H
#define BRIVANE_NODE_TX_RELAY_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "net/message.h"
#include "net/peer_manager.h"
#include "net/peer_session.h"
#include "node/block_sync_context.h"
#include "node/block_sync_peer.h"
#include "primitives/hash256.h"
#include "primitives/transaction.h"

namespace brivane::node {

// Transaction relay: announcing the pool's transactions to peers within the per-peer relay cap
// (what the cap holds back waits in each peer's TxRelayQueue, sent by the relay thread as windows
// open), asking peers for the transactions they announce, taking the TX they send, serving the
// transactions they ask for, and remembering the ones the handler refused.
//
// Every method whose name ends in Locked is called with the sync mutex held; the others take the
// locks they need themselves, in the order stated in block_sync.h.
class TxRelay {
public:
    using TxHandler = std::function<bool(const primitives::CTransaction&, std::string*)>;
    using HasTxProvider = std::function<bool(const primitives::Hash256&)>;
    using GetTxProvider = std::function<bool(const primitives::Hash256&, std::vector<uint8_t>*)>;

    // What became of one announcement, counted in peers.
    struct Result {
        std::size_t sent = 0;     // the INV went out now
        std::size_t queued = 0;   // it waits in the peer's queue for the cap's next window
        std::size_t dropped = 0;  // given up: the peer's queue was full, or a parent was given up
        std::size_t owed = 0;     // the fresh lane was full: it waits in the peer's owed line
        // " queued=<n>", " owed=<n>" and " dropped=<n>" for the counts that are not 0; empty
        // otherwise.
        [[nodiscard]] std::string HeldBackText() const;
    };
    // What to do with one transaction a peer announced.
    enum class Announced {
        kSkip,  // known, refused lately, or already asked for: not asked
        kStop,  // too many requests outstanding: this INV asks for nothing more
        kAsk,   // asked of this peer now (recorded as requested)
    };

    // Transactions asked for in one GETDATA, and transaction INVs relayed to one peer in one
    // window: each is answered or counted one message at a time by a peer like us, whose TX and
    // INV limits and frame window must never be reached by honest relay.
    static constexpr std::size_t kMaxTxPerGetData = 64;
    static constexpr uint64_t kMaxRelaysPerWindow = 64;
    // Refused txids remembered at once; beyond this the one that expires first is forgotten.
    static constexpr std::size_t kMaxRecentRejects = 50'000;
    static constexpr int64_t kRejectNanos = 600 * SyncContext::kSecondNanos;
    // A transaction asked of a peer and not sent this long may be asked of another.
    static constexpr int64_t kTxRequestNanos = 30 * SyncContext::kSecondNanos;
    // Transactions served in answer to one GETDATA.
    static constexpr uint64_t kMaxServedTx = 1'024;

    // `inv_per_sec`: the per-peer INV limit, which also caps what is announced a window.
    TxRelay(SyncContext& context_in, const std::atomic<uint64_t>& inv_per_sec_in)
        : context(context_in), inv_per_sec(inv_per_sec_in) {}
    TxRelay(const TxRelay&) = delete;
    TxRelay& operator=(const TxRelay&) = delete;

    // The relay thread.
    void StartThread();
    void RequestStop();
    void JoinThread();

    // Each takes the sync mutex; the old handler or provider dies under it.
    void SetTxHandler(TxHandler handler);
    void SetTxProviders(HasTxProvider has_tx_in, GetTxProvider get_tx_in);

    // Announces a transaction to every peer that does not know it yet (with `rebroadcast`, to
    // every peer), at once while the peer's relay window has room, nothing waits before it and
    // the peer has every parent, otherwise through the peer's queue (TxRelayQueue has the
    // rules). `spends`: the txids of the outputs the transaction spends (duplicates allowed);
    // those still in the pool (the has-transaction provider says so; all of them without one)
    // are its parents, announced to a peer before it, and without them not at all.
    Result Relay(const primitives::Hash256& txid, bool rebroadcast, std::span<const primitives::Hash256> spends);

    // A TX message from a peer.
    void HandleTx(const net::PeerManager::PeerInfo& peer, const net::Message& message);
    // Answers a peer's GETDATA item for a transaction; false when the session takes no more
    // answers (the walk over the items ends).
    bool ServeTx(uint64_t peer_id, const std::shared_ptr<net::PeerSession>& session, const primitives::Hash256& txid);

    // Whether transactions are relayed at all (a has-transaction provider is installed).
    [[nodiscard]] bool EnabledLocked() const { return static_cast<bool>(has_tx); }
    // One transaction `state`'s peer announced, at `now`.
    Announced NoteAnnouncedLocked(SyncPeer& state, const primitives::Hash256& txid, int64_t now);
    // The GETDATA carrying `requested` could not be sent to the peer: they are not asked of it.
    void CancelRequestsLocked(uint64_t peer_id, const std::vector<primitives::Hash256>& requested);
    // Requests the asked peer left unanswered too long are forgotten, and so are expired rejects.
    void ExpireLocked(int64_t now);
    // The peer left: its outstanding requests may be asked of others.
    void ForgetPeerLocked(uint64_t peer_id, const RelayPeerState& state);
    // Forgets every request (the peers are gone). The memory of refused transactions stays: it
    // is about the transactions, not the peers.
    void ClearLocked();

private:
    friend struct BlockSyncTestAccess;
    friend struct TxRelayTestAccess;

    struct TxRequest {
        uint64_t peer = 0;
        int64_t requested_at = 0;
    };
    struct RejectEntry {
        int64_t expires_at = 0;
        std::string reason;
    };

    static void MarkKnownLocked(RelayPeerState& state, const primitives::Hash256& txid);
    // The distinct txids of `spends` other than `txid` that the pool holds.
    std::vector<primitives::Hash256> InPoolParentsLocked(const primitives::Hash256& txid,
                                                         std::span<const primitives::Hash256> spends) const;
    // The per-peer cap on announcements a window; 0 = none.
    uint64_t RelayLimit() const;
    // Opens a new window when the last one is over; whether the peer may be sent one more.
    static bool RelayRoomLocked(RelayPeerState& state, int64_t now, uint64_t limit);
    // The INV of `txid` goes to the peer now: it knows it, and it counts against the window.
    static void NoteRelayedLocked(RelayPeerState& state, const primitives::Hash256& txid, uint64_t limit);
    // Sends what the peers' queues may send now; the nanoseconds until a window with
    // announcements waiting for it opens.
    int64_t SendQueuedRelays();
    void RelayLoop(std::stop_token stop);
    // recent_rejects with its expiry index.
    void RememberRejectLocked(const primitives::Hash256& txid, int64_t expires_at, std::string reason);
    void ForgetRejectLocked(const primitives::Hash256& txid);
    void PurgeExpiredRejectsLocked(int64_t now);

    SyncContext& context;
    const std::atomic<uint64_t>& inv_per_sec;
    // The handler, the providers and the three tables below are guarded by the sync mutex.
    TxHandler tx_handler;
    HasTxProvider has_tx;
    GetTxProvider get_tx;
    std::unordered_map<primitives::Hash256, TxRequest, primitives::Hash256Hasher> tx_requests;
    std::unordered_map<primitives::Hash256, RejectEntry, primitives::Hash256Hasher> recent_rejects;
    // The entries of recent_rejects as (expires_at, txid), soonest first; holds exactly one
    // pair per entry, so purging and the size cap never scan the whole table.
    std::set<std::pair<int64_t, primitives::Hash256>> reject_expiry;
    // Held by Relay and the relay thread from choosing what to announce until it is queued on
    // the sessions, so that one peer's announcements leave in the order they were chosen
    // (parents before children). Its place in the lock order is stated in block_sync.h.
    std::mutex relay_mutex;
    // Wakes the relay thread when an announcement was queued (relay_work, under the sync mutex).
    std::condition_variable_any relay_wake;
    bool relay_work = false;
    // Runs RelayLoop; declared last, so it is joined before anything of this object goes.
    std::jthread relay_thread;
};

}  // namespace brivane::node

#endif  // BRIVANE_NODE_TX_RELAY_H
