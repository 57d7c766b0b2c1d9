/*
 * Runs one peer connection, from dialling or adopting a socket through sending and receiving to
 * shutdown. New sockets land in connection_, while messages travel through transport_, which takes
 * the connection over at the handshake. Until StartSendQueue is called, sends are written directly
 * by the calling thread; afterwards they are queued and the queue's writer calls back into
 * WriteQueued, so both paths share send_mutex_. Successful reads and writes refresh the activity
 * times.
 */
#include "net/peer_session.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "net/peer_session_clock.h"
#include "util/log_line.h"

namespace brivane::net {

namespace {

// What a session assumes about its peer until the peer's version message is decoded.
VersionPayload DefaultPeerVersion() {
    VersionPayload version;
    version.version = static_cast<uint32_t>(kProtocolVersion);
    version.services = 1;
    return version;
}

}  // namespace

std::string FormatEndpoint(const std::string& host, uint16_t port) {
    // With port 80, "a::b" becomes "[a::b]:80", while "[a::b]" and "node" are not wrapped again or
    // at all, giving "[a::b]:80" and "node:80".
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    std::string out;
    if (host.find(':') != std::string::npos && !bracketed) {
        out = "[" + host + "]";
    } else {
        out = host;
    }
    out += ':';
    out += std::to_string(port);
    return out;
}

// Gives back the bare host: "[a::b]:80" has its closing bracket at index 5, so substr(1, 4) yields
// "a::b", and "node:80" yields "node". Text with an unclosed bracket falls through to the colon
// checks.
std::string ExtractHost(const std::string& endpoint) {
    if (endpoint.empty()) return {};
    if (endpoint.front() == '[') {
        const std::size_t close = endpoint.find(']');
        if (close != std::string::npos) return endpoint.substr(1, close - 1);
    }
    const std::size_t first = endpoint.find(':');
    if (first == std::string::npos) return endpoint;
    if (endpoint.find(':', first + 1) != std::string::npos) return endpoint;  // bare IPv6 address
    return endpoint.substr(0, first);
}

// Members are initialised in declaration order, so the class must declare clock_ before
// last_activity_, and that before last_receive_. Both times start equal, so a new session does not
// look long idle.
PeerSession::PeerSession()
    : transport_(FramedConnection()),
      peer_version_(DefaultPeerVersion()),
      last_activity_(clock_->NowNanos()),
      last_receive_(last_activity_.load()) {}

PeerSession::PeerSession(FramedConnection connection, bool outbound)
    : outbound_(outbound),
      connection_(std::move(connection)),
      transport_(FramedConnection()),
      peer_version_(DefaultPeerVersion()),
      last_activity_(clock_->NowNanos()),
      last_receive_(last_activity_.load()) {}

// The send queue is not carried over, and its callbacks hold the address of the session that
// started it, so a session must be moved before StartSendQueue. Activity times restart at the
// moment of the move.
PeerSession::PeerSession(PeerSession&& other) noexcept
    : outbound_(other.outbound_),
      remote_address_(std::move(other.remote_address_)),
      connection_(std::move(other.connection_)),
      transport_(std::move(other.transport_)),
      negotiated_mode_(other.negotiated_mode_),
      peer_version_(std::move(other.peer_version_)),
      peer_identity_key_(std::move(other.peer_identity_key_)),
      clock_(other.clock_),
      last_activity_(clock_->NowNanos()),
      last_receive_(last_activity_.load()) {}

PeerSession& PeerSession::operator=(PeerSession&& other) noexcept {
    if (this == &other) return *this;
    outbound_ = other.outbound_;
    remote_address_ = std::move(other.remote_address_);
    connection_ = std::move(other.connection_);
    transport_ = std::move(other.transport_);
    negotiated_mode_ = other.negotiated_mode_;
    peer_version_ = std::move(other.peer_version_);
    peer_identity_key_ = std::move(other.peer_identity_key_);
    return *this;
}

bool PeerSession::Connect(const std::string& host, uint16_t port) {
    last_error_.clear();
    outbound_ = true;
    remote_address_ = FormatEndpoint(host, port);
    dial_error_ = ConnectError{};
    if (!connection_.Connect(host, port, &dial_error_)) {
        last_error_ = "tcp connect failed";
        return false;
    }
    return true;
}

bool PeerSession::ConnectViaProxy(const std::string& proxy_host, uint16_t proxy_port, const std::string& host,
                                  uint16_t port) {
    last_error_.clear();
    outbound_ = true;
    remote_address_ = FormatEndpoint(host, port);
    if (!connection_.ConnectSocks5(proxy_host, proxy_port, host, port)) {
        last_error_ = "tcp connect via proxy failed";
        return false;
    }
    return true;
}

bool PeerSession::AdoptConnection(FramedConnection connection) {
    last_error_.clear();
    outbound_ = false;
    remote_address_.clear();
    // ShutDownConnection uses connection_ under the same mutex, so a concurrent shutdown sees
    // either the old connection or the new one, never a half-moved one.
    std::lock_guard lock(connection_mutex_);
    connection_ = std::move(connection);
    return true;
}

PeerSession::~PeerSession() {
    // The queue's own destructor then joins its writer.
    if (!send_queue_.Drop()) return;
    transport_.Close();  // wakes a write blocked on a peer that does not read
}

// True means queued, not yet written, once the queue runs; before that, Finish writes the message
// directly and true means the transport accepted it.
bool PeerSession::Send(const Message& message) { return Finish(send_queue_.Push(message), message); }

bool PeerSession::SendAnswer(const BoundedSendQueue::AnswerSource& source) {
    const BoundedSendQueue::PushResult pushed = send_queue_.PushAnswer(source);
    if (pushed != BoundedSendQueue::PushResult::kNotStarted) return pushed == BoundedSendQueue::PushResult::kQueued;
    const std::optional<Message> built = source();
    // A source with nothing to send counts as success, but leaves the last answer time unchanged.
    if (!built) return true;
    if (!WriteQueued(*built)) return false;
    // WriteQueued has just refreshed the activity time, so this reuses a reading of the session's
    // clock.
    last_direct_answer_.store(LastActivity(), std::memory_order_relaxed);
    return true;
}

int64_t PeerSession::LastAnswerWritten() const {
    // Direct answers predate the queue's start; taking the later time keeps them counted until the
    // queue writes one of its own.
    return std::max(send_queue_.LastAnswerWritten(), last_direct_answer_.load(std::memory_order_relaxed));
}

bool PeerSession::Finish(BoundedSendQueue::PushResult pushed, const Message& message) {
    if (pushed != BoundedSendQueue::PushResult::kNotStarted) return pushed == BoundedSendQueue::PushResult::kQueued;
    return WriteQueued(message);
}

bool PeerSession::WriteQueued(const Message& message) {
    // Taken by the writer and by a send that began before the queue started, so frames never mix.
    std::lock_guard lock(send_mutex_);
    // The pacer spaces real writes: it keeps the steady clock whatever the session's clock.
    const int64_t began = SteadyClockNanos();
    // A failed write returns before the activity time and the pacer are updated, so it never
    // counts as progress.
    if (!transport_.Send(message)) return false;
    TouchActivity();
    pacer_.Written(message.payload.size(), began, SteadyClockNanos());
    return true;
}

bool PeerSession::AdmitAnswer(MessageType type) { return send_queue_.AdmitAnswer(type); }

std::size_t PeerSession::UnsentBytes() const { return send_queue_.UnsentBytes(); }

void PeerSession::StartSendQueue(const BoundedSendQueue::Limits& limits) {
    // Read now: after a failed write the socket may no longer know its peer.
    const std::string address = PeerAddress();
    // Without the setting (an old kernel) the send mark just moves more coarsely.
    (void)transport_.GetConnection().GetSocket().LimitUnsentBytes(kKernelUnsentBytes);
    BoundedSendQueue::Link link;
    // These callbacks capture this, so the session must stay at the same address for as long as
    // the queue can call them.
    link.write = [this](const Message& message) {
        try {
            return WriteQueued(message);
        } catch (...) {
            // An exception may leave a frame partly written, so the connection is closed before
            // the error reaches the queue.
            transport_.Close();
            throw;
        }
    };
    link.write_error = [this] { return transport_.LastSendError(); };
    link.bytes_moved_at = [this] { return LastBytesSent(); };
    link.now = [this] { return clock_->NowNanos(); };
    link.send_room_in = [this] {
        std::lock_guard lock(send_mutex_);
        // Both limits must allow a write, so the longer wait wins: 3 ms from the pacer and 8 ms
        // from the connection give 8 ms. The lock is needed because WriteQueued updates the pacer
        // under it.
        return std::max(pacer_.NanosUntilRoom(SteadyClockNanos()), transport_.GetConnection().NanosUntilSendRoom());
    };
    link.cut = [this, address](const std::string& reason) { CutConnection(address, reason); };
    (void)send_queue_.Start(std::move(link), limits);
}

bool PeerSession::Receive(Message* out) {
    if (!transport_.Receive(out)) return false;
    TouchActivity();
    last_receive_.store(LastActivity(), std::memory_order_relaxed);
    // Stamped after the message's last bytes were read, so those bytes never count as newer.
    if (out->type != static_cast<uint16_t>(MessageType::Block)) {
        // Block messages leave this time alone. It stays on the steady clock even when SetClock
        // has installed another.
        last_non_block_receive_.store(SteadyClockNanos(), std::memory_order_relaxed);
    }
    return true;
}

void PeerSession::Close() {
    // Flushing comes first, while the socket is still open; after the shutdown, queued messages
    // could no longer be written.
    send_queue_.Flush();
    (void)send_queue_.Drop();
    ShutDownConnection();
}

// Reached from the queue itself through link.cut, so it goes straight to the shutdown without
// flushing or dropping that queue.
void PeerSession::CutConnection(const std::string& address, const std::string& reason) {
    util::WriteLogLine("[net] disconnecting peer " + address + ": " + reason + "\n");
    ShutDownConnection();
}

// Does not take send_mutex_: a blocked write holds it inside WriteQueued, and waiting for it here
// would hold back the very close that wakes that write.
void PeerSession::ShutDownConnection() {
    std::lock_guard lock(connection_mutex_);
    // Before the handshake hands the connection over, the socket is still in connection_;
    // shutting both down covers every moment. Shutdown of an empty socket does nothing.
    connection_.GetSocket().Shutdown();
    transport_.Close();
}

int64_t PeerSession::LastBytesSent() const { return transport_.GetConnection().LastBytesSent(); }

int64_t PeerSession::LastBytesReceived() const { return transport_.GetConnection().LastBytesReceived(); }

// Asks the socket instead of using remote_address_, which AdoptConnection leaves empty.
std::string PeerSession::PeerAddress() const { return transport_.GetConnection().GetSocket().GetPeerAddress(); }

void PeerSession::TouchActivity() { last_activity_.store(clock_->NowNanos(), std::memory_order_relaxed); }

// Only the address of the clock is kept, so the clock must outlive its use here. Both times are
// stamped anew because readings from two different clocks cannot be compared.
void PeerSession::SetClock(const Clock& clock) {
    clock_ = &clock;
    TouchActivity();
    last_receive_.store(LastActivity(), std::memory_order_relaxed);
}

}  // namespace brivane::net
