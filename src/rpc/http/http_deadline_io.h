#ifndef BRIVANE_RPC_HTTP_HTTP_DEADLINE_IO_H
#define BRIVANE_RPC_HTTP_HTTP_DEADLINE_IO_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "net/socket.h"

namespace brivane::rpc {

// Reads or writes on one accepted connection under two limits: each call waits at most the
// per-call time-out, and all calls made through one object end by one deadline of
// kDeadlineFactor time-outs from its construction. A client that trickles one byte just
// before every time-out therefore cannot hold the (single) server thread longer than the
// deadline. A time-out of 0 or less means neither limit applies.
//
// Not thread-safe; the socket may be shut down from another thread to end a blocked call.
class HttpDeadlineIo {
public:
    static constexpr int64_t kDeadlineFactor = 6;

    HttpDeadlineIo(net::Socket& socket, int32_t io_timeout_ms);
    HttpDeadlineIo(const HttpDeadlineIo&) = delete;
    HttpDeadlineIo& operator=(const HttpDeadlineIo&) = delete;

    // One receive of at most `capacity` bytes: 0 when the client closed, -1 on an error, an
    // expired time-out or a passed deadline.
    int64_t Recv(void* buffer, std::size_t capacity);
    // Writes every byte, resuming after short writes; false as soon as one send fails, times
    // out or the deadline has passed.
    bool SendAll(std::string_view bytes);

private:
    using Clock = std::chrono::steady_clock;

    // Sets the socket's time-outs to what is left of the per-call limit and the deadline;
    // false once the deadline has passed.
    bool Arm();

    net::Socket& socket_;
    const int32_t io_timeout_ms_;
    const std::optional<Clock::time_point> deadline_;  // none when there is no time-out
    int armed_ms_ = 0;  // the time-out last set on the socket (0: none), to skip repeats
};

}  // namespace brivane::rpc

#endif  // BRIVANE_RPC_HTTP_HTTP_DEADLINE_IO_H
