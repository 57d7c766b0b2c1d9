#ifndef BRIVANE_NET_PEER_SESSION_H
#define BRIVANE_NET_PEER_SESSION_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "config/network_config.h"
#include "net/bounded_send_queue.h"
#include "net/clock.h"
#include "net/framed_connection.h"
#include "net/message.h"
#include "net/message_type.h"
#include "net/peer_session_pacer.h"
#include "net/transport.h"

namespace brivane::net {

// The only protocol version this node speaks; the version handshake refuses any other.
inline constexpr int kProtocolVersion = 5;
// Socket send and receive limit of every blocking step of the handshakes.
inline constexpr int kHandshakeIoTimeoutMs = 5000;
// Reason of a handshake whose peer proved this node's own identity key: a node never peers
// with itself.
inline constexpr const char* kSelfConnectionError = "peer identity key is this node's own";

// The host, ':' and the port. A host holding ':' is put in brackets unless it already is.
std::string FormatEndpoint(const std::string& host, uint16_t port);
// The host part of an endpoint text: the inside of a leading "[...]", a bare IPv6 address
// (two or more ':') whole, the text before a single ':', or the whole text.
std::string ExtractHost(const std::string& endpoint);

// One connection to one peer: dialled (directly or through a SOCKS5 proxy) or adopted from the
// listener, then the version handshake, which settles network, protocol version, clock sample
// and a plaintext or encrypted transport (with identity pinning for outbound authenticated
// links), then messages.
//
// Calling order: Connect, ConnectViaProxy or AdoptConnection; SetPinIdentity (outbound);
// PerformHandshake exactly once; any number of Send and Receive; Close.
//
// Threads: dialling, adoption and the handshake run on one thread before the session is
// shared, and the read accessors are meant for after the handshake. Afterwards any thread may
// Send (one at a time, under the send mutex) while exactly one thread Receives, without a lock.
// Close may come from any thread at any moment, even during the handshake, and wakes a send or
// receive blocked on the socket (after the bounded wait for queued messages, see below). The
// socket descriptor is released only on destruction, so no thread ever uses a descriptor
// number that was handed out again. Moves must not overlap any other call.
//
// Once StartSendQueue has run, Send only queues the message for the session's
// BoundedSendQueue, whose own writer thread writes it: no sender (a receive thread answering a
// request, a broadcast from the RPC thread) is held up by a peer that does not read, and a node
// whose receive threads answer requests cannot end up with two peers each blocked writing to the
// other while neither reads. The queue bounds what a peer has not read and cuts the connection,
// with a "[net] " line, when it is passed; the peer's receive loop then ends. Close writes what
// was queued before it, within a short bound, before the connection goes, so answers accepted
// before a peer is cut off for a rule break reach it.
class PeerSession {
public:
    // Outbound flag clear, pin-identity flag set, plaintext mode until a handshake, no socket.
    PeerSession();
    // Takes an existing connection as the one the handshake runs on.
    PeerSession(FramedConnection connection, bool outbound);
    PeerSession(const PeerSession&) = delete;
    PeerSession& operator=(const PeerSession&) = delete;
    // Carry the connections, transport, negotiated mode, peer version and identity key. The new
    // session starts with the pin-identity flag set, the other's clock, fresh activity and no
    // error; an assigned-to session keeps its own pin-identity flag, clock, activity and error.
    // Mutexes never move.
    PeerSession(PeerSession&& other) noexcept;
    PeerSession& operator=(PeerSession&& other) noexcept;
    // Stops and joins the writer thread, dropping what it had not written.
    ~PeerSession();

    // The send queue's bounds (see BoundedSendQueue::Limits).
    static constexpr std::size_t kMaxUnsentBytes = BoundedSendQueue::Limits{}.max_unsent_bytes;
    static constexpr std::size_t kMessageOverhead = BoundedSendQueue::kMessageOverhead;
    static constexpr uint32_t kMaxRefusedAnswers = BoundedSendQueue::Limits{}.max_refused_answers;

    // Dials host:port (the socket layer resolves, tries each address and prints its own lines
    // on failure). False: "tcp connect failed", with the cause in DialError.
    bool Connect(const std::string& host, uint16_t port);
    // The same through a SOCKS5 proxy; the remote address is still the target's. False: "tcp
    // connect via proxy failed".
    bool ConnectViaProxy(const std::string& proxy_host, uint16_t proxy_port, const std::string& host, uint16_t port);
    // Takes an accepted connection as an inbound session. Always true.
    bool AdoptConnection(FramedConnection connection);

    // The version handshake and the transport handshake, on the calling thread. False with the
    // reason in LastError.
    bool PerformHandshake(const config::NetworkConfig& config, int local_version);

