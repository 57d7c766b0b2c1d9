// A follower whose only honest peer is 50 ms away (each way, through a relay that holds every
// byte back that long) follows 20 new blocks, one at a time: once undisturbed, and once while a
// peer close by races every requested block with a copy whose body does not match its header.
// Reports both times and their ratio; the attacked run should cost little more than the other.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "config/current_network.h"
#include "net/framed_connection.h"
#include "net/message.h"
#include "net/peer_manager.h"
#include "net/peer_session.h"
#include "net/socket.h"
#include "node/block_sync.h"
#include "node/chain_state.h"
#include "primitives/block_serialize.h"
// Shares the block builder of the chain processing tests (test/ is on the include path).
#include "node/chain_processing_util.h"

namespace brivane::net {
// The kernel-chosen port of a listening manager (the same definition as the sync benchmark's).
struct PeerManagerTestAccess {
    static uint16_t ListenPort(PeerManager& manager) { return manager.listener_.GetSocket().GetLocalPort(); }
};
}  // namespace brivane::net

namespace {

using namespace brivane;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint32_t kFollowed = 20;
constexpr auto kOneWayDelay = 50ms;
constexpr auto kBlockDeadline = 60s;


config::NetworkConfig Loopback(const std::filesystem::path& dir) { return bench::LoopbackNetworkConfig(0, 0, dir.string()); }

int TcpSocket() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

sockaddr_in Loopback4(const char* ip, uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &address.sin_addr);
    return address;
}

// Forwards one connection to 127.0.0.1:target, delivering every chunk read in either direction
// `delay` after it was read.
class DelayRelay {
public:
    DelayRelay(uint16_t target, std::chrono::milliseconds delay) : target_(target), delay_(delay) {
        listener_ = TcpSocket();
        const int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address = Loopback4("127.0.0.1", 0);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 1) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("relay listen");
        }
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { Accept(); });
    }
    ~DelayRelay() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        for (const int fd : {client_.load(), server_.load()}) {
            if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& lane : lanes_) {
            std::lock_guard lock(lane->mutex);
            lane->cv.notify_all();
        }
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
        std::deque<std::pair<Clock::time_point, std::vector<uint8_t>>> chunks;
        bool closed = false;
    };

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
        threads_.emplace_back([this, client, up] { Read(client, *up); });
        threads_.emplace_back([this, server, up] { Write(server, *up); });
        threads_.emplace_back([this, server, down] { Read(server, *down); });
        threads_.emplace_back([this, client, down] { Write(client, *down); });
    }

    void Read(int from, Lane& lane) {
        std::vector<uint8_t> buffer(65536);
        while (!stopping_) {
            const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
            if (n <= 0) break;
            std::lock_guard lock(lane.mutex);
            lane.chunks.emplace_back(Clock::now() + delay_,
                                     std::vector<uint8_t>(buffer.begin(), buffer.begin() + n));
            lane.cv.notify_all();
        }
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
                if (stopping_ || lane.chunks.empty()) break;
                const Clock::time_point due = lane.chunks.front().first;
                if (Clock::now() < due) {
                    lane.cv.wait_until(lock, due, [&] { return stopping_.load(); });
                    continue;
                }
                chunk = std::move(lane.chunks.front().second);
                lane.chunks.pop_front();
            }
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
    std::chrono::milliseconds delay_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> client_{-1};
    std::atomic<int> server_{-1};
    std::vector<std::unique_ptr<Lane>> lanes_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

// A node: chain state, listening peer manager and sync manager, started.
struct Node {
    explicit Node(const char* name) : dir(bench::FreshDir(name)) {
        std::string error;
        if (!chain.Initialize(&error)) throw std::runtime_error(error);
        sync.Start();
        if (!peers.Start()) throw std::runtime_error("peer manager did not start");
    }
    ~Node() {
        sync.Stop();
        peers.Stop();
        std::filesystem::remove_all(dir);
    }
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    std::filesystem::path dir;
    node::ChainState chain{(dir / "blocks.dat").string(), (dir / "utxo.dat").string()};
    net::PeerManager peers{Loopback(dir / "p2p")};
    node::BlockSyncManager sync{chain, &peers};
};

