/*
 * Puts a time limit on blocking socket calls. The constructor fixes one end point, and before each
 * receive or send Arm cuts the socket's time-out to what is left until then, so all calls through
 * one object draw on the same budget.
 */
#include "rpc/http/http_deadline_io.h"

#include <algorithm>

namespace brivane::rpc {
namespace {

using Clock = std::chrono::steady_clock;

std::optional<Clock::time_point> DeadlineFor(int32_t io_timeout_ms) {
    if (io_timeout_ms <= 0) return std::nullopt;
    // Widened to 64 bits before multiplying, so a large time-out cannot overflow. 2000 ms gives a
    // deadline 12 s ahead.
    return Clock::now() + std::chrono::milliseconds(int64_t{io_timeout_ms} * HttpDeadlineIo::kDeadlineFactor);
}

}  // namespace

HttpDeadlineIo::HttpDeadlineIo(net::Socket& socket, int32_t io_timeout_ms)
    : socket_(socket), io_timeout_ms_(io_timeout_ms), deadline_(DeadlineFor(io_timeout_ms)) {}

bool HttpDeadlineIo::Arm() {
    if (!deadline_) return true;
    // Rounded up, so 0.3 ms left counts as 1 ms and not as expired.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
    if (left <= 0) return false;
    // At least 1 ms: a time-out of 0 would mean "no limit" to the socket.
    const int ms = static_cast<int>(std::min<int64_t>(left, io_timeout_ms_));
    if (ms != armed_ms_) {
        socket_.SetTimeouts(ms);
        armed_ms_ = ms;
    }
    return true;
}

int64_t HttpDeadlineIo::Recv(void* buffer, std::size_t capacity) {
    if (!Arm()) return -1;
    return socket_.Recv(buffer, capacity);
}

bool HttpDeadlineIo::SendAll(std::string_view bytes) {
    while (!bytes.empty()) {
        // Armed again for each partial send, since earlier ones used up time.
        if (!Arm()) return false;
        const int64_t sent = socket_.Send(bytes.data(), bytes.size());
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

}  // namespace brivane::rpc