    // Sends one message through the transport; success stamps the last activity. With the send
    // queue started it never waits: true once the message is queued behind the earlier ones (the
    // writer stamps the activity when it is written); false when the session is closing or a
    // write failed, and false when the message would take the unsent bytes past
    // kMaxUnsentBytes, which shuts the connection down. The writer paces the frames (SendPacer)
    // below what the frame window allows on either end, so a backlog goes out over several
    // windows instead of breaking the rule.
    bool Send(const Message& message);
    // Sends an answer to one of the peer's own requests (a block or transaction it asked for),
    // built by `source`. With the send queue started it never waits: an answer that finds no
    // room waits in the queue's pending line, built on the writer thread when room frees, so
    // the calling receive thread goes on reading the peer. False when the session is closing
    // or was cut, and when the pending line is full (see BoundedSendQueue).
    bool SendAnswer(const BoundedSendQueue::AnswerSource& source);
    // Whether an answer of `type` to a request of the peer (HEADERS to a GETHEADERS) should be
    // built now: false while an earlier message of that type still waits unsent, since the peer
    // has not read what it asked for before, and false once the session is closing. After
    // kMaxRefusedAnswers refusals in a row the peer counts as one that does not read and the
    // connection is shut down. Cheap: one lock, no allocation. True without the send queue.
    bool AdmitAnswer(MessageType type);
    // Cost of the messages queued or being written: their payloads and kMessageOverhead each.
    [[nodiscard]] std::size_t UnsentBytes() const;
    // Starts the writer thread; from now on Send queues. Call after the handshake and after the
    // session's last move; once only, later calls do nothing, nor does a call after Close. The
    // kernel is asked to keep little unsent (Socket::LimitUnsentBytes), so that the send mark
    // moves as a slow reader takes a large message. `limits` replace the queue's bounds (tests
    // shorten its time limits).
    void StartSendQueue(const BoundedSendQueue::Limits& limits = {});
    // Blocks until one whole message arrived (true) or the connection failed or was closed.
    // Success stamps the last activity. After a false the session is unusable.
    bool Receive(Message* out);
    // Later sends fail at once. Messages queued before are still written, within the send
    // queue's close bounds and only while the writer makes progress (the caller waits that long at
    // most); then the connection is shut down in both directions, blocked sends and receives
    // fail, and whatever is still queued is dropped.
    void Close();

    [[nodiscard]] const std::string& LastError() const { return last_error_; }
    // Why the last direct dial failed (see ConnectError); meaningless after a successful one.
    [[nodiscard]] const ConnectError& DialError() const { return dial_error_; }
    [[nodiscard]] bool IsOutbound() const { return outbound_; }
    // The dialled endpoint as FormatEndpoint wrote it; empty for an accepted session.
    [[nodiscard]] const std::string& RemoteAddress() const { return remote_address_; }
    // kTransportModeEncrypted or kTransportModePlaintext; plaintext until the handshake decides.
    [[nodiscard]] uint32_t NegotiatedTransportMode() const { return negotiated_mode_; }
    [[nodiscard]] const VersionPayload& PeerVersion() const { return peer_version_; }
    // The peer's ML-DSA-65 public key from an encrypted handshake; empty for plaintext.
    [[nodiscard]] const std::vector<uint8_t>& PeerIdentityKey() const { return peer_identity_key_; }
    // The clock of the activity stamps below (LastActivity, LastReceive, LastAnswerWritten): the
    // one of the peer manager that owns the session, so that its rules compare them with its own
    // time. Call before the session is shared (before the handshake); it stamps the activity
    // afresh. The steady clock until then.
    void SetClock(const Clock& clock);
    [[nodiscard]] bool PinIdentity() const { return pin_identity_; }
    void SetPinIdentity(bool pin) { pin_identity_ = pin; }
    // Nanoseconds on the session's clock of construction (or SetClock) or of the last successful
    // send or receive.
    [[nodiscard]] int64_t LastActivity() const { return last_activity_.load(std::memory_order_relaxed); }
    // Nanoseconds on the session's clock of construction (or SetClock) or of the last successful
    // receive: the last sign
    // of life from the peer. Our own sends (a PING among them) prove nothing about the peer.
    [[nodiscard]] int64_t LastReceive() const { return last_receive_.load(std::memory_order_relaxed); }
    // Nanoseconds on the session's clock at which the last answer to the peer's requests was completely
    // written (0: none yet): a peer that takes what it asked for reads, even when it sends
    // nothing.
    [[nodiscard]] int64_t LastAnswerWritten() const;
    // Steady-clock nanoseconds at which bytes last went out to the peer, or came in from it, on
    // the connection the handshake handed over (0: none yet). A large message on a slow link is
    // many sends or receives: these move while the message is still incomplete, so a rule about
    // a stalled peer can tell a slow link from a silent one.
    [[nodiscard]] int64_t LastBytesSent() const;
    [[nodiscard]] int64_t LastBytesReceived() const;
    // Steady-clock nanoseconds at which the last complete message other than a BLOCK was
    // received (0: none yet). Bytes that came in after it belong to a message not complete yet
    // or to BLOCKs: a rule that waits for a block still arriving counts only those, so a peer
    // that sends other messages (answers PINGs) does not look like one sending a block. The
    // frame layer cannot tell a BLOCK's bytes apart itself: an encrypted frame hides its type.
    // Steady-clock time, like the byte stamps above it is compared with (never with the
    // session's clock): the connection stamps bytes as they move, on the real clock.
    [[nodiscard]] int64_t LastNonBlockReceive() const { return last_non_block_receive_.load(std::memory_order_relaxed); }
    // Numeric address of the remote end (no port), read from the transport's socket; empty
    // before the handshake handed the connection over, or when the socket is gone.
    [[nodiscard]] std::string PeerAddress() const;