// A peer at 127.0.0.2 that sends a copy of the block being followed, with one dov taken off its
// coinbase (so the merkle root no longer fits the header), every few milliseconds for as long
// as the follower keeps the connection.
class BadCopySender {
public:
    BadCopySender(uint16_t port, const std::vector<primitives::CBlock>& blocks, const std::atomic<std::size_t>& current)
        : blocks_(blocks), current_(current) {
        const int fd = TcpSocket();
        const sockaddr_in source = Loopback4("127.0.0.2", 0);
        const sockaddr_in target = Loopback4("127.0.0.1", port);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0 ||
            ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
            ::close(fd);
            throw std::runtime_error("attacker connect");
        }
        session_ = std::make_shared<net::PeerSession>(net::FramedConnection(net::Socket(static_cast<uint64_t>(fd))), true);
        if (!session_->PerformHandshake(Loopback(""), net::kProtocolVersion)) throw std::runtime_error("attacker handshake");
        // Reads (and drops) what the follower sends, so its sends never wait on us.
        reader_ = std::thread([this] {
            net::Message message;
            while (session_->Receive(&message)) {
            }
        });
        sender_ = std::thread([this] { Run(); });
    }
    ~BadCopySender() {
        stop_ = true;
        sender_.join();
        session_->Close();
        reader_.join();
    }
    BadCopySender(const BadCopySender&) = delete;
    BadCopySender& operator=(const BadCopySender&) = delete;

    uint64_t Sent() const { return sent_.load(); }

private:
    void Run() {
        while (!stop_) {
            primitives::CBlock copy = blocks_[current_.load()];
            copy.vtx[0].vout[0].value -= 1;
            std::vector<uint8_t> bytes;
            primitives::SerializeBlock(copy, bytes);
            if (!session_->Send(net::MakeBlockMessage(bytes))) return;
            sent_.fetch_add(1);
            std::this_thread::sleep_for(5ms);
        }
    }

    const std::vector<primitives::CBlock>& blocks_;
    const std::atomic<std::size_t>& current_;
    std::shared_ptr<net::PeerSession> session_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> sent_{0};
    std::thread reader_;
    std::thread sender_;
};

struct FollowResult {
    double seconds = 0;
    uint64_t bad_copies = 0;
};

// The honest peer finds the blocks one after another, each as soon as the follower holds the
// one before, and announces each; the time until the follower holds all of them.
FollowResult Follow(const std::vector<primitives::CBlock>& blocks, bool attacked) {
    Node source("brivo_bad_copy_bench_source_");
    Node follower("brivo_bad_copy_bench_follower_");
    DelayRelay relay(net::PeerManagerTestAccess::ListenPort(source.peers), kOneWayDelay);
    std::string error;
    if (!follower.peers.Connect("127.0.0.1", relay.Port(), &error, false)) throw std::runtime_error("connect: " + error);
    const auto settle = Clock::now() + 10s;
    while (follower.sync.GetPeerStats().empty() || source.sync.GetPeerStats().empty()) {
        if (Clock::now() > settle) throw std::runtime_error("no session");
        std::this_thread::sleep_for(1ms);
    }
    // The opening header exchange crosses the relay before the first block.
    std::this_thread::sleep_for(4 * kOneWayDelay);

    std::atomic<std::size_t> current{0};
    std::unique_ptr<BadCopySender> attacker;
    if (attacked) {
        attacker = std::make_unique<BadCopySender>(net::PeerManagerTestAccess::ListenPort(follower.peers), blocks, current);
    }
    const auto start = Clock::now();
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        current = i;
        if (!source.chain.ProcessBlock(blocks[i], &error)) throw std::runtime_error(error);
        source.peers.BroadcastInv({net::InvItem{static_cast<uint32_t>(net::InvType::Block), blocks[i].GetHash()}});
        const auto deadline = Clock::now() + kBlockDeadline;
        while (follower.chain.GetHeight() < i + 1) {
            if (Clock::now() > deadline) throw std::runtime_error("the follower did not get block " + std::to_string(i + 1));
            std::this_thread::sleep_for(1ms);
        }
    }
    FollowResult result;
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (attacker) result.bad_copies = attacker->Sent();
    return result;
}

void BM_FollowDelayedPeerAgainstBadCopies(benchmark::State& state) {
    config::SelectNetwork(config::NetworkId::regtest);
    const std::vector<primitives::CBlock> blocks = bench::MineRegtestChain(kFollowed, /*tag=*/7);
    for (auto _ : state) {
        const FollowResult plain = Follow(blocks, false);
        const FollowResult attacked = Follow(blocks, true);
        state.SetIterationTime(plain.seconds + attacked.seconds);
        state.counters["plain_ms"] = plain.seconds * 1000;
        state.counters["attacked_ms"] = attacked.seconds * 1000;
        state.counters["ratio"] = attacked.seconds / plain.seconds;
        state.counters["bad_copies_sent"] = static_cast<double>(attacked.bad_copies);
    }
}

}  // namespace

BENCHMARK(BM_FollowDelayedPeerAgainstBadCopies)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
