#include "net/peer_session.h"

#include <utility>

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
        closing_ = true;
    }
    queue_cv_.notify_all();
    transport_.Close();  // wakes a write blocked on a peer that does not read
    writer_.join();
}

bool PeerSession::Send(const Message& message) {
    {
        std::unique_lock lock(queue_mutex_);
        if (queue_started_) {
            queue_cv_.wait(lock, [this] { return closing_ || write_failed_ || queued_bytes_ < kMaxQueuedSendBytes; });
            if (closing_ || write_failed_) return false;
            queue_.push_back(message);
            queued_bytes_ += message.payload.size();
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

void PeerSession::StartSendQueue() {
    std::lock_guard lock(queue_mutex_);
    if (queue_started_ || closing_) return;
    writer_ = std::thread([this] { WriterLoop(); });
    queue_started_ = true;
}

void PeerSession::WriterLoop() {
    while (true) {
        Message message;
        {
            std::unique_lock lock(queue_mutex_);
            queue_cv_.wait(lock, [this] { return closing_ || !queue_.empty(); });
            if (closing_) return;
            message = std::move(queue_.front());
            queue_.pop_front();
            queued_bytes_ -= message.payload.size();
        }
        queue_cv_.notify_all();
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
        if (written) {
            TouchActivity();
            continue;
        }
        // The transport has closed the socket; the receive side fails as well and the owner
        // disconnects the peer.
        {
            std::lock_guard lock(queue_mutex_);
            write_failed_ = true;
            queue_.clear();
            queued_bytes_ = 0;
        }
        queue_cv_.notify_all();
        return;
    }
}

bool PeerSession::Receive(Message* out) {
    if (!transport_.Receive(out)) return false;
    TouchActivity();
    last_receive_.store(LastActivity(), std::memory_order_relaxed);
    return true;
}

void PeerSession::Close() {
    {
        std::lock_guard lock(queue_mutex_);
        closing_ = true;
        queue_.clear();
        queued_bytes_ = 0;
    }
    queue_cv_.notify_all();
    std::lock_guard lock(connection_mutex_);
    // Before the handshake hands the connection over, the socket is still in connection_;
    // shutting both down covers every moment. Shutdown of an empty socket does nothing.
    connection_.GetSocket().Shutdown();
    transport_.Close();
}

std::string PeerSession::PeerAddress() const { return transport_.GetConnection().GetSocket().GetPeerAddress(); }

void PeerSession::TouchActivity() { last_activity_.store(SteadyClockNanos(), std::memory_order_relaxed); }

}  // namespace brivane::net
