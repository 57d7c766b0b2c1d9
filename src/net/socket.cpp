#include "net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <limits>
#include <memory>
#include <set>
#include <string_view>

#include "util/fd_io.h"

namespace brivane::net {

namespace {

// Each resolved address gets this long to complete its connection.
constexpr int kConnectTimeoutMs = 5000;
// Bound on every read and write of the SOCKS5 exchange, so a proxy that accepts the connection
// and then stays silent cannot hold the caller forever.
constexpr int kSocks5ExchangeTimeoutMs = 5000;
// Room for the numeric text of any address family (NI_MAXHOST).
constexpr std::size_t kHostTextSize = 1025;

// The process-wide socket-layer state. Nothing to set up or tear down on this platform; the
// object exists so that the one-time initialisation has a single, thread-safe home.
struct SocketLayer {
    SocketLayer() = default;
    ~SocketLayer() = default;
    SocketLayer(const SocketLayer&) = delete;
    SocketLayer& operator=(const SocketLayer&) = delete;
};

struct AddrInfoDeleter {
    void operator()(addrinfo* list) const noexcept {
        if (list != nullptr) ::freeaddrinfo(list);
    }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// getaddrinfo into an owned list; an empty pointer when resolution fails or yields nothing.
AddrInfoList Resolve(const char* node, const char* service, const addrinfo& hints) {
    addrinfo* raw = nullptr;
    if (::getaddrinfo(node, service, &hints, &raw) != 0) return AddrInfoList{};
    return AddrInfoList{raw};
}

// Owns a descriptor that has not yet been handed to a Socket.
class UniqueFd {
public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool valid() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// Waits up to timeout_ms (negative: no limit) for `events` on fd. Returns the reported events,
// 0 on time-out and -1 when the wait itself fails. A signal interrupting the wait resumes it for
// the time that is left. poll works for every descriptor value, unlike a fixed-size fd_set.
int WaitForEvents(int fd, short events, int timeout_ms) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    int remaining = timeout_ms;
    for (;;) {
        pollfd entry{};
        entry.fd = fd;
        entry.events = events;
        const int rc = ::poll(&entry, 1, remaining);
        if (rc > 0) return entry.revents;
        if (rc == 0) return 0;
        if (errno != EINTR) return -1;
        if (timeout_ms >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            remaining = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
    }
}

void WriteLine(const std::string& line) {
    // One insertion per line keeps lines from concurrent threads whole.
    std::cerr << line;
    std::cerr.flush();
}

std::string EndpointText(const std::string& host, uint16_t port) { return host + ":" + std::to_string(port); }

// Reads exactly `length` bytes; false at end of stream, on an error or on a time-out.
bool RecvExact(Socket& socket, uint8_t* buffer, std::size_t length) {
    std::size_t done = 0;
    while (done < length) {
        const int64_t n = socket.Recv(buffer + done, length - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

constexpr uint8_t kSocksVersion = 0x05;
constexpr uint8_t kSocksMethodNoAuth = 0x00;
constexpr uint8_t kSocksCommandConnect = 0x01;
constexpr uint8_t kSocksAddressIpv4 = 0x01;
constexpr uint8_t kSocksAddressDomain = 0x03;
constexpr uint8_t kSocksAddressIpv6 = 0x04;
constexpr uint8_t kSocksReplySucceeded = 0x00;
constexpr std::size_t kSocksMaxDomainLength = 255;

// The SOCKS5 exchange on a socket already connected to the proxy.
bool Socks5Exchange(Socket& socket, const std::string& target_host, uint16_t target_port) {
    const std::array<uint8_t, 3> greeting{kSocksVersion, 1, kSocksMethodNoAuth};
    if (!socket.SendAll(greeting.data(), greeting.size())) return false;

    std::array<uint8_t, 2> method{};
    if (!RecvExact(socket, method.data(), method.size())) return false;
    if (method[0] != kSocksVersion || method[1] != kSocksMethodNoAuth) return false;

    // A domain name longer than one length byte can describe is cut to its first 255 bytes.
    const std::size_t name_length = std::min(target_host.size(), kSocksMaxDomainLength);
    std::vector<uint8_t> request;
    request.reserve(5 + name_length + 2);
    request.insert(request.end(), {kSocksVersion, kSocksCommandConnect, 0x00, kSocksAddressDomain,
                                   static_cast<uint8_t>(name_length)});
    request.insert(request.end(), target_host.begin(),
                   target_host.begin() + static_cast<std::ptrdiff_t>(name_length));
    request.push_back(static_cast<uint8_t>(target_port >> 8));
    request.push_back(static_cast<uint8_t>(target_port & 0xFF));
    if (!socket.SendAll(request.data(), request.size())) return false;

    std::array<uint8_t, 4> head{};
    if (!RecvExact(socket, head.data(), head.size())) return false;
    if (head[0] != kSocksVersion || head[1] != kSocksReplySucceeded) return false;

    // The bound address and port are read and discarded. At most 255 + 2 bytes.
    std::size_t skip = 0;
    switch (head[3]) {
        case kSocksAddressIpv4: skip = 4 + 2; break;
        case kSocksAddressIpv6: skip = 16 + 2; break;
        case kSocksAddressDomain: {
            uint8_t length = 0;
            if (!RecvExact(socket, &length, 1)) return false;
            skip = static_cast<std::size_t>(length) + 2;
            break;
        }
        default: return false;
    }
    std::array<uint8_t, kSocksMaxDomainLength + 2> discard{};
    return RecvExact(socket, discard.data(), skip);
}

}  // namespace

bool InitSocketLayer() {
    static SocketLayer layer;
    (void)layer;
    return true;
}

void ShutdownSocketLayer() {}

// A call that passes the socket's descriptor to the kernel outside the lock. While one exists,
// Close defers the release of the descriptor to the last Use that ends.
class Socket::Use {
public:
    explicit Use(const Socket& socket) : socket_(socket) {
        std::lock_guard lock(socket_.mutex_);
        if (socket_.handle_ == kInvalidHandle) return;
        fd_ = static_cast<int>(socket_.handle_);
        ++socket_.users_;
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    ~Use() {
        if (fd_ < 0) return;
        std::lock_guard lock(socket_.mutex_);
        if (--socket_.users_ == 0) {
            for (const int fd : socket_.deferred_release_) ::close(fd);
            socket_.deferred_release_.clear();
        }
    }
    explicit operator bool() const { return fd_ >= 0; }
    [[nodiscard]] int fd() const { return fd_; }

private:
    const Socket& socket_;
    int fd_ = -1;
};

Socket::Socket() { InitSocketLayer(); }

Socket::Socket(uint64_t handle) {
    InitSocketLayer();
    handle_ = static_cast<int64_t>(handle);
}

Socket::Socket(Socket&& other) noexcept {
    std::lock_guard lock(other.mutex_);
    handle_ = other.handle_;
    other.handle_ = kInvalidHandle;
}

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this == &other) return *this;
    std::scoped_lock lock(mutex_, other.mutex_);
    CloseLocked();
    handle_ = other.handle_;
    other.handle_ = kInvalidHandle;
    return *this;
}

Socket::~Socket() {
    std::lock_guard lock(mutex_);
    CloseLocked();
    // No call can still be using this object, so whatever was deferred goes now.
    for (const int fd : deferred_release_) ::close(fd);
    deferred_release_.clear();
}

bool Socket::IsValid() const {
    std::lock_guard lock(mutex_);
    return handle_ != kInvalidHandle;
}

void Socket::CloseLocked() {
    if (handle_ == kInvalidHandle) return;
    const int fd = static_cast<int>(handle_);
    handle_ = kInvalidHandle;
    // Shutting down first wakes any thread blocked on the descriptor.
    ::shutdown(fd, SHUT_RDWR);
    if (users_ == 0) {
        ::close(fd);
    } else {
        deferred_release_.push_back(fd);
    }
}

void Socket::AdoptLocked(int fd) {
    CloseLocked();
    handle_ = fd;
}

void Socket::Close() {
    std::lock_guard lock(mutex_);
    CloseLocked();
}

void Socket::Shutdown() {
    std::lock_guard lock(mutex_);
    if (handle_ != kInvalidHandle) ::shutdown(static_cast<int>(handle_), SHUT_RDWR);
}

namespace {

// Every exchange on these connections is a message followed by a wait for the answer, often as
// several writes in a row (frames, handshake steps). With Nagle's algorithm on, the later
// writes wait for the peer's delayed acknowledgement, some 40 ms each time.
void DisableSendDelay(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

Socket AdoptConnected(int fd) {
    if (fd < 0) return Socket();
    DisableSendDelay(fd);
    return Socket(static_cast<uint64_t>(fd));
}

}  // namespace

bool Socket::Connect(const std::string& host, uint16_t port, bool quiet, ConnectError* why) {
    ConnectError outcome;
    const auto report = [&] {
        if (why != nullptr) *why = outcome;
        return false;
    };
    const std::string port_text = std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    const AddrInfoList list = Resolve(host.c_str(), port_text.c_str(), hints);
    if (!list) {
        if (!quiet) WriteLine("[socket] Resolve(" + EndpointText(host, port) + ") failed\n");
        return report();
    }
    outcome.resolved = true;

    for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
        UniqueFd fd(::socket(entry->ai_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
        if (!fd.valid()) continue;
        if (entry->ai_addr == nullptr) continue;

        const int saved_flags = ::fcntl(fd.get(), F_GETFL, 0);
        if (saved_flags != -1) ::fcntl(fd.get(), F_SETFL, saved_flags | O_NONBLOCK);
        const auto restore_flags = [&] {
            if (saved_flags != -1) ::fcntl(fd.get(), F_SETFL, saved_flags);
        };

        bool connected = false;
        if (::connect(fd.get(), entry->ai_addr, entry->ai_addrlen) == 0) {
            restore_flags();
            connected = true;
        } else if (const int error = errno; error != EINPROGRESS && error != EINTR) {
            // A non-blocking connect interrupted by a signal goes on in the background, so EINTR
            // is waited for like EINPROGRESS.
            restore_flags();
            outcome.error = error;
            if (!quiet) {
                WriteLine("[socket] connect(" + EndpointText(host, port) + ") failed, errno " +
                          std::to_string(error) + "\n");
            }
        } else {
            const int events = WaitForEvents(fd.get(), POLLOUT, kConnectTimeoutMs);
            int pending = 0;
            socklen_t pending_size = sizeof(pending);
            const bool read_ok = ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &pending, &pending_size) == 0;
            restore_flags();
            connected = events > 0 && read_ok && pending == 0;
            if (!connected) outcome.error = pending != 0 ? pending : ETIMEDOUT;
            if (!connected && !quiet) {
                WriteLine("[socket] connect(" + EndpointText(host, port) + ") timed out or failed, errno " +
                          std::to_string(pending != 0 ? pending : EINPROGRESS) + "\n");
            }
        }
        if (connected) {
            DisableSendDelay(fd.get());
            std::lock_guard lock(mutex_);
            AdoptLocked(fd.release());
            return true;
        }
    }
    return report();
}

bool Socket::ConnectSocks5(const std::string& proxy_host, uint16_t proxy_port, const std::string& target_host,
                           uint16_t target_port) {
    if (!Connect(proxy_host, proxy_port, false)) return false;
    SetTimeouts(kSocks5ExchangeTimeoutMs);
    const bool ok = Socks5Exchange(*this, target_host, target_port);
    // The target connection is handed over without time-outs, like a direct one.
    SetTimeouts(0);
    return ok;
}

bool Socket::Listen(const std::string& bind_address, uint16_t port, int backlog) {
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    const char* node = nullptr;
    if (bind_address.empty() || bind_address == "0.0.0.0") {
        hints.ai_family = AF_INET;
    } else if (bind_address == "::") {
        hints.ai_family = AF_INET6;
    } else {
        hints.ai_family = AF_UNSPEC;
        node = bind_address.c_str();
    }
    const std::string port_text = std::to_string(port);
    const AddrInfoList list = Resolve(node, port_text.c_str(), hints);
    if (!list) return false;

    for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
        UniqueFd fd(::socket(entry->ai_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
        if (!fd.valid()) continue;
        const int one = 1;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        if (entry->ai_family == AF_INET6) {
            // Dual stack: an IPv6 listener also takes IPv4 connections (as mapped addresses).
            const int zero = 0;
            ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
        }
        if (entry->ai_addr == nullptr) continue;
        if (::bind(fd.get(), entry->ai_addr, entry->ai_addrlen) != 0) continue;
        if (::listen(fd.get(), backlog) != 0) continue;
        std::lock_guard lock(mutex_);
        AdoptLocked(fd.release());
        return true;
    }
    return false;
}

Socket Socket::AcceptBlocking() {
    const Use use(*this);
    if (!use) return Socket();
    return AdoptConnected(util::RetryOnEintr([&] { return ::accept4(use.fd(), nullptr, nullptr, SOCK_CLOEXEC); }));
}

Socket Socket::Accept(int timeout_ms) {
    if (timeout_ms < 0) return AcceptBlocking();
    const Use use(*this);
    if (!use) return Socket();
    const int events = WaitForEvents(use.fd(), POLLIN, timeout_ms);
    if (events <= 0 || (events & POLLIN) == 0) return Socket();
    return AdoptConnected(util::RetryOnEintr([&] { return ::accept4(use.fd(), nullptr, nullptr, SOCK_CLOEXEC); }));
}

int64_t Socket::Send(const void* data, std::size_t length) {
    const Use use(*this);
    if (!use) return -1;
    // MSG_NOSIGNAL: a peer that has gone away yields EPIPE instead of ending the process.
    const ssize_t n = util::RetryOnEintr([&] { return ::send(use.fd(), data, length, MSG_NOSIGNAL); });
    return n < 0 ? -1 : static_cast<int64_t>(n);
}

bool Socket::SendAll(const void* data, std::size_t length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    std::size_t done = 0;
    while (done < length) {
        const int64_t n = Send(bytes + done, length - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

int64_t Socket::Recv(void* buffer, std::size_t capacity) {
    const Use use(*this);
    if (!use) return -1;
    const ssize_t n = util::RetryOnEintr([&] { return ::recv(use.fd(), buffer, capacity, 0); });
    return n < 0 ? -1 : static_cast<int64_t>(n);
}

bool Socket::SetTimeouts(int ms) {
    if (ms < 0) return false;
    const Use use(*this);
    if (!use) return false;
    timeval limit{};
    limit.tv_sec = ms / 1000;
    limit.tv_usec = (ms % 1000) * 1000;
    if (::setsockopt(use.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)) != 0) return false;
    return ::setsockopt(use.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit)) == 0;
}

bool Socket::LimitUnsentBytes(std::size_t bytes) {
    const Use use(*this);
    if (!use) return false;
    const int limit =
        static_cast<int>(std::min<std::size_t>(bytes, static_cast<std::size_t>(std::numeric_limits<int>::max())));
    return ::setsockopt(use.fd(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &limit, sizeof(limit)) == 0;
}

std::string Socket::GetPeerAddress() const {
    const Use use(*this);
    if (!use) return {};
    sockaddr_storage address{};
    socklen_t size = sizeof(address);
    if (::getpeername(use.fd(), reinterpret_cast<sockaddr*>(&address), &size) != 0) return {};
    std::array<char, kHostTextSize> text{};
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), size, text.data(),
                      static_cast<socklen_t>(text.size()), nullptr, 0, NI_NUMERICHOST) != 0) {
        return {};
    }
    return std::string(text.data());
}

uint16_t Socket::GetLocalPort() const {
    const Use use(*this);
    if (!use) return 0;
    sockaddr_storage address{};
    socklen_t size = sizeof(address);
    if (::getsockname(use.fd(), reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
    if (address.ss_family == AF_INET) {
        sockaddr_in v4{};
        std::memcpy(&v4, &address, sizeof(v4));
        return ntohs(v4.sin_port);
    }
    if (address.ss_family == AF_INET6) {
        sockaddr_in6 v6{};
        std::memcpy(&v6, &address, sizeof(v6));
        return ntohs(v6.sin6_port);
    }
    return 0;
}

std::vector<std::string> ResolveHost(const std::string& host) {
    InitSocketLayer();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    const AddrInfoList list = Resolve(host.c_str(), nullptr, hints);
    std::vector<std::string> addresses;
    if (!list) return addresses;
    std::set<std::string> seen;
    for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_addr == nullptr) continue;
        std::array<char, kHostTextSize> text{};
        if (::getnameinfo(entry->ai_addr, entry->ai_addrlen, text.data(), static_cast<socklen_t>(text.size()),
                          nullptr, 0, NI_NUMERICHOST) != 0) {
            continue;
        }
        std::string numeric(text.data());
        if (numeric.empty() || !seen.insert(numeric).second) continue;
        addresses.push_back(std::move(numeric));
    }
    return addresses;
}

}  // namespace brivane::net
