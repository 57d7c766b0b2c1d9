#include "net/peer_session.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "net/log_line.h"
#include "net/peer_session_clock.h"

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

PeerSession::PeerSession()
    : transport_(FramedConnection()),
      peer_version_(DefaultPeerVersion()),
      last_activity_(SteadyClockNanos()),
      last_receive_(last_activity_.load()) {}

PeerSession::PeerSession(FramedConnection connection, bool outbound)
    : outbound_(outbound),
      connection_(std::move(connection)),
      transport_(FramedConnection()),
      peer_version_(DefaultPeerVersion()),
      last_activity_(SteadyClockNanos()),
      last_receive_(last_activity_.load()) {}

PeerSession::PeerSession(PeerSession&& other) noexcept
    : outbound_(other.outbound_),
      remote_address_(std::move(other.remote_address_)),
      connection_(std::move(other.connection_)),
      transport_(std::move(other.transport_)),
      negotiated_mode_(other.negotiated_mode_),
      peer_version_(std::move(other.peer_version_)),
      peer_identity_key_(std::move(other.peer_identity_key_)),
      last_activity_(SteadyClockNanos()),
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
    if (!connection_.Connect(host, port)) {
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
    std::lock_guard lock(connection_mutex_);
    connection_ = std::move(connection);
    return true;
}

PeerSession::~PeerSession() {
    if (!writer_.joinable()) return;
    {
        std::lock_guard lock(queue_mutex_);
        DropQueueLocked();
    }
    queue_cv_.notify_all();
    transport_.Close();  // wakes a write blocked on a peer that does not read
    writer_.join();
}

bool PeerSession::Send(const Message& message) {
    {
        std::unique_lock lock(queue_mutex_);
        if (queue_started_) {
            if (queue_state_ != QueueState::kOpen) return false;
            const std::size_t cost = message.payload.size() + kMessageOverhead;
            if (unsent_bytes_ + cost > kMaxUnsentBytes) {
                DropQueueLocked();
                lock.unlock();
                queue_cv_.notify_all();
                DisconnectUnread("it does not read (over " + std::to_string(kMaxUnsentBytes) + " bytes wait unsent)");
                return false;
            }
            queue_.push_back(message);
            unsent_bytes_ += cost;
            CountUnsentLocked(message.type, 1);
            lock.unlock();
            queue_cv_.notify_all();
            return true;
        }
    }
    std::lock_guard lock(send_mutex_);
    if (!transport_.Send(message)) return false;
    TouchActivity();
    return true;
}

bool PeerSession::AdmitAnswer(MessageType type) {
    std::unique_lock lock(queue_mutex_);
    if (!queue_started_) return true;
    if (queue_state_ != QueueState::kOpen) return false;
    const auto slot = static_cast<std::size_t>(type);
    if (slot >= unsent_of_type_.size() || unsent_of_type_[slot] == 0) {
        refused_answers_ = 0;
        return true;
    }
    if (++refused_answers_ < kMaxRefusedAnswers) return false;
    DropQueueLocked();
    lock.unlock();
    queue_cv_.notify_all();
    DisconnectUnread("it does not read (" + std::to_string(kMaxRefusedAnswers) +
                     " requests while an earlier answer waits unsent)");
    return false;
}

std::size_t PeerSession::UnsentBytes() const {
    std::lock_guard lock(queue_mutex_);
    return unsent_bytes_;
}

void PeerSession::StartSendQueue() {
    std::lock_guard lock(queue_mutex_);
    if (queue_started_ || queue_state_ != QueueState::kOpen) return;
    writer_ = std::thread([this] { WriterLoop(); });
    queue_started_ = true;
}

