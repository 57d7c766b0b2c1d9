#ifndef BRIVANE_NET_PEER_MANAGER_H
#define BRIVANE_NET_PEER_MANAGER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <stop_token>
#include <thread>
#include <vector>

#include "config/network_config.h"
#include "net/clock.h"
#include "net/connect_failure.h"
#include "net/endpoint_keys.h"
#include "net/framed_connection.h"
#include "net/inbound_eviction.h"
#include "net/manual_peers.h"
#include "net/message.h"
#include "net/message_type.h"
#include "net/peer_listener_handshakes.h"
#include "net/peer_listener_throttle.h"
#include "net/peer_manager_handoffs.h"
#include "net/peer_manager_scores.h"
#include "net/peer_session.h"

namespace brivane::net {

// The node's one owner of P2P connections: dials outbound peers, accepts inbound ones on its
// listener, runs every new session's handshake, admits peers (per-direction and per-/24 limits,
// bans, one session per endpoint or node, and on a full inbound side the eviction of an inbound
// peer chosen by SelectEvictionVictim), keeps the peer table, scores misbehaviour,
// disconnects, broadcasts and tells its two subscribers when a peer arrives or leaves.
//
// Without Start the manager already connects, registers, bans and broadcasts outbound peers.
// Start binds the listener and runs the accept thread (inbound throttles, hand-off of each
// admitted connection to a handshake thread of its own) and the maintenance thread (pings to
// quiet peers, idle sweep, score decay); Stop ends them all and disconnects everyone.
//
// Handlers run outside every lock of the manager, on the thread that caused the event: the
// connected handler after the peer entered the table (for an inbound peer on its handshake
// thread), the disconnected handler after it left the table and its session was closed. Disconnect is never run on a peer's own receive
// thread by the manager: the disconnect that follows a ban is handed to a separate thread, and
// Stop (hence the destructor) waits for every such hand-off. Stop must not be called from the
// accept, maintenance or a handshake thread or from inside a handler.
class PeerManager {
public:
    struct PeerInfo {
        uint64_t id = 0;  // unique for the manager's lifetime, from 1 upwards, never reused
        bool inbound = false;
        std::string address;  // numeric address of the remote end, no port
    };

    struct PeerEntry {
        uint64_t id = 0;
        bool inbound = false;
        std::string address;
        std::shared_ptr<PeerSession> session;
        // Steady-clock nanoseconds of its registration, of the last block or header and of
        // the last transaction it delivered that the node lacked (0 = none yet): what inbound
        // eviction and the manual-peer back-off look at.
        int64_t connected_at = 0;
        int64_t last_block = 0;
        int64_t last_tx = 0;
        // The ping in flight (nonce 0 = none) and the lowest round trip measured (negative =
        // none yet), in steady-clock nanoseconds.
        uint64_t ping_nonce = 0;
        int64_t ping_sent_at = 0;
        int64_t min_ping = -1;
    };

    struct NetworkStatus {
        uint64_t peer_count = 0;
        uint64_t inbound = 0;
        uint64_t outbound = 0;
        uint32_t transport_mode = 0;
        uint64_t services = 0;
        std::vector<std::string> dns_seeds;
        std::vector<std::string> static_seeds;
        bool listening = false;     // the P2P listener is bound
        bool inbound_seen = false;  // an inbound peer has been admitted
    };

    using PeerConnectedHandler = std::function<void(PeerInfo, std::shared_ptr<PeerSession>)>;
    using PeerDisconnectedHandler = std::function<void(PeerInfo)>;
    // Runs the handshake of an inbound session.
    using HandshakeFunction = std::function<bool(PeerSession*, config::NetworkConfig)>;

    static constexpr std::size_t kMaxPeers = 64;
    static constexpr std::size_t kMaxPeersPerDirection = 32;
    static constexpr std::size_t kMaxPeersPerGroup = 8;
    // Inbound handshakes running at once: as many as inbound peers may be admitted.
    static constexpr std::size_t kMaxInboundHandshakes = kMaxPeersPerDirection;
    static constexpr int kListenBacklog = 16;
    static constexpr int kAcceptWaitMs = 200;
    static constexpr std::chrono::seconds kMaintenancePeriod{15};
    // A peer is idle once more than this has passed since anything arrived from it.
    static constexpr int64_t kIdleLimitNanos = 120LL * 1'000'000'000LL;
    // Half the idle limit: a live peer has a whole ping interval to answer before it is idle.
    static constexpr std::chrono::seconds kPingInterval{60};
    // A lost manual peer is dialled again this long after the loss; each failed dial doubles
    // the wait, up to kManualRedialInterval.
    static constexpr std::chrono::seconds kManualRedialFirstDelay{2};
    static constexpr std::chrono::seconds kManualRedialInterval{60};
    // Connect's reason for an endpoint that already has a session, in either direction.
    static constexpr const char* kAlreadyConnectedError = "already connected";

