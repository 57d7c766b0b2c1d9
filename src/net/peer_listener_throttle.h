#ifndef BRIVANE_NET_PEER_LISTENER_THROTTLE_H
#define BRIVANE_NET_PEER_LISTENER_THROTTLE_H

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace brivane::net {

// Steady-clock nanoseconds after which a throttle or refusal-log window has ended: a new
// window starts once more than this has passed since the current one began.
inline constexpr int64_t kInboundWindowNanos = 9'999'999'999;

// Rate limit of inbound connections per host and per /24 group, in fixed 10 s windows. Not
// thread-safe: the peer manager keeps it under its peers mutex. Times are steady-clock
// nanoseconds.
class InboundThrottle {
public:
    static constexpr uint64_t kMaxPerHost = 8;
    static constexpr uint64_t kMaxPerGroup = 32;
    // A map with more keys than this is emptied before its next use, which bounds memory at
    // the cost of forgetting every count.
    static constexpr std::size_t kMaxKeys = 4096;

    struct Entry {
        int64_t window_start = 0;  // 0 = no window yet
        uint64_t count = 0;
    };

    // Counts one connection from `host` in `group`. Refused by the host limit: the group is not
    // counted. Refused by the group limit: the host count keeps its increment.
    bool Admit(const std::string& host, const std::string& group, int64_t now);

    [[nodiscard]] std::size_t HostKeys() const { return hosts_.size(); }
    [[nodiscard]] std::size_t GroupKeys() const { return groups_.size(); }
    [[nodiscard]] std::optional<Entry> HostEntry(const std::string& host) const;
    [[nodiscard]] std::optional<Entry> GroupEntry(const std::string& group) const;

private:
    std::unordered_map<std::string, Entry> hosts_;
    std::unordered_map<std::string, Entry> groups_;
};

// Keeps the inbound refusal lines down to one per 10 s window. Every refusal counts; the first
// one after a window has ended opens a new window and gets a line, which tells how many
// refusals (itself included) came since the previous line. Not thread-safe: the peer manager
// keeps it under its peers mutex.
class RefusalLog {
public:
    // Counts one refusal. Returns the line to print ("message", then " (N drops in last 10s)"
    // when N is above 1, then a line feed), or nothing inside a window.
    std::optional<std::string> Refuse(const std::string& message, int64_t now);

private:
    uint64_t drops_ = 0;
    std::optional<int64_t> window_start_;
};

}  // namespace brivane::net

#endif  // BRIVANE_NET_PEER_LISTENER_THROTTLE_H
