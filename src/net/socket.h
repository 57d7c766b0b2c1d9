#ifndef BRIVANE_NET_SOCKET_H
#define BRIVANE_NET_SOCKET_H

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace brivane::net {

// Runs the once-per-process socket-layer set-up (nothing to do on this platform); always true.
// Socket constructors and ResolveHost call it first.
bool InitSocketLayer();
// Counterpart of InitSocketLayer; nothing to do on this platform.
void ShutdownSocketLayer();

// Every distinct numeric address of `host`, in the resolver's order of first appearance
// (IPv4 and IPv6 alike). Empty when the name cannot be resolved. Writes nothing.
std::vector<std::string> ResolveHost(const std::string& host);

// Why Socket::Connect made no connection: whether the name resolved at all (nothing was dialled
// when it did not), and the errno of the last address tried (ETIMEDOUT when its 5 s ran out; 0
// when no socket could be made for any address).
struct ConnectError {
    bool resolved = false;
    int error = 0;
};

// Move-only owner of one TCP socket, connected or listening.
//
// Thread safety: one thread may receive while others send (one at a time) and any thread may
// call Close or Shutdown while a call is blocked in the kernel. Close marks the socket invalid at
// once and shuts the connection down so blocked calls return; the descriptor itself is released
// only when the last call still using it has returned, so a descriptor number that the kernel
// hands out again is never touched by a late caller. Connect, ConnectSocks5, Listen and the move
// operations must not run concurrently with other calls on the same socket.
class Socket {
public:
    static constexpr int64_t kInvalidHandle = -1;

    Socket();
    // Adopts the descriptor without checking it.
    explicit Socket(uint64_t handle);
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;
    ~Socket();

    [[nodiscard]] bool IsValid() const;

    // Shuts a valid socket down in both directions, marks it invalid and releases the descriptor
    // (once no other call uses it). Does nothing on an invalid socket.
    void Close();
    // Shuts a valid socket down in both directions but keeps it valid: blocked and later sends
    // and receives fail; the descriptor is released by Close or the destructor.
    void Shutdown();

    // Outbound TCP connection to host:port, each resolved address tried in order with a 5 s
    // limit. On success the new connection (in blocking mode) replaces any previous one; on
    // failure the previous state is kept. Unless `quiet`, each failure writes a "[socket] " line
    // to standard error. On failure *why (when given) says what went wrong.
    bool Connect(const std::string& host, uint16_t port, bool quiet, ConnectError* why = nullptr);
    // Connects to a SOCKS5 proxy (no authentication) and asks it to connect to the target by
    // name. On failure a socket already connected to the proxy stays open.
    bool ConnectSocks5(const std::string& proxy_host, uint16_t proxy_port,
                       const std::string& target_host, uint16_t target_port);
    // Listening socket on bind_address:port. "" and "0.0.0.0" mean every IPv4 address, "::"
    // every address (IPv4 accepted too); anything else is resolved. Writes nothing.
    bool Listen(const std::string& bind_address, uint16_t port, int backlog);

    // Waits without limit for one inbound connection; invalid socket on failure.
    Socket AcceptBlocking();
    // Waits at most timeout_ms (negative: no limit) for one inbound connection; invalid socket
    // on time-out, failure or an invalid listener.
    Socket Accept(int timeout_ms);

    // One send that never raises SIGPIPE; may write less than asked. -1 on error or when invalid.
    int64_t Send(const void* data, std::size_t length);
    // Sends all `length` bytes, one Send after another: a blocking socket may take a large
    // buffer in parts, and part of a message must never pass for the whole. False when a send
    // fails or writes nothing.
    bool SendAll(const void* data, std::size_t length);
    // One receive. 0 at end of stream; -1 on error, expired receive time-out or when invalid.
    int64_t Recv(void* buffer, std::size_t capacity);

    // Receive and then send time-out, both `ms` milliseconds (0 = no limit).
    bool SetTimeouts(int ms);
    // Lets at most about `bytes` wait in the kernel not yet sent to the peer (bytes sent but not
    // yet acknowledged do not count). A blocking Send then returns, and the next one begins, as
    // the peer takes the data, instead of once a send buffer of megabytes has room again; the
    // kernel also holds that much less for a peer that reads slowly. False on an invalid socket
    // or when the platform refuses the setting.
    bool LimitUnsentBytes(std::size_t bytes);
    // Numeric host text of the remote end, without port; empty on any failure.
    [[nodiscard]] std::string GetPeerAddress() const;
    // Port the socket is bound to locally (a listener on port 0 learns the kernel's choice);
    // 0 on an invalid socket or any failure.
    [[nodiscard]] uint16_t GetLocalPort() const;

private:
    class Use;

    // Replaces the held descriptor by `fd`, closing the previous one first. Lock held.
    void AdoptLocked(int fd);
    // Shuts down and releases the held descriptor, or defers the release to the last user.
    void CloseLocked();

    // Guards every member below. The mutex itself never moves; the move operations transfer
    // the state under the locks of both objects.
    mutable std::mutex mutex_;
    int64_t handle_ = kInvalidHandle;
    // Calls that are inside the kernel with a copy of a descriptor of this socket.
    mutable uint32_t users_ = 0;
    // Descriptors closed while still in use; the last user to leave releases them.
    mutable std::vector<int> deferred_release_;
};

}  // namespace brivane::net

#endif  // BRIVANE_NET_SOCKET_H
