/*
 * Caps how often two groups of RPC methods may be called, each within its own one-second window.
 * CheckRpcRateLimit looks the method up in a fixed table and asks that row's limiter for a slot,
 * throwing the row's error when there is none. SetRpcRateLimits changes the same limiters, so a
 * new limit holds from the next call on.
 */
#include "rpc/http/rate_limit.h"

#include <array>
#include <chrono>

#include "rpc/rpc_error.h"

namespace brivane::rpc {
namespace {

struct LimitedMethods {
    std::array<std::string_view, 2> methods;
    int code;
    const char* message;
    RateLimiter* limiter;
};

// The two process-wide limiters: they outlive every RPC server object and start with the
// defaults that hold until SetRpcRateLimits runs.
RateLimiter& TemplateLimiter() {
    static RateLimiter limiter(5);
    return limiter;
}

RateLimiter& SubmitLimiter() {
    static RateLimiter limiter(10);
    return limiter;
}

// Both spellings in a row share one limiter: at a limit of 5, three calls by one name leave two
// for the other.
const std::array<LimitedMethods, 2>& LimitTable() {
    static const std::array<LimitedMethods, 2> table{{
        {{"getblocktemplate", "getblocktemplate_brv"},
         kRpcTemplateRateLimited,
         "getblocktemplate rate limit exceeded",
         &TemplateLimiter()},
        {{"submitblock", "submitblock_brv"}, kRpcSubmitRateLimited, "submitblock rate limit exceeded",
         &SubmitLimiter()},
    }};
    return table;
}

int64_t SteadyNanos() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    const int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    return nanos == 0 ? 1 : nanos;  // 0 marks "no window yet"
}

}  // namespace

bool RateLimiter::TryAcquire(int64_t now_nanos) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A window opened at 0.3 s still covers a call at 1.2 s; one at 1.3 s starts afresh.
    if (window_start_ == 0 || now_nanos - window_start_ >= kWindowNanos) {
        count_ = 0;
        window_start_ = now_nanos;
    }
    // Read once, so both tests below see the same limit even if SetLimit runs meanwhile.
    const uint32_t limit = Limit();
    if (limit != 0 && count_ >= limit) return false;
    ++count_;
    return true;
}

void SetRpcRateLimits(uint32_t template_calls_per_second, uint32_t submit_calls_per_second) {
    TemplateLimiter().SetLimit(template_calls_per_second);
    SubmitLimiter().SetLimit(submit_calls_per_second);
}

void CheckRpcRateLimit(std::string_view method) {
    for (const LimitedMethods& row : LimitTable()) {
        for (std::string_view name : row.methods) {
            if (name != method) continue;
            if (!row.limiter->TryAcquire(SteadyNanos())) ThrowRpcError(row.code, row.message);
            return;
        }
    }
}

}  // namespace brivane::rpc
