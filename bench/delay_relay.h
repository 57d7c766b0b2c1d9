/*
 * Listens on a free loopback port, takes one connection, opens a second one to the target and
 * pumps bytes between them with four threads. Each direction has a Lane: a Read thread queues what
 * it receives with a due time, and a Write thread sends it on when that time comes. Reading goes
 * on while earlier chunks wait, so the delay adds latency without holding the link to one chunk at
 * a time.
 */
#ifndef BRIVANE_BENCH_DELAY_RELAY_H
#define BRIVANE_BENCH_DELAY_RELAY_H

// A loopback link that holds every byte back a while: the benchmarks put it between a follower
// and the peer it follows, in-process nodes and real processes alike.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace brivane::bench {

using FollowClock = std::chrono::steady_clock;

// Without TCP_NODELAY the kernel could hold small writes back to merge them, adding delay beyond
// the one configured. SOCK_CLOEXEC keeps the descriptor out of programs the process starts, which
// could otherwise hold the connection open.
inline int TcpSocket() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

inline sockaddr_in Loopback4(const char* ip, uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &address.sin_addr);
    return address;
}

// Forwards one connection to 127.0.0.1:target, delivering every chunk read in either direction
// `delay` after it was read; or, given two delays, every chunk from the connecting side `up`
// after it was read and every chunk from the target `down` after it was read.
class DelayRelay {
public:
    DelayRelay(uint16_t target, std::chrono::milliseconds delay) : DelayRelay(target, delay, delay) {}
    DelayRelay(uint16_t target, std::chrono::milliseconds up, std::chrono::milliseconds down)
        : target_(target), up_delay_(up), down_delay_(down) {
        listener_ = TcpSocket();
        const int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address = Loopback4("127.0.0.1", 0);
        socklen_t length = sizeof address;
        // Port 0 lets the kernel pick a free port, and getsockname overwrites the address with the
        // one chosen. The socket listens before the constructor returns, so a client may connect
        // even before Accept runs.
        if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 1) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("relay listen");
        }
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { Accept(); });
    }
    ~DelayRelay() {
        // Set before the wake-ups, so a woken thread finds it. The descriptors are only shut down
        // at first and closed after the joins, since a closed number could be reused while a
        // thread still used it.
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        for (const int fd : {client_.load(), server_.load()}) {
            if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& lane : lanes_) {
            // stopping_ is set without this mutex. Taking it here means a writer either has yet to
            // test its condition, and will see the flag, or is already waiting and gets the
            // notification.
            std::lock_guard lock(lane->mutex);
            lane->cv.notify_all();
        }
        // Accept fills threads_, so it has to end before that vector is walked.
        if (acceptor_.joinable()) acceptor_.join();
        for (std::thread& thread : threads_) thread.join();
        for (const int fd : {listener_, client_.load(), server_.load()}) {
            if (fd >= 0) ::close(fd);
        }
    }
    DelayRelay(const DelayRelay&) = delete;
    DelayRelay& operator=(const DelayRelay&) = delete;

    uint16_t Port() const { return port_; }

private:
    struct Lane {
        std::mutex mutex;
        std::condition_variable cv;
        // The delay is fixed per lane and the clock is steady, so due times never decrease and the
        // front chunk is the next to send.
        std::deque<std::pair<FollowClock::time_point, std::vector<uint8_t>>> chunks;
        bool closed = false;
    };

    // Serves a single connection. The target is dialled only then, so it must be listening when a
    // client connects, not when the relay is built.
    void Accept() {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0 || stopping_) {
            if (client >= 0) ::close(client);
            return;
        }
        const int one = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const int server = TcpSocket();
        const sockaddr_in address = Loopback4("127.0.0.1", target_);
        // Closing the client lets it see the connection end. client_ and server_ are still -1
        // here, so the destructor does not close these descriptors again.
        if (::connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(client);
            ::close(server);
            return;
        }
        client_ = client;
        server_ = server;
        lanes_.push_back(std::make_unique<Lane>());
        lanes_.push_back(std::make_unique<Lane>());
        Lane* up = lanes_[0].get();
        Lane* down = lanes_[1].get();
        threads_.emplace_back([this, client, up] { Read(client, *up, up_delay_); });
        threads_.emplace_back([this, server, up] { Write(server, *up); });
        threads_.emplace_back([this, server, down] { Read(server, *down, down_delay_); });
        threads_.emplace_back([this, client, down] { Write(client, *down); });
    }

    void Read(int from, Lane& lane, std::chrono::milliseconds delay) {
        std::vector<uint8_t> buffer(65536);
        while (!stopping_) {
            const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
            if (n <= 0) break;
            std::lock_guard lock(lane.mutex);
            // With a delay of 50 ms, chunks read at 0 and 10 ms fall due at 50 and 60 ms, not at
            // 50 and 100.
            lane.chunks.emplace_back(FollowClock::now() + delay,
                                     std::vector<uint8_t>(buffer.begin(), buffer.begin() + n));
            lane.cv.notify_all();
        }
        // Reached at end of stream, on an error and on stopping alike, so the writer is not left
        // waiting for more.
        std::lock_guard lock(lane.mutex);
        lane.closed = true;
        lane.cv.notify_all();
    }

    void Write(int to, Lane& lane) {
        while (true) {
            std::vector<uint8_t> chunk;
            {
                std::unique_lock lock(lane.mutex);
                lane.cv.wait(lock, [&] { return stopping_ || lane.closed || !lane.chunks.empty(); });
                // Unless stopping, an empty queue here means the lane is closed and drained; a
                // closed lane with chunks left keeps sending them. Leaving the loop shuts down
                // only the sending side, which passes the end of stream on while the other
                // direction runs.
                if (stopping_ || lane.chunks.empty()) break;
                const FollowClock::time_point due = lane.chunks.front().first;
                if (FollowClock::now() < due) {
                    // A newly queued chunk does not cut this wait short, as it falls due no
                    // earlier than the front one.
                    lane.cv.wait_until(lock, due, [&] { return stopping_.load(); });
                    continue;
                }
                chunk = std::move(lane.chunks.front().second);
                lane.chunks.pop_front();
            }
            // send may take only part of a chunk, so the rest is offered again. The lane is
            // unlocked meanwhile, so a slow receiver does not keep the reader from queueing.
            std::size_t sent = 0;
            while (sent < chunk.size()) {
                const ssize_t n = ::send(to, chunk.data() + sent, chunk.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) return;
                sent += static_cast<std::size_t>(n);
            }
        }
        ::shutdown(to, SHUT_WR);
    }

    uint16_t target_;
    std::chrono::milliseconds up_delay_;
    std::chrono::milliseconds down_delay_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> client_{-1};
    std::atomic<int> server_{-1};
    // Held by pointer because a Lane, with its mutex, cannot be moved, and the threads keep its
    // address.
    std::vector<std::unique_ptr<Lane>> lanes_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace brivane::bench

#endif  // BRIVANE_BENCH_DELAY_RELAY_H
