#ifndef BRIVANE_BENCH_FOLLOWER_WATCH_H
#define BRIVANE_BENCH_FOLLOWER_WATCH_H

// Watching a real follower process keep up with a real miner process (both test::RpcNode): RPC
// calls to either, the follower's height polled to time each block, and its log stamped with
// the moment each line appeared.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "primitives/block.h"
#include "primitives/block_serialize.h"
#include "util/hex.h"
// The end-to-end tests' process and RPC helpers (test/ is on the include path).
#include "daemon/brivod_process.h"
#include "daemon/e2e_util.h"

namespace brivane::bench {

using WatchClock = std::chrono::steady_clock;

// The result of an RPC call to `node`; throws with the reply when the call failed.
inline nlohmann::json Call(const test::RpcNode& node, const std::string& method, const nlohmann::json& params) {
    const nlohmann::json reply = test::CallRpc(node.rpc_port(), node.CookieCredentials(), method, params);
    if (!reply.is_object() || !reply.contains("result") || (reply.contains("error") && !reply["error"].is_null())) {
        throw std::runtime_error(method + ": " + reply.dump());
    }
    return reply["result"];
}

// The node's height; 0 when it does not answer.
inline uint64_t Height(const test::RpcNode& node) {
    const nlohmann::json reply =
        test::CallRpc(node.rpc_port(), node.CookieCredentials(), "getblockcount", nlohmann::json::array());
    return reply.is_object() && reply.contains("result") ? reply["result"].get<uint64_t>() : 0;
}

// Hands `node` a block, as a miner that found it would.
inline void Submit(const test::RpcNode& node, const primitives::CBlock& block) {
    std::vector<uint8_t> bytes;
    primitives::SerializeBlock(block, bytes);
    (void)Call(node, "submitblock", nlohmann::json::array({util::HexEncode(bytes)}));
}

// When BRIVO_BENCH_LOG_DIR names a folder: the follower's standard error, each line stamped with the
// seconds since the recorder started at which it was seen (polled every 20 ms), and the
// benchmark's own notes, written there as <name>.log when the recorder goes. Otherwise nothing.
class FollowerLog {
public:
    FollowerLog(const test::RpcNode& follower, const std::string& name) : origin_(WatchClock::now()) {
        const char* dir = std::getenv("BRIVO_BENCH_LOG_DIR");
        if (dir == nullptr || *dir == '\0') return;
        source_ = follower.dir() / "stderr.txt";
        target_ = std::filesystem::path(dir) / (name + ".log");
        thread_ = std::thread([this] {
            while (!stop_) {
                Poll();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    ~FollowerLog() {
        if (!thread_.joinable()) return;
        stop_ = true;
        thread_.join();
        Poll();
        std::error_code ignored;
        std::filesystem::create_directories(target_.parent_path(), ignored);
        std::ofstream(target_) << text_;
    }
    FollowerLog(const FollowerLog&) = delete;
    FollowerLog& operator=(const FollowerLog&) = delete;

    void Note(const std::string& line) {
        if (!thread_.joinable()) return;
        std::lock_guard lock(mutex_);
        Stamp("== " + line + "\n");
    }

private:
    void Poll() {
        const std::string content = test::ReadFileText(source_);
        std::lock_guard lock(mutex_);
        while (read_ < content.size()) {
            const std::size_t end = content.find('\n', read_);
            if (end == std::string::npos) break;
            Stamp(content.substr(read_, end + 1 - read_));
            read_ = end + 1;
        }
    }
    // Caller holds mutex_.
    void Stamp(const std::string& line) {
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "%8.3f ", std::chrono::duration<double>(WatchClock::now() - origin_).count());
        text_ += stamp + line;
    }

    const WatchClock::time_point origin_;
    std::filesystem::path source_;
    std::filesystem::path target_;
    std::atomic<bool> stop_{false};
    // Guards read_ and text_.
    std::mutex mutex_;
    std::size_t read_ = 0;
    std::string text_;
    std::thread thread_;
};

// How far a follower trailed the miner: per block found, the time until the follower held it.
struct Lag {
    double mean_s = 0;
    double longest_s = 0;
    uint64_t most_behind = 0;
    uint64_t unreached = 0;
};

// Polls the follower's height every 20 ms: when each block the miner found (Found) reached
// it, and how many blocks behind it was at most. Each block reached is noted in `log`.
class HeightWatch {
public:
    // `from`: the follower's height when the watch starts; `who` names the node in the log.
    HeightWatch(const test::RpcNode& follower, uint64_t from, FollowerLog& log, std::string who = "F")
        : follower_(follower), log_(log), who_(std::move(who)), seen_(from) {
        thread_ = std::thread([this] { Run(); });
    }
    ~HeightWatch() { Stop(); }
    HeightWatch(const HeightWatch&) = delete;
    HeightWatch& operator=(const HeightWatch&) = delete;

    void Found(uint64_t height) {
        std::lock_guard lock(mutex_);
        found_[height] = WatchClock::now();
        top_ = height;
    }
    bool Reached(uint64_t height) {
        std::lock_guard lock(mutex_);
        return seen_ >= height;
    }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // When the node first held the block at `height`, if it has.
    std::optional<WatchClock::time_point> ReachedAt(uint64_t height) {
        std::lock_guard lock(mutex_);
        const auto reached = reached_.find(height);
        if (reached == reached_.end()) return std::nullopt;
        return reached->second;
    }
    // Per block found: its lag (a block never reached counts as reached at `end`).
    Lag Measure(WatchClock::time_point end) {
        std::lock_guard lock(mutex_);
        Lag lag;
        double total = 0;
        for (const auto& [height, found] : found_) {
            const auto reached = reached_.find(height);
            if (reached == reached_.end()) ++lag.unreached;
            const WatchClock::time_point at = reached == reached_.end() ? end : reached->second;
            const double seconds = std::max(0.0, std::chrono::duration<double>(at - found).count());
            lag.longest_s = std::max(lag.longest_s, seconds);
            total += seconds;
        }
        lag.mean_s = found_.empty() ? 0 : total / static_cast<double>(found_.size());
        lag.most_behind = most_behind_;
        return lag;
    }

private:
    void Run() {
        while (!stop_) {
            const uint64_t height = Height(follower_);
            const auto now = WatchClock::now();
            {
                std::lock_guard lock(mutex_);
                for (; seen_ < height; ++seen_) {
                    reached_[seen_ + 1] = now;
                    log_.Note(who_ + " holds " + std::to_string(seen_ + 1));
                }
                if (top_ > height) most_behind_ = std::max(most_behind_, top_ - height);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    const test::RpcNode& follower_;
    FollowerLog& log_;
    const std::string who_;
    std::atomic<bool> stop_{false};
    // Guards everything below.
    std::mutex mutex_;
    uint64_t seen_;
    uint64_t top_ = 0;
    uint64_t most_behind_ = 0;
    std::map<uint64_t, WatchClock::time_point> found_;
    std::map<uint64_t, WatchClock::time_point> reached_;
    std::thread thread_;
};

// How far `follower` trailed `leader` (another watched node it learns blocks from) over the
// blocks at `heights`: per block, the time from the leader holding it to the follower holding it.
// A block the follower never reached counts as reached at `end`, one the leader never reached is
// left out; most_behind is the follower's own.
inline Lag LagBehind(HeightWatch& follower, HeightWatch& leader, const std::vector<uint64_t>& heights,
                     WatchClock::time_point end) {
    Lag lag;
    double total = 0;
    std::size_t counted = 0;
    for (const uint64_t height : heights) {
        const std::optional<WatchClock::time_point> held = leader.ReachedAt(height);
        if (!held) continue;
        const std::optional<WatchClock::time_point> reached = follower.ReachedAt(height);
        if (!reached) ++lag.unreached;
        const double seconds = std::max(0.0, std::chrono::duration<double>(reached.value_or(end) - *held).count());
        lag.longest_s = std::max(lag.longest_s, seconds);
        total += seconds;
        ++counted;
    }
    lag.mean_s = counted == 0 ? 0 : total / static_cast<double>(counted);
    lag.most_behind = follower.Measure(end).most_behind;
    return lag;
}

}  // namespace brivane::bench

#endif  // BRIVANE_BENCH_FOLLOWER_WATCH_H