    // When the maintenance thread acts and when a manual peer is dialled again. The defaults are
    // the node's; tests shorten them.
    struct Timings {
        std::chrono::nanoseconds maintenance_period = kMaintenancePeriod;
        // A peer from which nothing arrived for longer than this gets a PING at each pass. It
        // answers with a PONG, which keeps it (and, through its own pings, us) from going idle.
        std::chrono::nanoseconds ping_interval = kPingInterval;
        // A peer from which nothing arrived, and to which no answer to its own requests was
        // written, for longer than this is disconnected (with a logged reason), however many
        // pings it was sent.
        std::chrono::nanoseconds idle_limit{kIdleLimitNanos};
        // A lost manual peer is dialled again this long after the loss (at most
        // manual_redial_interval) ...
        std::chrono::nanoseconds manual_redial_first_delay = kManualRedialFirstDelay;
        // ... and each failed dial doubles the wait, up to this.
        std::chrono::nanoseconds manual_redial_interval = kManualRedialInterval;
    };

    explicit PeerManager(config::NetworkConfig config);
    PeerManager(config::NetworkConfig config, Timings timings);
    // On `clock` (see net/clock.h), which must outlive the manager: every session it dials or
    // adopts, and the sync code that works with those sessions (GetClock), read it. The other
    // constructors use the steady clock. The maintenance thread still wakes every real
    // maintenance period; a test on a clock it moves can run a pass at the clock's time itself.
    PeerManager(config::NetworkConfig config, Timings timings, const Clock& clock);
    PeerManager(const PeerManager&) = delete;
    PeerManager& operator=(const PeerManager&) = delete;
    // Stops (joining the threads, disconnecting every peer, waiting for hand-offs) first.
    ~PeerManager();

    // Binds the listener on the configured address and port and starts the accept and
    // maintenance threads. Already running: true, nothing done. Bind failure: prints "Failed
    // to bind P2P listener" on standard error and returns false; outbound peers still work.
    bool Start();
    // The clock of this manager's peer rules and sessions.
    [[nodiscard]] const Clock& GetClock() const { return clock_; }
    // Stops the threads, disconnects every peer (each firing the disconnected handler), waits
    // for the disconnect hand-offs. Safe to call again, and on a manager that never started.
    void Stop();

    // Dials host:port (through the configured proxy when one is set), runs the handshake on
    // this thread (pinning the peer's identity when `pin_identity` and the configuration ask),
    // admits and registers the peer and fires the connected handler; true only then. On a
    // dial or handshake failure *error (when given) gets the session's reason. A refusal by
    // admission prints "Outbound peer limit or ban reached, refusing new connection" on
    // standard error and leaves *error empty; so does a banned host (a host name when any
    // address it resolves to is banned), before any dial. An
    // endpoint that already has a session in either direction (an outbound one to it, or any
    // session whose identity key is the one last proved there, from the address it was proved
    // from) is not dialled, and a handshake that finds the key of an outbound peer already
    // connected from the same address is not registered: false with kAlreadyConnectedError.
    // *failure (when given) says why it failed: kAlreadyConnected, kBanned, kPeerLimit, kRefused
    // (the remote refused the dial or closed during the handshake), kTimedOut, kUnresolved (the
    // name did not resolve; nothing was dialled), kNetworkUnreachable, kHostUnreachable, or kOther (the
    // error text is the reason).
    bool Connect(const std::string& host, uint16_t port, std::string* error, bool pin_identity,
                 ConnectFailure* failure = nullptr);
    // Remembers host:port as a peer the operator named ("--connect-peer", "addnode"), which
    // RedialManualPeer keeps connected. The caller has just dialled it: the next dial is due
    // the first redial delay from now. Naming a target the operator let go keeps it again.
    void AddManualPeer(const std::string& host, uint16_t port);
    // Dials the first due manual peer that has no session in either direction and whose host is
    // not banned, as Connect does with its identity pinned. One attempt per call, on this
    // thread; true only when it connected.
    bool RedialManualPeer();
    // Disconnect on the operator's word: a manual peer behind the session is let go as well,
    // and not dialled again until AddManualPeer names it again.
    bool DisconnectByOperator(uint64_t peer_id);
    // The peer delivered a block or header the node lacked (NoteUsefulDelivery), or a
    // transaction the node accepted (NoteUsefulTransaction). Unknown ids are ignored. Cheap;
    // safe on the peer's own receive thread.
    void NoteUsefulDelivery(uint64_t peer_id);
    void NoteUsefulTransaction(uint64_t peer_id);
    // The peer answered a PING with `nonce`: when it is the one the manager sent, its round trip
    // is measured. Unknown ids and other nonces are ignored.
    void NotePong(uint64_t peer_id, uint64_t nonce);
    // Removes the peer, closes its session and fires the disconnected handler on this thread.
    // False, and nothing else, for an id that is not in the table. Must not run on the receive
    // thread of the peer it removes.
    bool Disconnect(uint64_t peer_id);