void PeerSession::WriterLoop() {
    while (true) {
        Message message;
        {
            std::unique_lock lock(queue_mutex_);
            queue_cv_.wait(lock, [this] { return queue_state_ != QueueState::kOpen || !queue_.empty(); });
            // Dropped, or closing with everything written.
            if (queue_state_ == QueueState::kDropped || queue_.empty()) return;
            message = std::move(queue_.front());
            queue_.pop_front();
            writing_ = true;
            writing_cost_ = message.payload.size() + kMessageOverhead;
            writing_type_ = message.type;
            write_started_ = SteadyClockNanos();
        }
        bool written = false;
        {
            // Also taken by a send that began before the queue started, so frames never mix.
            std::lock_guard lock(send_mutex_);
            try {
                written = transport_.Send(message);
            } catch (...) {
                // Nothing may escape the writer thread; the connection goes as after a failure.
                transport_.Close();
            }
        }
        {
            std::lock_guard lock(queue_mutex_);
            writing_ = false;
            unsent_bytes_ -= writing_cost_;
            CountUnsentLocked(writing_type_, -1);
            ++written_;
            // The transport has closed the socket; the receive side fails as well and the owner
            // disconnects the peer.
            if (!written) DropQueueLocked();
        }
        queue_cv_.notify_all();
        if (!written) return;
        TouchActivity();
    }
}

bool PeerSession::Receive(Message* out) {
    if (!transport_.Receive(out)) return false;
    TouchActivity();
    last_receive_.store(LastActivity(), std::memory_order_relaxed);
    return true;
}

void PeerSession::Close() {
    FlushQueued();
    {
        std::lock_guard lock(queue_mutex_);
        DropQueueLocked();
    }
    queue_cv_.notify_all();
    ShutDownConnection();
}

void PeerSession::FlushQueued() {
    std::unique_lock lock(queue_mutex_);
    if (queue_state_ == QueueState::kOpen) queue_state_ = QueueState::kDraining;
    if (!queue_started_ || queue_state_ != QueueState::kDraining) return;
    queue_cv_.notify_all();  // a writer waiting for messages ends once nothing is queued
    const int64_t now = SteadyClockNanos();
    // Concurrent and later closes share the first one's deadline.
    if (flush_deadline_ == 0) flush_deadline_ = now + kCloseFlushNanos;
    // A write under way counts as progress since it began: one stuck for long already (a peer
    // that stopped reading) ends the flush at once.
    int64_t progress_at = writing_ ? write_started_ : now;
    uint64_t seen = written_;
    while (unsent_bytes_ > 0 && queue_state_ == QueueState::kDraining) {
        const int64_t at = SteadyClockNanos();
        if (written_ != seen) {
            seen = written_;
            progress_at = at;
        }
        const int64_t until = std::min(flush_deadline_, progress_at + kCloseStallNanos);
        if (at >= until) return;
        queue_cv_.wait_for(lock, std::chrono::nanoseconds(until - at));
    }
}

void PeerSession::DropQueueLocked() {
    queue_state_ = QueueState::kDropped;
    queue_.clear();
    // Only the message being written, if any, is still unsent; the writer uncounts it.
    unsent_bytes_ = writing_ ? writing_cost_ : 0;
    unsent_of_type_.fill(0);
    if (writing_) CountUnsentLocked(writing_type_, 1);
}

void PeerSession::CountUnsentLocked(uint16_t type, int delta) {
    if (type >= unsent_of_type_.size()) return;
    uint32_t& count = unsent_of_type_[type];
    count = static_cast<uint32_t>(static_cast<int64_t>(count) + delta);
}

void PeerSession::DisconnectUnread(const std::string& reason) {
    // Read before the shutdown, which ends the socket's connection.
    const std::string address = PeerAddress();
    WritePeerLogLine("[net] disconnecting peer " + address + ": " + reason + "\n");
    ShutDownConnection();
}

void PeerSession::ShutDownConnection() {
    std::lock_guard lock(connection_mutex_);
    // Before the handshake hands the connection over, the socket is still in connection_;
    // shutting both down covers every moment. Shutdown of an empty socket does nothing.
    connection_.GetSocket().Shutdown();
    transport_.Close();
}

std::string PeerSession::PeerAddress() const { return transport_.GetConnection().GetSocket().GetPeerAddress(); }

void PeerSession::TouchActivity() { last_activity_.store(SteadyClockNanos(), std::memory_order_relaxed); }

}  // namespace brivane::net
