// RPC latency under a hostile peer: "getblockcount" round trips (a fresh loopback connection
// each, as brivo-cli makes them) against an in-process node -- chain state, peer manager, block
// sync manager, RPC and HTTP servers wired as the daemon wires them, on a regtest chain of 2,100
// blocks -- while a block is mined through RPC every half second (each one announced to every
// peer). Once with no peer, once while one peer floods GETHEADERS (each answered with 2,000
// headers, 160 kB) and never reads, reconnecting whenever the node drops it.
//
// Each run measures for a fixed wall-clock time and reports the latency percentiles as
// counters (p50_ms, p99_ms, max_ms), the slowest mining call (generate_max_ms) and, under the
// flood, how many connections the peer needed (peer_sessions: one more than the node's drops).
// A call that gets no answer within 10 s counts as 10 s (unanswered).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "config/current_network.h"
#include "consensus/chain_params.h"
#include "daemon/e2e_util.h"
#include "net/message.h"
#include "net/peer_manager.h"
#include "net/peer_session.h"
#include "node/block_sync.h"
#include "node/chain_state.h"
#include "rpc/http/http_server.h"
#include "rpc/rpc_server.h"
// HttpServerTestAccess gives the port the kernel chose (test/ is on the include path).
#include "rpc/http_test_util.h"

