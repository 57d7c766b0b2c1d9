#ifndef BRIVANE_NET_TIME_OFFSETS_H
#define BRIVANE_NET_TIME_OFFSETS_H

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace brivane::net {

// How far peers' clocks are from ours, for information only: nothing adjusts the local clock
// or any consensus check by it. Holds the most recent kMaxSamples samples in arrival order.
// Thread-safe; the mutex is an innermost lock.
class TimeOffsets {
public:
    static constexpr std::size_t kMaxSamples = 200;

    constexpr TimeOffsets() = default;
    TimeOffsets(const TimeOffsets&) = delete;
    TimeOffsets& operator=(const TimeOffsets&) = delete;

    // Adds one sample in seconds, dropping the oldest when the store is full.
    void Add(int64_t seconds);

    // The median after dropping the n/5 smallest and n/5 largest samples (none when n <= 4);
    // the mean of the two middle values for an even count, truncated toward zero. 0 when empty.
    int64_t GetMedian() const;

private:
    mutable std::mutex mutex_;
    std::vector<int64_t> offsets_;  // oldest first, at most kMaxSamples
};

// The process-wide store, filled by completed version handshakes.
TimeOffsets& GetTimeOffsets();
void AddTimeOffset(int64_t seconds);
int64_t GetMedianTimeOffset();

// peer_time - local_time in seconds, saturated to the int64 range: a peer's timestamp is
// untrusted wire data, and the plain difference can overflow.
int64_t ClockOffset(int64_t peer_time, int64_t local_time);

}  // namespace brivane::net

#endif  // BRIVANE_NET_TIME_OFFSETS_H
