#ifndef BRIVANE_RPC_HTTP_RATE_LIMIT_H
#define BRIVANE_RPC_HTTP_RATE_LIMIT_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string_view>

namespace brivane::rpc {

// Calls per fixed one-second window. The window starts with the first counted call and a new
// one starts with the first call a second or more after it; refused calls are not counted.
// A limit of 0 lets every call pass.
class RateLimiter {
public:
    static constexpr int64_t kWindowNanos = 1'000'000'000;

    explicit RateLimiter(uint32_t limit) : limit_(limit) {}
    RateLimiter(const RateLimiter&) = delete;
    RateLimiter& operator=(const RateLimiter&) = delete;

    void SetLimit(uint32_t limit) { limit_.store(limit, std::memory_order_relaxed); }
    [[nodiscard]] uint32_t Limit() const { return limit_.load(std::memory_order_relaxed); }

    // Counts one call at `now_nanos` (a steady-clock reading, never 0) and tells whether it
    // passes.
    bool TryAcquire(int64_t now_nanos);

private:
    std::atomic<uint32_t> limit_;
    // Guards only count_ and window_start_; nothing else is called while it is held.
    std::mutex mutex_;
    uint32_t count_ = 0;
    int64_t window_start_ = 0;  // 0: no window yet
};

// Replaces the process-wide limits of the block-template and block-submission methods; 0
// means unlimited. Called once at start-up before requests arrive; until then they are 5 and 10.
void SetRpcRateLimits(uint32_t template_calls_per_second, uint32_t submit_calls_per_second);

// Applies the limiter of `method` when it has one: throws RpcError -32005 or -32006 when the
// call is refused. Other methods pass untouched.
void CheckRpcRateLimit(std::string_view method);

}  // namespace brivane::rpc

#endif  // BRIVANE_RPC_HTTP_RATE_LIMIT_H
