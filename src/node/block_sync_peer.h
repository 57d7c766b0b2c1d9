#ifndef BRIVANE_NODE_BLOCK_SYNC_PEER_H
#define BRIVANE_NODE_BLOCK_SYNC_PEER_H

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "net/peer_session.h"
#include "node/header_sync_requests.h"
#include "node/block_download_answer_pace.h"
#include "node/tx_relay_queue.h"
#include "primitives/hash256.h"

namespace brivane::node {

// What header sync keeps of one peer.
struct HeaderPeerState {
    // The highest header this peer sent us (null: none yet). Its blocks are queued while
    // the branch has more work than the active tip, even when another branch leads.
    primitives::Hash256 announced_tip;
    uint64_t announced_height = 0;
    // When it first sent headers we stored in this session (0: not yet).
    int64_t first_shown_at = 0;
    // The GETHEADERS this peer may still answer; none = no request outstanding.
    HeaderRequests header_requests;
    // A GETHEADERS for this peer was held back (as many requests as may be outstanding
    // are unsettled, pacing, or a full header store); one follows once a request is
    // settled or expires.
    bool headers_wanted = false;
    // Times of the GETHEADERS sent to this peer in the last pacing window, oldest first;
    // bounded by kPacedHeadersPerWindow.
    std::deque<int64_t> getheaders_times;
};

// What block download keeps of one peer.
struct DownloadPeerState {
    uint64_t in_flight = 0;
    uint64_t stall_count = 0;
    int64_t last_response = 0;
    int64_t backoff_until = 0;
    // Steady-clock time of this peer's latest stalled block request; 0 = none, and cleared
    // by a delivered block. A peer whose last_response is older has delivered nothing since
    // it stalled: it is offered blocks last and one at a time.
    int64_t last_stall = 0;
    // The peer sent a copy of a block whose body did not match its header (logged once).
    bool sent_bad_copy = false;
    // Requests for blocks this peer announced that stalled since it last delivered a block;
    // at kMaxAnnouncedStalls it is disconnected.
    uint64_t announced_stalls = 0;
    // The stall count it resumed with from earlier sessions of its address: stalls beyond it
    // are its own, and only a session with stalls of its own renews its address's record.
    uint64_t carried_stalls = 0;
    // When this session began (steady clock).
    int64_t connected_at = 0;
    // Whether this peer has delivered a block in this session. A flag, not a comparison of
    // last_response with the session's start: a block that arrives at the same clock reading as
    // the connection (a clock that has not moved) is a delivery all the same.
    bool delivered = false;
    // Blocks this peer was asked for without having announced them and left unanswered: it
    // does not have them and is not asked again. Bounded by kMaxLackedBlocks.
    std::unordered_set<primitives::Hash256, primitives::Hash256Hasher> lacks;
    // Times of the block requests sent to this peer in the last pacing window, oldest
    // first; bounded by kPacedRequestsPerWindow.
    std::deque<int64_t> request_times;
    // How fast this peer answers block requests: its own slow-answer deadline, and whether
    // another peer is asked before it (see AnswerPace).
    AnswerPace pace;
    // The highest stored header this peer announced by INV (null: none), and its height. Like
    // the tip its headers reached (HeaderPeerState::announced_tip), it tells which stored blocks
    // the peer holds: this one and its ancestors.
    primitives::Hash256 shown_tip;
    uint64_t shown_tip_height = 0;
    // Blocks this peer was asked for whose requests timed out (bounded by kMaxOverdue): a
    // copy it sends late is still used while the block is wanted.
    std::unordered_set<primitives::Hash256, primitives::Hash256Hasher> overdue;
};

// What transaction relay keeps of one peer.
struct RelayPeerState {
    // Transactions asked of this peer and not yet answered.
    std::unordered_set<primitives::Hash256, primitives::Hash256Hasher> pending_tx;
    // The transactions the peer is known to have, oldest first in known_order (bounded).
    std::deque<primitives::Hash256> known_order;
    std::unordered_set<primitives::Hash256, primitives::Hash256Hasher> known_inv;
    int64_t relay_window_start = 0;
    uint64_t relay_count = 0;
    // Announcements the relay cap held back, sent by the relay thread as windows open.
    TxRelayQueue relay_queue;
};

// One connected peer: its connection, its receive thread, and each part's own state. Every
// field is guarded by the block sync manager's sync_mutex (see the lock order there).
struct SyncPeer {
    uint64_t id = 0;
    bool inbound = false;
    std::string address;
    std::shared_ptr<net::PeerSession> session;
    std::jthread thread;
    HeaderPeerState header;
    DownloadPeerState download;
    RelayPeerState relay;
};

using SyncPeerTable = std::unordered_map<uint64_t, SyncPeer>;

}  // namespace brivane::node

#endif  // BRIVANE_NODE_BLOCK_SYNC_PEER_H
