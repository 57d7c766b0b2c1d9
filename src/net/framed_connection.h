#ifndef BRIVANE_NET_FRAMED_CONNECTION_H
#define BRIVANE_NET_FRAMED_CONNECTION_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "net/direct_map_allocator.h"
#include "net/frame.h"
#include "net/message_type.h"
#include "net/socket.h"

namespace brivane::net {

// One TCP connection as a stream of frames under the network magic. Guards every connection
// against oversized payloads (kMaxFramePayload) and floods (kMaxFramesPerWindow per second and
// direction). Any violation or socket failure closes the socket and leaves a reason text; a
// connection that failed once stays closed.
//
// Threads: one thread may receive while other threads send one at a time (the owner serialises
// senders) and any thread may close or shut down the socket. Each direction keeps its own rate
// window and its own reason text, so neither direction disturbs the other.
class FramedConnection {
public:
    // Magic of the process-wide network; no socket.
    FramedConnection();
    explicit FramedConnection(Socket socket);
    FramedConnection(const FramedConnection&) = delete;
    FramedConnection& operator=(const FramedConnection&) = delete;
    FramedConnection(FramedConnection&& other) noexcept;
    FramedConnection& operator=(FramedConnection&& other) noexcept;
    ~FramedConnection() = default;

    void SetMagic(uint32_t magic);

    // Socket::Connect, not quiet; *why (when given) says why it failed.
    bool Connect(const std::string& host, uint16_t port, ConnectError* why = nullptr);
    bool ConnectSocks5(const std::string& proxy_host, uint16_t proxy_port, const std::string& host, uint16_t port);
    bool Listen(const std::string& bind_address, uint16_t port, int backlog);
    // A connection owning the accepted socket (invalid on time-out or failure), carrying this
    // listener's magic and fresh rate windows.
    FramedConnection Accept(int timeout_ms);
    FramedConnection AcceptBlocking();

    [[nodiscard]] bool IsOpen() const;

    // Writes one frame. False, with the socket closed and a reason text, for an oversized
    // payload, an exceeded send rate or a failed write; false with an empty text when the
    // socket was already closed.
    bool SendFrame(const Message& message);
    // The same for a frame the caller has laid out: `frame` starts with kFrameHeaderSize bytes
    // of room, which this fills with the header, followed by the payload. Same checks, texts
    // and outcomes as SendFrame; header and payload go out in one write, with no copy.
    bool SendFrameInPlace(uint16_t type, std::span<uint8_t> frame);
    // Reads one frame into *out. False, with the socket closed and a reason text, for a bad
    // magic, an oversized length, an exceeded receive rate or a failed read; false with an
    // empty text when the socket was already closed. After a false *out must be discarded.
    bool ReceiveFrame(Message* out);
    // The same checks and outcomes, without copying the payload out: *payload views it in the
    // connection's receive buffer, valid until the next receive call on this connection. After
    // a false only a frame refused by the rate limit is shown, and it must not be used.
    bool ReceiveFrameView(uint16_t* type, std::span<const uint8_t>* payload);

    // Reads exactly `length` bytes (those already read ahead first); on failure closes the
    // socket ("peer closed connection", "socket read failed").
    bool ReadExact(void* buffer, std::size_t length);
    // Writes all `length` bytes, in sends of at most 64 KiB each, so that LastBytesSent moves
    // while a large frame goes out; on failure closes the socket ("socket write failed").
    bool WriteAll(const void* data, std::size_t length);

    void Close();

    // Reason text of the latest SendFrame or ReceiveFrame made by the calling thread on this
    // connection (empty when that call succeeded). Each caller therefore reads the outcome of
    // its own call, even while the other direction is used by another thread.
    [[nodiscard]] std::string LastError() const;
    // The same per direction, for callers that know which side they are on.
    [[nodiscard]] std::string LastSendError() const;
    [[nodiscard]] std::string LastReceiveError() const;