    // Adds `score` to the peer's host. At 100 or more the host is banned for 3600 s ("[net]
    // banning address <host> for misbehavior") and the peer is disconnected on a hand-off
    // thread. Unknown ids are ignored. Safe on the peer's own receive thread.
    void Misbehaving(uint64_t peer_id, int32_t score);
    // The same for a host text (a score of 0 or less does nothing); a ban disconnects every
    // peer of that host, each on a hand-off thread.
    void MisbehavingHost(const std::string& host, int32_t score);

    [[nodiscard]] std::vector<PeerInfo> GetPeers() const;
    [[nodiscard]] NetworkStatus GetNetworkStatus() const;
    [[nodiscard]] std::vector<std::shared_ptr<PeerSession>> GetSessions() const;

    // Send to every connected session; send failures are ignored (a dead peer goes when its
    // reader fails or the idle sweep finds it).
    void BroadcastInv(const std::vector<InvItem>& items);
    void Broadcast(const Message& message);
    void BroadcastPing(uint64_t nonce);
    // False for an id that is not in the table or a failed send.
    bool SendTo(uint64_t peer_id, const Message& message);

    // Replace the subscriber; an empty handler unsubscribes.
    void SetOnPeerConnected(PeerConnectedHandler handler);
    void SetOnPeerDisconnected(PeerDisconnectedHandler handler);

    // Admission group of an address: "a.b.c.0/24" for a dotted-quad IPv4 host, otherwise the
    // host itself (so every IPv6 address and host name is a group of its own).
    static std::string GetGroupKey(const std::string& address);

private:
    friend struct PeerManagerTestAccess;

    // Thread bodies (peer_listener.cpp).
    void AcceptLoop();
    void MaintenanceLoop(std::stop_token stop);
    // One maintenance pass at steady-clock time `now`: disconnects idle peers, pings the quiet
    // ones, decays scores.
    void MaintenancePass(int64_t now);
    // Throttles one accepted connection and hands it to a handshake thread, or drops it.
    void HandleInbound(FramedConnection connection);
    // Handshake and registration of one admitted inbound session; the body of its thread.
    // Calls `end_handshake` once the handshake is over, before the registration.
    void RunInboundHandshake(const std::shared_ptr<PeerSession>& session, const std::function<void()>& end_handshake);
    // Counts one inbound refusal and prints its line when the refusal log lets it through.
    void RefuseInbound(const std::string& message);
    bool AdmitInboundLocked(const std::string& address, int64_t now);

    void NotifyPeerConnected(const PeerInfo& info, const std::shared_ptr<PeerSession>& session);
    void NotifyPeerDisconnected(const PeerInfo& info);
    [[nodiscard]] std::vector<PeerInfo> CollectPeerInfos() const;
    // Hands the disconnect of `peer_id` to a hand-off thread.
    void HandOffDisconnect(uint64_t peer_id);
    // Adds a peer that passed its handshake, or refuses it with the reason in *refusal (when
    // given); returns the new info when added. A full inbound side makes room by evicting one
    // inbound peer (PickEvictionLocked). An outbound peer whose identity key an outbound peer
    // already proved from the same address is refused as kAlreadyConnected. A session whose key
    // and address are those of a session in the other direction is one of a pair two nodes
    // dialled at each other: the one dialled by the node with the smaller key is kept (the older
    // one closed, or the new one refused). A key from another address proves nothing about the
    // path (a relay carries it): such a session neither replaces nor is replaced.
    bool RegisterPeer(bool inbound, const std::shared_ptr<PeerSession>& session, PeerInfo* info,
                      ConnectFailure* refusal = nullptr);
    // This node's transport identity key, as its handshakes prove it; empty without a data
    // directory (each handshake then has a fresh key) or when it cannot be loaded.
    [[nodiscard]] std::vector<uint8_t> OwnIdentityKey() const;
    // What follows a removal from the table: close, write the manual peers' `lines`, fire the
    // handler.
    void FinishRemoval(const PeerInfo& info, const std::shared_ptr<PeerSession>& session,
                       const std::vector<std::string>& lines);

