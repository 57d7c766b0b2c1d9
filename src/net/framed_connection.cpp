#include "net/framed_connection.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <utility>
#include <vector>

#include "config/current_network.h"

namespace brivane::net {

namespace {

// Room read ahead of the frame being parsed: a 16 KiB frame with the next ones behind it. Larger
// frames grow the buffer to their size.
constexpr std::size_t kReadAheadBytes = 64 * 1024;
// A buffer grown beyond this by a large frame is given back once that frame has been consumed,
// so an idle connection does not hold on to a megabyte.
constexpr std::size_t kKeptReceiveBytes = 256 * 1024;
// The most one send call is given. A blocking send returns only once all it was given is in the
// kernel, so a 1 MB frame handed over whole to a peer that reads 40 kB/s shows no bytes moving for
// some 25 s; in steps of this size the send mark moves every step the peer takes.
constexpr std::size_t kSendStepBytes = 64 * 1024;

int64_t SteadyNowNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

FramedConnection::FramedConnection() : FramedConnection(Socket()) {}

FramedConnection::FramedConnection(Socket socket)
    : magic_(config::CurrentNetworkConfig().magic),
      socket_(std::move(socket)),
      send_window_start_(SteadyNowNanos()),
      receive_window_start_(send_window_start_) {}

FramedConnection::FramedConnection(FramedConnection&& other) noexcept
    : magic_(other.magic_),
      socket_(std::move(other.socket_)),
      receive_buffer_(std::move(other.receive_buffer_)),
      receive_begin_(std::exchange(other.receive_begin_, 0)),
      receive_end_(std::exchange(other.receive_end_, 0)),
      sent_in_window_(other.sent_in_window_),
      received_in_window_(other.received_in_window_),
      send_window_start_(other.send_window_start_),
      receive_window_start_(other.receive_window_start_),
      bytes_sent_at_(other.bytes_sent_at_.load(std::memory_order_relaxed)),
      bytes_received_at_(other.bytes_received_at_.load(std::memory_order_relaxed)) {
    std::lock_guard lock(other.error_mutex_);
    send_error_ = std::exchange(other.send_error_, ErrorSlot{});
    receive_error_ = std::exchange(other.receive_error_, ErrorSlot{});
    error_sequence_ = other.error_sequence_;
}

FramedConnection& FramedConnection::operator=(FramedConnection&& other) noexcept {
    if (this == &other) return *this;
    magic_ = other.magic_;
    socket_ = std::move(other.socket_);  // closes this connection's own socket first
    {
        std::scoped_lock lock(error_mutex_, other.error_mutex_);
        send_error_ = std::exchange(other.send_error_, ErrorSlot{});
        receive_error_ = std::exchange(other.receive_error_, ErrorSlot{});
        error_sequence_ = std::max(error_sequence_, other.error_sequence_);
    }
    // Bytes read ahead belong to the stream, so they travel with the socket.
    receive_buffer_ = std::move(other.receive_buffer_);
    receive_begin_ = std::exchange(other.receive_begin_, 0);
    receive_end_ = std::exchange(other.receive_end_, 0);
    other.receive_buffer_.clear();
    sent_in_window_ = other.sent_in_window_;
    received_in_window_ = other.received_in_window_;
    send_window_start_ = other.send_window_start_;
    receive_window_start_ = other.receive_window_start_;
    bytes_sent_at_.store(other.bytes_sent_at_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    bytes_received_at_.store(other.bytes_received_at_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
}

void FramedConnection::SetMagic(uint32_t magic) { magic_ = magic; }

bool FramedConnection::Connect(const std::string& host, uint16_t port, ConnectError* why) {
    return socket_.Connect(host, port, false, why);
}

bool FramedConnection::ConnectSocks5(const std::string& proxy_host, uint16_t proxy_port, const std::string& host,
                                     uint16_t port) {
    return socket_.ConnectSocks5(proxy_host, proxy_port, host, port);
}

bool FramedConnection::Listen(const std::string& bind_address, uint16_t port, int backlog) {
    return socket_.Listen(bind_address, port, backlog);
}

FramedConnection FramedConnection::Accept(int timeout_ms) {
    FramedConnection accepted(socket_.Accept(timeout_ms));
    accepted.magic_ = magic_;
    return accepted;
}

FramedConnection FramedConnection::AcceptBlocking() {
    FramedConnection accepted(socket_.AcceptBlocking());
    accepted.magic_ = magic_;
    return accepted;
}

bool FramedConnection::IsOpen() const { return socket_.IsValid(); }

void FramedConnection::Close() { socket_.Close(); }

FramedConnection::ErrorSlot& FramedConnection::SlotLocked(Direction direction) {
    return direction == Direction::kSend ? send_error_ : receive_error_;
}

void FramedConnection::BeginCall(Direction direction) {
    std::lock_guard lock(error_mutex_);
    ErrorSlot& slot = SlotLocked(direction);
    slot.text.clear();
    slot.caller = std::this_thread::get_id();
    slot.sequence = ++error_sequence_;
}

void FramedConnection::Fail(Direction direction, const char* text) {
    {
        std::lock_guard lock(error_mutex_);
        ErrorSlot& slot = SlotLocked(direction);
        slot.text = text;
        slot.caller = std::this_thread::get_id();
        slot.sequence = ++error_sequence_;
    }
    socket_.Close();
}

std::string FramedConnection::LastError() const {
    std::lock_guard lock(error_mutex_);
    const std::thread::id self = std::this_thread::get_id();
    const ErrorSlot* latest = nullptr;
    for (const ErrorSlot* slot : {&send_error_, &receive_error_}) {
        if (slot->caller != self) continue;
        if (latest == nullptr || slot->sequence > latest->sequence) latest = slot;
    }
    return latest == nullptr ? std::string() : latest->text;
}

std::string FramedConnection::LastSendError() const {
    std::lock_guard lock(error_mutex_);
    return send_error_.text;
}

std::string FramedConnection::LastReceiveError() const {
    std::lock_guard lock(error_mutex_);
    return receive_error_.text;
}

bool FramedConnection::CheckRateWindow(uint64_t& count, int64_t& window_start) {
    return CheckRateWindow(count, window_start, SteadyNowNanos());
}

bool FramedConnection::CheckRateWindow(uint64_t& count, int64_t& window_start, int64_t now_nanos) {
    if (now_nanos - window_start > kFrameWindowNanos) {
        window_start = now_nanos;
        count = 1;
        return true;
    }
    ++count;
    return count <= kMaxFramesPerWindow;
}

int64_t FramedConnection::NanosUntilWindowRoom(uint64_t count, int64_t window_start, int64_t now_nanos) {
    const int64_t window_over = window_start + kFrameWindowNanos + 1;
    if (count < kMaxFramesPerWindow || now_nanos >= window_over) return 0;
    return window_over - now_nanos;
}

int64_t FramedConnection::NanosUntilSendRoom() const {
    return NanosUntilWindowRoom(sent_in_window_, send_window_start_, SteadyNowNanos());
}

std::size_t FramedConnection::ReadSome(uint8_t* into, std::size_t room) {
    const int64_t n = socket_.Recv(into, room);
    if (n == 0) {
        Fail(Direction::kReceive, "peer closed connection");
        return 0;
    }
    if (n < 0) {
        Fail(Direction::kReceive, "socket read failed");
        return 0;
    }
    bytes_received_at_.store(SteadyNowNanos(), std::memory_order_relaxed);
    return static_cast<std::size_t>(n);
}

void FramedConnection::ShrinkReceiveBuffer() {
    const std::size_t unread = receive_end_ - receive_begin_;
    if (receive_buffer_.size() <= kKeptReceiveBytes || unread > kReadAheadBytes) return;
    FrameBytes smaller(kReadAheadBytes);
    std::copy_n(receive_buffer_.begin() + static_cast<std::ptrdiff_t>(receive_begin_), unread, smaller.begin());
    receive_buffer_ = std::move(smaller);
    receive_begin_ = 0;
    receive_end_ = unread;
}

bool FramedConnection::BufferUnread(std::size_t length) {
    const std::size_t unread = receive_end_ - receive_begin_;
    if (unread >= length) return true;
    // With nothing left unread, the next bytes start at the front, so a read takes in as
    // much as the whole buffer holds rather than what remains behind the last frame.
    if (unread == 0) receive_begin_ = receive_end_ = 0;
    if (receive_buffer_.size() - receive_begin_ < length) {
        // No room behind the unread bytes: move them to the front, into a larger buffer when
        // even the whole one is too small.
        const auto first = receive_buffer_.begin() + static_cast<std::ptrdiff_t>(receive_begin_);
        if (receive_buffer_.size() < length) {
            FrameBytes larger(std::max(length, kReadAheadBytes));
            std::copy_n(first, unread, larger.begin());
            receive_buffer_ = std::move(larger);
        } else {
            std::copy_n(first, unread, receive_buffer_.begin());  // forward copy: the ranges may overlap
        }
        receive_begin_ = 0;
        receive_end_ = unread;
    }
    while (receive_end_ - receive_begin_ < length) {
        const std::size_t n = ReadSome(receive_buffer_.data() + receive_end_, receive_buffer_.size() - receive_end_);
        if (n == 0) return false;
        receive_end_ += n;
    }
    return true;
}

bool FramedConnection::ReadExact(void* buffer, std::size_t length) {
    auto* bytes = static_cast<uint8_t*>(buffer);
    std::size_t done = 0;
    while (done < length) {
        const std::size_t left = length - done;
        if (receive_begin_ == receive_end_) {
            // A long read goes straight into the caller's buffer; a short one reads ahead.
            if (left >= kReadAheadBytes) {
                const std::size_t n = ReadSome(bytes + done, left);
                if (n == 0) return false;
                done += n;
                continue;
            }
            if (!BufferUnread(left)) return false;
        }
        const std::size_t take = std::min(left, receive_end_ - receive_begin_);
        std::copy_n(receive_buffer_.begin() + static_cast<std::ptrdiff_t>(receive_begin_), take, bytes + done);
        receive_begin_ += take;
        done += take;
    }
    return true;
}

bool FramedConnection::WriteAll(const void* data, std::size_t length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    std::size_t done = 0;
    while (done < length) {
        const int64_t n = socket_.Send(bytes + done, std::min(length - done, kSendStepBytes));
        if (n <= 0) {
            Fail(Direction::kSend, "socket write failed");
            return false;
        }
        done += static_cast<std::size_t>(n);
        bytes_sent_at_.store(SteadyNowNanos(), std::memory_order_relaxed);
    }
    return true;
}

bool FramedConnection::BeginSend(std::size_t payload_size, uint32_t* length) {
    BeginCall(Direction::kSend);
    if (!socket_.IsValid()) return false;

    // A payload beyond 32 bits must not wrap into a small length: clamp, so the size check
    // refuses it.
    *length = static_cast<uint32_t>(std::min<std::size_t>(payload_size, std::numeric_limits<uint32_t>::max()));
    if (!CheckFramePayloadSize(*length)) {
        Fail(Direction::kSend, "payload too large");
        return false;
    }
    // Counted before anything of the frame is written.
    if (!CheckRateWindow(sent_in_window_, send_window_start_)) {
        Fail(Direction::kSend, "send rate limit exceeded");
        return false;
    }
    return true;
}

bool FramedConnection::SendFrame(const Message& message) {
    uint32_t length = 0;
    if (!BeginSend(message.payload.size(), &length)) return false;
    const auto header = SerializeFrameHeader(FrameHeader{magic_, message.type, length});
    if (!WriteAll(header.data(), header.size())) return false;
    return length == 0 || WriteAll(message.payload.data(), length);
}

bool FramedConnection::SendFrameInPlace(uint16_t type, std::span<uint8_t> frame) {
    if (frame.size() < kFrameHeaderSize) return false;  // a caller's mistake, not a wire event
    uint32_t length = 0;
    if (!BeginSend(frame.size() - kFrameHeaderSize, &length)) return false;
    const auto header = SerializeFrameHeader(FrameHeader{magic_, type, length});
    std::copy(header.begin(), header.end(), frame.begin());
    return WriteAll(frame.data(), frame.size());
}

bool FramedConnection::ReceiveFrame(Message* out) {
    if (out == nullptr) {
        BeginCall(Direction::kReceive);
        return false;
    }
    uint16_t type = 0;
    std::span<const uint8_t> payload;
    const bool received = ReceiveFrameView(&type, &payload);
    // A frame refused by the rate limit was read whole and lands in *out as well.
    out->type = type;
    out->payload.assign(payload.begin(), payload.end());
    return received;
}

bool FramedConnection::ReceiveFrameView(uint16_t* type, std::span<const uint8_t>* payload) {
    BeginCall(Direction::kReceive);
    if (type == nullptr || payload == nullptr || !socket_.IsValid()) return false;
    ShrinkReceiveBuffer();  // the previous frame's view ends here

    if (!BufferUnread(kFrameHeaderSize)) return false;
    const auto raw = std::span<const uint8_t>(receive_buffer_).subspan(receive_begin_).first<kFrameHeaderSize>();
    uint32_t frame_type = 0;
    uint32_t length = 0;
    if (!DecodeFrameHeader(ParseFrameHeader(raw), magic_, &frame_type, &length)) {
        Fail(Direction::kReceive, "invalid frame header (bad magic)");
        return false;
    }
    // Checked before the receive buffer may grow to the length.
    if (!CheckFramePayloadSize(length)) {
        Fail(Direction::kReceive, "payload too large");
        return false;
    }
    if (!BufferUnread(kFrameHeaderSize + length)) return false;
    const auto frame = std::span<const uint8_t>(receive_buffer_).subspan(receive_begin_ + kFrameHeaderSize, length);
    receive_begin_ += kFrameHeaderSize + length;
    *type = static_cast<uint16_t>(frame_type);
    *payload = frame;

    // Counted only once the whole frame is in, so the stream stays in step; a refused frame
    // is not delivered (the call fails, though the view shows the frame).
    if (!CheckRateWindow(received_in_window_, receive_window_start_)) {
        Fail(Direction::kReceive, "receive rate limit exceeded");
        return false;
    }
    return true;
}

}  // namespace brivane::net
