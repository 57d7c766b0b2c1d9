#ifndef BRIVANE_TEST_NET_THROTTLED_PIPE_H
#define BRIVANE_TEST_NET_THROTTLED_PIPE_H

// A relay between one loopback client and a listener that takes what the listener side sends at
// a rate the test sets, the way a peer on a slow link, or one that stops reading, takes it: the
// node under test sees an ordinary connection whose far end drains slowly. What the client sends
// is passed on at once.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

#include "net/socket.h"

namespace brivane::net::test {

class ThrottledPipe {
public:
    // Dials the listener at `target_port` now; the client is accepted on port().
    explicit ThrottledPipe(uint16_t target_port) {
        listener_.Listen("127.0.0.1", 0, 1);
        upstream_.Connect("127.0.0.1", target_port, true);
        relay_ = std::thread([this] { Run(); });
    }
    ThrottledPipe(const ThrottledPipe&) = delete;
    ThrottledPipe& operator=(const ThrottledPipe&) = delete;
    ~ThrottledPipe() {
        stop_.store(true);
        listener_.Shutdown();
        upstream_.Shutdown();
        {
            std::lock_guard lock(client_mutex_);
            client_.Shutdown();
        }
        relay_.join();
        if (forward_.joinable()) forward_.join();
    }

    [[nodiscard]] uint16_t port() const { return listener_.GetLocalPort(); }
    // From now on the listener side's bytes are taken at `bytes_per_second` (0: none at all); until
    // the first call, as fast as they come.
    void SetRate(int64_t bytes_per_second) {
        std::lock_guard lock(rate_mutex_);
        rate_ = bytes_per_second;
        rate_since_ = Now();
        taken_at_rate_change_ = taken_.load();
    }
    // Bytes taken from the listener side so far.
    [[nodiscard]] int64_t Taken() const { return taken_.load(); }

private:
    static constexpr std::size_t kReadBytes = 4096;

    static int64_t Now() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    // Bytes the rate allows to take now; unlimited before SetRate.
    int64_t Allowed() {
        std::lock_guard lock(rate_mutex_);
        if (rate_ < 0) return static_cast<int64_t>(kReadBytes);
        const int64_t earned = rate_ * (Now() - rate_since_) / 1'000'000'000;
        return taken_at_rate_change_ + earned - taken_.load();
    }

    void Run() {
        {
            Socket accepted = listener_.Accept(5000);
            std::lock_guard lock(client_mutex_);
            client_ = std::move(accepted);
        }
        if (stop_.load()) return;
        forward_ = std::thread([this] {
            std::array<uint8_t, kReadBytes> buffer{};
            for (;;) {
                const int64_t n = client_.Recv(buffer.data(), buffer.size());
                if (n <= 0 || !upstream_.SendAll(buffer.data(), static_cast<std::size_t>(n))) break;
            }
            upstream_.Shutdown();
        });
        std::array<uint8_t, kReadBytes> buffer{};
        while (!stop_.load()) {
            const int64_t allowed = Allowed();
            if (allowed <= 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            const auto want = static_cast<std::size_t>(std::min<int64_t>(allowed, static_cast<int64_t>(kReadBytes)));
            const int64_t n = upstream_.Recv(buffer.data(), want);
            if (n <= 0 || !client_.SendAll(buffer.data(), static_cast<std::size_t>(n))) break;
            taken_ += n;
        }
        client_.Shutdown();
    }

    Socket listener_;
    Socket upstream_;
    // Set once by the relay thread, under client_mutex_, before the forwarding thread starts;
    // the destructor shuts it down under the same lock.
    std::mutex client_mutex_;
    Socket client_;
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> taken_{0};
    // Guards the rate and the point it was set from.
    std::mutex rate_mutex_;
    int64_t rate_ = -1;
    int64_t rate_since_ = 0;
    int64_t taken_at_rate_change_ = 0;
    std::thread relay_;
    std::thread forward_;
};

}  // namespace brivane::net::test

#endif  // BRIVANE_TEST_NET_THROTTLED_PIPE_H