    // The helpers below expect peers_mutex_ to be held.
    // Tells the manual peers at `endpoints` that their session ended as `ended` describes, as
    // the entry leaves the table; returns the lines to log once the lock is released.
    std::vector<std::string> NoteManualLossLocked(const std::vector<std::string>& endpoints,
                                                  ManualPeers::EndedSession ended);
    PeerEntry* FindPeerLocked(uint64_t peer_id);
    bool CanAdmitLocked(bool inbound, const std::string& address);
    // Whether `endpoint` has a session in either direction.
    [[nodiscard]] bool IsConnectedToLocked(const std::string& endpoint) const;
    // The endpoints known to be the node behind a session: the one it dialled, and those whose
    // last proved identity key is its key, proved from its address.
    [[nodiscard]] std::vector<std::string> EndpointsOfLocked(const PeerEntry& entry) const;
    // The inbound peer a newcomer replaces when the inbound side is full (SelectEvictionVictim
    // over every inbound peer but the manual ones), or 0 when all of them are manual.
    [[nodiscard]] uint64_t PickEvictionLocked() const;
    bool IsBannedLocked(const std::string& address);
    [[nodiscard]] bool HasCapacityLocked(bool inbound) const;
    [[nodiscard]] std::size_t CountInboundLocked() const;
    [[nodiscard]] std::size_t CountOutboundLocked() const;

    // Set once by the constructor; read without a lock.
    const config::NetworkConfig config_;
    const Timings timings_;
    const Clock& clock_;
    // Keys the secret order of the groups that inbound eviction protects; random per manager.
    const uint64_t eviction_salt_;
    // Started by Start, joined by Stop.
    std::thread accept_thread_;
    std::jthread maintenance_thread_;
    std::atomic<bool> running_{false};

    // Lock order: peers_mutex_, handlers_mutex_, manual_peers_' mutex and every session's send
    // mutex are never held together, except that manual_peers_' mutex (innermost) may be taken
    // under peers_mutex_; no handler, send, close, join or handshake runs under one.
    // peers_mutex_ guards peers_, scores_, throttle_, refusals_ and endpoint_keys_.
    std::vector<PeerEntry> peers_;
    mutable std::mutex peers_mutex_;
    std::atomic<uint64_t> next_peer_id_{1};

    // handlers_mutex_ guards both handlers; held only to replace or copy one.
    PeerConnectedHandler on_connected_;
    PeerDisconnectedHandler on_disconnected_;
    std::mutex handlers_mutex_;

    // Used by the accept thread only; Stop shuts it down (without releasing the descriptor)
    // before joining that thread, and closes it afterwards.
    FramedConnection listener_;
    MisbehaviorScores scores_;
    std::atomic<bool> listening_{false};
    std::atomic<bool> inbound_seen_{false};
    // Set once by the constructor.
    const HandshakeFunction handshake_;
    InboundThrottle throttle_;
    // Shared by the accept thread (refusals before a handshake) and the handshake threads
    // (refusals after one): one drop count and one log window for both.
    RefusalLog refusals_;

    EndpointKeys endpoint_keys_;

    // Operator-named peers and when each is dialled again; locks itself.
    ManualPeers manual_peers_;

    // Lets Stop wake the maintenance thread from its sleep. Guards nothing else; innermost.
    std::mutex maintenance_mutex_;
    std::condition_variable_any maintenance_wake_;

    // Declared last so that, should anything still run, handshakes and hand-offs end before
    // the members they use go away (Stop has normally waited for all of them already).
    InboundHandshakes inbound_handshakes_{kMaxInboundHandshakes};
    HandoffThreads handoffs_;
};

// Port mapping on a gateway is not supported: clears *external_address (when given) and
// returns false without sending anything.
bool MapUpnpPort(uint16_t port, std::string* external_address);

}  // namespace brivane::net

#endif  // BRIVANE_NET_PEER_MANAGER_H
