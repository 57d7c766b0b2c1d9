#include "net/time_offsets.h"

#include <algorithm>
#include <limits>

namespace brivane::net {

namespace {

// Constant-initialised, so it is usable before any dynamic initialiser runs.
constinit TimeOffsets g_time_offsets;

// (a + b) / 2 truncated toward zero, exact for every pair of int64 values.
int64_t TruncatedMean(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum / 2;
    // The sum overflows only when both share a sign; then the two remainders share it too, so
    // halving first and adding the halved remainders gives the same truncated result.
    return a / 2 + b / 2 + (a % 2 + b % 2) / 2;
}

}  // namespace

void TimeOffsets::Add(int64_t seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (offsets_.size() >= kMaxSamples) offsets_.erase(offsets_.begin());
    offsets_.push_back(seconds);
}

int64_t TimeOffsets::GetMedian() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (offsets_.empty()) return 0;
    std::vector<int64_t> sorted = offsets_;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    const std::size_t trim = n > 4 ? n / 5 : 0;
    const std::size_t first = trim;
    const std::size_t m = n - 2 * trim;
    const std::size_t mid = first + m / 2;
    if (m % 2 == 1) return sorted[mid];
    return TruncatedMean(sorted[mid - 1], sorted[mid]);
}

TimeOffsets& GetTimeOffsets() { return g_time_offsets; }

void AddTimeOffset(int64_t seconds) { g_time_offsets.Add(seconds); }

int64_t GetMedianTimeOffset() { return g_time_offsets.GetMedian(); }

int64_t ClockOffset(int64_t peer_time, int64_t local_time) {
    int64_t offset = 0;
    if (!__builtin_sub_overflow(peer_time, local_time, &offset)) return offset;
    // Overflow means the true difference lies beyond the range on the side of peer_time.
    return peer_time < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

}  // namespace brivane::net