    static constexpr uint32_t kTransportModeEncrypted = 0;
    static constexpr uint32_t kTransportModePlaintext = 1;

private:
    // Unsent bytes the kernel may hold for a peer once messages flow. Under the send buffer's own
    // limit (megabytes: the kernel grows it for fast links) a writer blocked on a slow reader is
    // woken only once a large part of that buffer has drained, over a megabyte on loopback, which a
    // 40 kB/s reader takes more than 30 s for; no bytes seem to move meanwhile. Under this limit it
    // is woken every couple of hundred kilobytes the peer takes. Bytes in flight do not count against
    // it, so a fast link keeps its full window.
    static constexpr std::size_t kKernelUnsentBytes = 128 * 1024;

    void TouchActivity();
    // Writes one message through the transport under send_mutex_ (the send queue's writer).
    bool WriteQueued(const Message& message);
    // The outcome of a push; a queue not started yet means the message is written right here.
    bool Finish(BoundedSendQueue::PushResult pushed, const Message& message);
    // Writes the "[net] " line about a peer being cut off, then shuts the connection down.
    void CutConnection(const std::string& address, const std::string& reason);
    // Shuts the socket down wherever it sits (before or after the handshake's hand-over).
    void ShutDownConnection();
    // Handshake steps after the version exchange; each returns false with last_error_ set.
    bool ExchangeVersions(const VersionPayload& local);
    bool RunTransportHandshake(const config::NetworkConfig& config, const VersionPayload& local);
    bool CheckOutboundIdentity(const config::NetworkConfig& config);

    bool outbound_ = false;
    bool pin_identity_ = true;
    std::string remote_address_;
    // The connection the version handshake runs on; moved into transport_ by the handshake.
    // Invariant: until then transport_ holds an unconnected connection, afterwards this one is
    // empty.
    FramedConnection connection_;
    Transport transport_;
    uint32_t negotiated_mode_ = kTransportModePlaintext;
    VersionPayload peer_version_;
    std::vector<uint8_t> peer_identity_key_;
    // Serialises senders so encrypted frames leave in send-counter order, and guards pacer_ and
    // the connection's send window. Held only inside a write or a look at the pacing; no other
    // lock is taken under it.
    std::mutex send_mutex_;
    // Spaces the frames the send queue's writer hands the transport (see SendPacer). Behind a
    // write that returns, the kernel may still hold up to kKernelUnsentBytes and a send step,
    // and about as much more is in flight.
    SendPacer pacer_{2 * kKernelUnsentBytes};
    // Set before the session is shared (SetClock); never null.
    const Clock* clock_ = &SteadyClock::Instance();
    std::atomic<int64_t> last_activity_;
    std::atomic<int64_t> last_receive_;
    std::atomic<int64_t> last_non_block_receive_{0};
    // An answer written before the send queue started (the queue keeps the time afterwards).
    std::atomic<int64_t> last_direct_answer_{0};
    std::string last_error_;
    ConnectError dial_error_;
    // Guards the hand-over of connection_ into transport_ against a concurrent Close, so Close
    // always reaches the socket, wherever it sits. An innermost lock, held only for the
    // hand-over and for the two socket shutdowns in Close.
    std::mutex connection_mutex_;

    // Declared last: destroyed (its writer joined) before the transport it writes to.
    BoundedSendQueue send_queue_;
};

}  // namespace brivane::net

#endif  // BRIVANE_NET_PEER_SESSION_H