    // Steady-clock nanoseconds at which bytes last moved to the socket (a send that wrote some)
    // or from it (a receive that read some); 0 before any. A large frame to or from a slow peer
    // takes many sends or receives: these show the link moves even while no frame is complete.
    // Any thread may read them at any time.
    [[nodiscard]] int64_t LastBytesSent() const { return bytes_sent_at_.load(std::memory_order_relaxed); }
    [[nodiscard]] int64_t LastBytesReceived() const { return bytes_received_at_.load(std::memory_order_relaxed); }

    // The underlying socket, for time-outs, the peer address and shutting down.
    Socket& GetSocket() { return socket_; }
    [[nodiscard]] const Socket& GetSocket() const { return socket_; }

    // One step of the fixed one-second window rule: a frame more than kFrameWindowNanos after
    // `window_start` opens a new window (count 1); otherwise the count grows and the frame
    // passes while it is at most kMaxFramesPerWindow. Times are steady-clock nanoseconds.
    static bool CheckRateWindow(uint64_t& count, int64_t& window_start);
    static bool CheckRateWindow(uint64_t& count, int64_t& window_start, int64_t now_nanos);
    // Nanoseconds from `now_nanos` until CheckRateWindow would let one more frame pass a window
    // of `count` frames opened at `window_start`: 0 while the window has room or is over.
    static int64_t NanosUntilWindowRoom(uint64_t count, int64_t window_start, int64_t now_nanos);
    // The same for this connection's send window now. For the (serialised) senders only, like
    // SendFrame: a sender that waits this long before each frame never trips the send window.
    [[nodiscard]] int64_t NanosUntilSendRoom() const;

private:
    enum class Direction { kSend, kReceive };
    struct ErrorSlot {
        std::string text;
        std::thread::id caller;
        uint64_t sequence = 0;
    };

    // Clears the direction's text and records the calling thread as its latest user.
    void BeginCall(Direction direction);
    // The checks every sent frame passes before any byte of it is written (open socket,
    // payload size, send rate); on success *length is the payload length for the header.
    bool BeginSend(std::size_t payload_size, uint32_t* length);
    // Records a failure text for the direction and closes the socket.
    void Fail(Direction direction, const char* text);
    // Makes at least `length` unread bytes lie together in the receive buffer, reading from the
    // socket as needed (and as much as it offers, up to the buffer's room); false, through
    // ReadFailed, when the socket ends or fails first.
    bool BufferUnread(std::size_t length);
    // One read from the socket into the given room; the byte count, or 0 after recording the
    // failure ("peer closed connection", "socket read failed").
    std::size_t ReadSome(uint8_t* into, std::size_t room);
    // Drops a receive buffer an unusually large frame grew, keeping the bytes not yet read.
    void ShrinkReceiveBuffer();
    ErrorSlot& SlotLocked(Direction direction);

    uint32_t magic_;
    Socket socket_;

    // Reason texts, one per direction. They sit behind a mutex because LastError, called by
    // either side, looks at both to find the caller's own.
    mutable std::mutex error_mutex_;
    ErrorSlot send_error_;
    ErrorSlot receive_error_;
    uint64_t error_sequence_ = 0;

    // Bytes read from the socket but not yet consumed: receive_buffer_[receive_begin_,
    // receive_end_). Reading ahead lets one system call bring in a frame's header and payload
    // (and often the frames behind it). Only the receiving thread touches these.
    FrameBytes receive_buffer_;
    std::size_t receive_begin_ = 0;
    std::size_t receive_end_ = 0;

    // Rate windows: the send pair belongs to the (serialised) senders, the receive pair to the
    // receiving thread, so neither needs a lock.
    uint64_t sent_in_window_ = 0;
    uint64_t received_in_window_ = 0;
    int64_t send_window_start_;
    int64_t receive_window_start_;

    // Written by the sending and the receiving thread respectively; read by anyone.
    std::atomic<int64_t> bytes_sent_at_{0};
    std::atomic<int64_t> bytes_received_at_{0};
};

}  // namespace brivane::net

#endif  // BRIVANE_NET_FRAMED_CONNECTION_H
