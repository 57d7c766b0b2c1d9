// How much of the time an honest inbound follower stays connected to a node whose inbound side
// is full of attackers that keep opening new connections: 32 attacker connections from 32 /24
// groups that answer every ping, and a new one every 250 ms, each taking a slot by eviction. The
// follower connected first and only downloads; when it loses its session it comes back 1 s
// later. Run once without attackers and once with them; the counter "connected_share" is the
// share of 50 ms samples in which the follower was in the node's peer table.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "config/network_config.h"
#include "net/message.h"
#include "net/message_type.h"
#include "net/peer_manager.h"
#include "net/peer_session.h"
#include "net/socket.h"

// The end-to-end tests' port reservation (test/ is on the include path).
#include "daemon/test_ports.h"

namespace {

using namespace brivane;
using namespace std::chrono_literals;

constexpr auto kMeasureFor = 20s;
constexpr int kAttackerGroups = 32;
constexpr auto kNewAttackerEvery = 250ms;
constexpr auto kFollowerComesBackAfter = 1s;

config::NetworkConfig PlaintextLoopback(uint16_t port) { return bench::LoopbackNetworkConfig(port, 1, ""); }

// A handshaken session to 127.0.0.1:port from `source` (any address of 127.0.0.0/8), or null.
std::shared_ptr<net::PeerSession> SessionFrom(const std::string& source, uint16_t port,
                                              const config::NetworkConfig& config) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
        ::close(fd);
        return nullptr;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto session = std::make_shared<net::PeerSession>(net::FramedConnection(net::Socket(static_cast<uint64_t>(fd))), true);
    if (!session->PerformHandshake(config, net::kProtocolVersion)) return nullptr;
    return session;
}

// Answers pings until the session ends.
void AnswerPings(net::PeerSession& session) {
    net::Message message;
    while (session.Receive(&message)) {
        uint64_t nonce = 0;
        if (message.type == static_cast<uint16_t>(net::MessageType::Ping) && net::ParsePingMessage(message, &nonce)) {
            session.Send(net::MakePongMessage(nonce));
        }
    }
}

// The node: a peer manager whose per-peer threads answer pings, pass pongs on (as block
// synchronisation does) and drop a peer whose session ended.
class Node {
public:
    Node() : port_(), manager_(PlaintextLoopback(port_.port()), Timings()) {
        manager_.SetOnPeerConnected([this](net::PeerManager::PeerInfo info, std::shared_ptr<net::PeerSession> session) {
            std::lock_guard lock(mutex_);
            threads_.emplace_back([this, id = info.id, session] {
                net::Message message;
                while (session->Receive(&message)) {
                    uint64_t nonce = 0;
                    if (message.type == static_cast<uint16_t>(net::MessageType::Ping) &&
                        net::ParsePingMessage(message, &nonce)) {
                        session->Send(net::MakePongMessage(nonce));
                    } else if (message.type == static_cast<uint16_t>(net::MessageType::Pong) &&
                               net::ParsePongMessage(message, &nonce)) {
                        manager_.NotePong(id, nonce);
                    }
                }
                manager_.Disconnect(id);
            });
        });
        if (!manager_.Start()) throw std::runtime_error("cannot listen");
    }
    ~Node() {
        manager_.Stop();
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            threads.swap(threads_);
        }
        for (auto& thread : threads) thread.join();
    }
    uint16_t port() const { return port_.port(); }
    bool Has(const std::string& address) const {
        for (const auto& peer : manager_.GetPeers()) {
            if (peer.address == address) return true;
        }
        return false;
    }

private:
    static net::PeerManager::Timings Timings() {
        net::PeerManager::Timings timings;
        timings.maintenance_period = 1s;  // round trips are measured within the run
        return timings;
    }

    test::ReservedPort port_;
    net::PeerManager manager_;
    std::mutex mutex_;
    std::vector<std::thread> threads_;
};

// Connects from 127.0.0.1, answers pings, and comes back a second after each loss.
class Follower {
public:
    Follower(uint16_t port, const config::NetworkConfig& config)
        : thread_([this, port, config] {
              while (!stop_.load()) {
                  auto session = SessionFrom("127.0.0.1", port, config);
                  if (session != nullptr) {
                      {
                          std::lock_guard lock(mutex_);
                          session_ = session;
                      }
                      if (!stop_.load()) AnswerPings(*session);
                  }
                  for (auto waited = 0ms; waited < kFollowerComesBackAfter && !stop_.load(); waited += 10ms) {
                      std::this_thread::sleep_for(10ms);
                  }
              }
          }) {}
    ~Follower() {
        stop_.store(true);
        {
            std::lock_guard lock(mutex_);
            if (session_ != nullptr) session_->Close();
        }
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::shared_ptr<net::PeerSession> session_;
    std::thread thread_;
};

// Fills the inbound side from kAttackerGroups groups, then opens a new connection every
// kNewAttackerEvery, each from a host not used for a while.
class Attackers {
public:
    Attackers(uint16_t port, const config::NetworkConfig& config)
        : thread_([this, port, config] {
              for (uint64_t n = 0; !stop_.load(); ++n) {
                  const std::string source = "127.0." + std::to_string(1 + n % kAttackerGroups) + "." +
                                             std::to_string(1 + (n / kAttackerGroups) % 250);
                  if (auto session = SessionFrom(source, port, config)) {
                      sessions_.push_back(session);
                      readers_.emplace_back([session] { AnswerPings(*session); });
                  }
                  if (n >= kAttackerGroups) std::this_thread::sleep_for(kNewAttackerEvery);
              }
          }) {}
    ~Attackers() {
        stop_.store(true);
        thread_.join();
        for (auto& session : sessions_) session->Close();
        for (auto& reader : readers_) reader.join();
    }

private:
    std::atomic<bool> stop_{false};
    // Used by the attacking thread only, until it is joined.
    std::vector<std::shared_ptr<net::PeerSession>> sessions_;
    std::vector<std::thread> readers_;
    std::thread thread_;
};

void BM_HonestFollowerUnderInboundChurn(benchmark::State& state) {
    const bool attacked = state.range(0) != 0;
    for (auto _ : state) {
        Node node;
        const config::NetworkConfig client = PlaintextLoopback(0);
        Follower follower(node.port(), client);
        while (!node.Has("127.0.0.1")) std::this_thread::sleep_for(10ms);
        std::unique_ptr<Attackers> attackers;
        if (attacked) {
            attackers = std::make_unique<Attackers>(node.port(), client);
            std::this_thread::sleep_for(2s);  // until the slots are full
        }
        uint64_t samples = 0;
        uint64_t connected = 0;
        const auto started = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - started < kMeasureFor) {
            ++samples;
            if (node.Has("127.0.0.1")) ++connected;
            std::this_thread::sleep_for(50ms);
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        state.counters["connected_share"] = static_cast<double>(connected) / static_cast<double>(samples);
        attackers.reset();
    }
}
BENCHMARK(BM_HonestFollowerUnderInboundChurn)
    ->ArgName("attackers")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
