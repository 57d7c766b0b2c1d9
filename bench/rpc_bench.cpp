// JSON-RPC round trips: "getblockcount" calls per second, each over a fresh loopback connection
// to an in-process HTTP server and RPC server on a regtest genesis chain, beside the bare cost
// of a loopback connect + send + receive + close against a trivial echo listener.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "config/current_network.h"
#include "node/chain_state.h"
#include "rpc/http/http_server.h"
#include "rpc/rpc_server.h"
// HttpServerTestAccess gives the port the kernel chose (test/ is on the include path).
#include "rpc/http_test_util.h"

namespace {

using namespace brivane;

constexpr std::string_view kUser = "bench";
constexpr std::string_view kPassword = "bench-password";

int ConnectLoopback(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        throw std::runtime_error("connect failed");
    }
    return fd;
}

void SendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("send failed");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Reads until the other side closes; the number of bytes received.
std::size_t ReceiveToClose(int fd) {
    std::array<char, 4096> chunk{};
    std::size_t total = 0;
    ssize_t n = 0;
    while ((n = ::recv(fd, chunk.data(), chunk.size(), 0)) > 0) total += static_cast<std::size_t>(n);
    return total;
}

// One request over a new connection, as a client of the node does it.
std::size_t RoundTrip(uint16_t port, std::string_view request) {
    const int fd = ConnectLoopback(port);
    std::size_t received = 0;
    try {
        SendAll(fd, request);
        received = ReceiveToClose(fd);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    return received;
}

std::string GetBlockCountRequest() {
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"getblockcount"})";
    return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
           rpc::test::BasicAuthorization(std::string(kUser) + ":" + std::string(kPassword)) +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The node's RPC stack on a fresh regtest chain in a temporary directory.
class RpcStack {
public:
    RpcStack()
        : dir_(std::filesystem::temp_directory_path() / ("brivo-rpc-bench-" + std::to_string(::getpid()))) {
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        config::SelectNetwork(config::NetworkId::regtest);
        chain_ = std::make_unique<node::ChainState>((dir_ / "blocks.dat").string(), (dir_ / "utxo.dat").string());
        std::string error;
        if (!chain_->Initialize(&error)) throw std::runtime_error("chain init failed: " + error);
        rpc_ = std::make_unique<rpc::RpcServer>(nullptr, false, *chain_, nullptr, nullptr, nullptr, nullptr, false,
                                                std::string(), false, false, uint64_t{300} << 20, std::string(), 0,
                                                0, 0);
        http_ = bench::StartLoopbackHttp(*rpc_, kUser, kPassword);
        port_ = rpc::HttpServerTestAccess::Port(*http_);
    }
    RpcStack(const RpcStack&) = delete;
    RpcStack& operator=(const RpcStack&) = delete;
    ~RpcStack() {
        rpc_->RequestStop();
        http_->Stop();
        http_.reset();
        rpc_.reset();
        chain_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    uint16_t port() const { return port_; }

private:
    std::filesystem::path dir_;
    std::unique_ptr<node::ChainState> chain_;
    std::unique_ptr<rpc::RpcServer> rpc_;
    std::unique_ptr<rpc::HttpServer> http_;
    uint16_t port_ = 0;
};

// Accepts one connection at a time, reads one chunk, answers with a reply of the size the RPC
// server sends, and closes: the transport's floor for one request per connection.
class EchoListener {
public:
    explicit EchoListener(std::string reply) : reply_(std::move(reply)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::close(fd_);
            throw std::runtime_error("echo listener cannot listen");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    EchoListener(const EchoListener&) = delete;
    EchoListener& operator=(const EchoListener&) = delete;
    ~EchoListener() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

    uint16_t port() const { return port_; }

private:
    void Serve() {
        std::array<char, 4096> chunk{};
        while (!stop_) {
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0) continue;
            const int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) continue;
            if (::recv(client, chunk.data(), chunk.size(), 0) > 0) {
                (void)::send(client, reply_.data(), reply_.size(), MSG_NOSIGNAL);
            }
            ::close(client);
        }
    }

    std::string reply_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void BM_RpcGetBlockCountFreshConnection(benchmark::State& state) {
    RpcStack stack;
    const std::string request = GetBlockCountRequest();
    for (auto _ : state) {
        benchmark::DoNotOptimize(RoundTrip(stack.port(), request));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_RpcGetBlockCountFreshConnection)->UseRealTime()->MinTime(2.0);

void BM_LoopbackConnectSendReceiveClose(benchmark::State& state) {
    // The same request bytes out and a reply of the RPC server's size back.
    const std::string body = R"({"id":1,"jsonrpc":"2.0","result":0})";
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    EchoListener echo(reply);
    const std::string request = GetBlockCountRequest();
    for (auto _ : state) {
        benchmark::DoNotOptimize(RoundTrip(echo.port(), request));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_LoopbackConnectSendReceiveClose)->UseRealTime()->MinTime(2.0);

}  // namespace