namespace {

using namespace brivane;
using namespace std::chrono_literals;

constexpr std::string_view kUser = "bench";
constexpr std::string_view kPassword = "bench-password";
constexpr uint64_t kChainHeight = 2'100;
constexpr auto kMeasureFor = 15s;
constexpr int kReplyLimitMs = 10'000;

// A loopback port that was free a moment ago.
uint16_t FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("no free port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

// One HTTP request over a new connection; false when no complete answer came within the limit.
bool RoundTrip(uint16_t port, std::string_view request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    timeval limit{};
    limit.tv_sec = kReplyLimitMs / 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    bool answered = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        std::array<char, 4096> chunk{};
        std::string reply;
        ssize_t n = 0;
        while ((n = ::recv(fd, chunk.data(), chunk.size(), 0)) > 0) {
            reply.append(chunk.data(), static_cast<std::size_t>(n));
        }
        answered = n == 0 && reply.rfind("HTTP/1.1 200", 0) == 0;
    }
    ::close(fd);
    return answered;
}

std::string Request(const nlohmann::json& call) {
    const std::string body = call.dump();
    return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
           rpc::test::BasicAuthorization(std::string(kUser) + ":" + std::string(kPassword)) +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

nlohmann::json Call(std::string_view method, nlohmann::json params) {
    return {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", std::move(params)}};
}

config::NetworkConfig PlainLoopbackConfig(uint16_t p2p_port) { return bench::LoopbackNetworkConfig(p2p_port, 1, ""); }

// The node, wired as AppInitMain wires it (no wallet, no address book), on a regtest chain of
// kChainHeight blocks in a temporary directory.
class Node {
public:
    Node()
        : dir_(std::filesystem::temp_directory_path() / ("brivo-flood-bench-" + std::to_string(::getpid()))),
          p2p_port_(FreePort()) {
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        config::SelectNetwork(config::NetworkId::regtest);
        chain_ = std::make_unique<node::ChainState>((dir_ / "blocks.dat").string(), (dir_ / "utxo.dat").string());
        std::string error;
        if (!chain_->Initialize(&error)) throw std::runtime_error("chain init failed: " + error);
        peers_ = std::make_unique<net::PeerManager>(PlainLoopbackConfig(p2p_port_));
        sync_ = std::make_unique<node::BlockSyncManager>(*chain_, peers_.get());
        rpc_ = std::make_unique<rpc::RpcServer>(nullptr, false, *chain_, peers_.get(), sync_.get(), nullptr, nullptr,
                                                false, std::string(), true, false, uint64_t{300} << 20);
        rpc::RpcServer* server = rpc_.get();
        sync_->SetTxHandler([server](const primitives::CTransaction& tx, std::string* reason) {
            return server->AcceptTxFromPeer(tx, reason);
        });
        sync_->SetTxProviders([server](const primitives::Hash256& txid) { return server->HasMempoolTx(txid); },
                              [server](const primitives::Hash256& txid, std::vector<uint8_t>* out) {
                                  return server->GetMempoolTx(txid, out);
                              });
        sync_->SetBlockConnectedHandler(
            [server](const primitives::CBlock& block, uint32_t height) { server->OnBlockConnected(block, height); });
        sync_->Start();
        if (!peers_->Start()) throw std::runtime_error("P2P listener did not start");
        for (uint64_t mined = 0; mined < kChainHeight; mined += 100) {
            const nlohmann::json reply = rpc_->Dispatch(Call("generatetoaddress", {100, test::RegtestAddress(7)}));
            if (!reply.contains("result")) throw std::runtime_error("mining failed: " + reply.dump());
        }
        http_ = bench::StartLoopbackHttp(*server, kUser, kPassword);
        rpc_port_ = rpc::HttpServerTestAccess::Port(*http_);
    }
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    // The daemon's shutdown order.
    ~Node() {
        rpc_->RequestStop();
        http_->Stop();
        sync_->Stop();
        peers_->Stop();
        http_.reset();
        rpc_.reset();
        sync_.reset();
        peers_.reset();
        chain_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    uint16_t rpc_port() const { return rpc_port_; }
    uint16_t p2p_port() const { return p2p_port_; }

private:
    std::filesystem::path dir_;
    uint16_t p2p_port_ = 0;
    uint16_t rpc_port_ = 0;
    std::unique_ptr<node::ChainState> chain_;
    std::unique_ptr<net::PeerManager> peers_;
    std::unique_ptr<node::BlockSyncManager> sync_;
    std::unique_ptr<rpc::RpcServer> rpc_;
    std::unique_ptr<rpc::HttpServer> http_;
};

// Mining the chain takes a while: both runs share one node, the idle run first.
Node& SharedNode() {
    static Node node;
    return node;
}

// A peer that asks for 2,000 headers from genesis some 300 times a second and never reads;
// when the node drops it, it connects again (the node admits eight a host every ten seconds).
class Flooder {
public:
    explicit Flooder(uint16_t port) : thread_([this, port] { Run(port); }) {}
    Flooder(const Flooder&) = delete;
    Flooder& operator=(const Flooder&) = delete;
    ~Flooder() {
        stop_.store(true);
        {
            std::lock_guard lock(mutex_);
            if (session_) session_->Close();
        }
        thread_.join();
    }

    uint64_t sessions() const { return sessions_.load(); }

private:
    void Run(uint16_t port) {
        net::GetHeadersPayload request;
        request.locator = {consensus::GetChainParameters(config::NetworkId::regtest).genesis_hash};
        request.max_headers = 2'000;
        const net::Message message = net::MakeGetHeadersMessage(request);
        while (!stop_.load()) {
            auto session = std::make_shared<net::PeerSession>();
            if (!session->Connect("127.0.0.1", port) ||
                !session->PerformHandshake(PlainLoopbackConfig(port), net::kProtocolVersion)) {
                std::this_thread::sleep_for(200ms);
                continue;
            }
            {
                std::lock_guard lock(mutex_);
                session_ = session;
            }
            ++sessions_;
            while (!stop_.load() && session->Send(message)) std::this_thread::sleep_for(3ms);
            session->Close();
        }
    }

    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> sessions_{0};
    std::mutex mutex_;
    std::shared_ptr<net::PeerSession> session_;
    std::thread thread_;
};

double Millis(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> samples, double fraction) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1) + 0.5);
    return samples[std::min(index, samples.size() - 1)];
}

// state.range(0): 0 = no peer, 1 = one peer flooding GETHEADERS without reading.
void BM_GetBlockCountLatency(benchmark::State& state) {
    Node& node = SharedNode();
    const std::string count_request = Request(Call("getblockcount", nlohmann::json::array()));
    const std::string mine_request = Request(Call("generatetoaddress", {1, test::RegtestAddress(7)}));
    for (auto _ : state) {
        std::unique_ptr<Flooder> flooder;
        if (state.range(0) == 1) {
            flooder = std::make_unique<Flooder>(node.p2p_port());
            std::this_thread::sleep_for(2s);  // let the flood take hold
        }
        std::atomic<bool> stop_mining{false};
        std::atomic<int64_t> slowest_mining_ns{0};
        std::thread miner([&] {
            while (!stop_mining.load()) {
                const auto before = std::chrono::steady_clock::now();
                RoundTrip(node.rpc_port(), mine_request);
                const int64_t took = (std::chrono::steady_clock::now() - before).count();
                if (took > slowest_mining_ns.load()) slowest_mining_ns.store(took);
                std::this_thread::sleep_for(500ms);
            }
        });
        std::vector<double> latencies;
        uint64_t unanswered = 0;
        const auto started = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - started < kMeasureFor) {
            const auto before = std::chrono::steady_clock::now();
            if (!RoundTrip(node.rpc_port(), count_request)) ++unanswered;
            latencies.push_back(Millis(std::chrono::steady_clock::now() - before));
            std::this_thread::sleep_for(10ms);
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        stop_mining.store(true);
        miner.join();
        state.counters["calls"] = static_cast<double>(latencies.size());
        state.counters["unanswered"] = static_cast<double>(unanswered);
        state.counters["p50_ms"] = Percentile(latencies, 0.50);
        state.counters["p99_ms"] = Percentile(latencies, 0.99);
        state.counters["max_ms"] = Percentile(latencies, 1.0);
        state.counters["generate_max_ms"] = static_cast<double>(slowest_mining_ns.load()) / 1e6;
        if (flooder) state.counters["peer_sessions"] = static_cast<double>(flooder->sessions());
    }
}
BENCHMARK(BM_GetBlockCountLatency)
    ->ArgName("flood")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
