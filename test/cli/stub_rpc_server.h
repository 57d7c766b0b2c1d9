#ifndef BRIVANE_TEST_CLI_STUB_RPC_SERVER_H
#define BRIVANE_TEST_CLI_STUB_RPC_SERVER_H

// A stand-in for the node's RPC server (or a payment-code resolver) on a free loopback port: it
// reads each request (headers, then the body by its Content-Length), records it and answers with
// a canned reply text, or with the text a given function makes of the request, then closes the
// connection.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/socket.h"

namespace brivane::test {

struct RecordedRequest {
    std::string request_line;
    // Header lines in order as sent ("Name: value").
    std::vector<std::string> headers;
    std::string body;

    // Value of the first header with that exact name.
    std::optional<std::string> Header(const std::string& name) const {
        for (const std::string& line : headers) {
            if (line.rfind(name + ": ", 0) == 0) {
                return line.substr(name.size() + 2);
            }
        }
        return std::nullopt;
    }
    nlohmann::json Json() const { return nlohmann::json::parse(body); }
};

// A complete HTTP reply carrying `body` with a correct Content-Length.
inline std::string HttpReply(const std::string& body, const std::string& status = "200 OK") {
    return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

class StubRpcServer {
public:
    // Makes the complete reply text (HttpReply) for one request.
    using Responder = std::function<std::string(const RecordedRequest&)>;

    explicit StubRpcServer(Responder responder) : StubRpcServer() {
        const std::lock_guard lock(mutex_);
        responder_ = std::move(responder);
    }

    // Listens on `port`, or on a port the kernel picks when it is 0.
    explicit StubRpcServer(std::string reply = HttpReply(R"({"id":"cli-1","jsonrpc":"2.0","result":0})"),
                           uint16_t port = 0)
        : reply_(std::move(reply)) {
        if (!listener_.Listen("127.0.0.1", port, 16)) {
            throw std::runtime_error("stub server cannot listen");
        }
        port_ = listener_.GetLocalPort();
        thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
    }
    StubRpcServer(const StubRpcServer&) = delete;
    StubRpcServer& operator=(const StubRpcServer&) = delete;
    ~StubRpcServer() {
        thread_.request_stop();
        thread_.join();
    }

    uint16_t port() const { return port_; }

    void SetReply(std::string reply) {
        const std::lock_guard lock(mutex_);
        reply_ = std::move(reply);
    }
    std::vector<RecordedRequest> Requests() const {
        const std::lock_guard lock(mutex_);
        return requests_;
    }
    // The only request received; fails the caller's expectation by throwing otherwise.
    RecordedRequest OnlyRequest() const {
        const auto requests = Requests();
        if (requests.size() != 1) {
            throw std::runtime_error("expected one request, got " + std::to_string(requests.size()));
        }
        return requests.front();
    }

private:
    static constexpr int kStallGuardMs = 60'000;

    void Serve(const std::stop_token& stop) {
        while (!stop.stop_requested()) {
            net::Socket connection = listener_.Accept(50);
            if (!connection.IsValid()) {
                continue;
            }
            // Only guards against a client that never finishes its request: a large request is
            // built and sent slowly under a sanitizer on a busy machine (seconds between bytes).
            connection.SetTimeouts(kStallGuardMs);
            RecordedRequest request;
            if (!ReadRequest(connection, request)) {
                continue;
            }
            std::string reply;
            {
                const std::lock_guard lock(mutex_);
                requests_.push_back(request);
                reply = responder_ ? responder_(request) : reply_;
            }
            std::size_t sent = 0;
            while (sent < reply.size()) {
                const int64_t n = connection.Send(reply.data() + sent, reply.size() - sent);
                if (n <= 0) {
                    break;
                }
                sent += static_cast<std::size_t>(n);
            }
            connection.Close();
        }
    }

    static bool ReadRequest(net::Socket& connection, RecordedRequest& request) {
        std::string buffer;
        std::size_t header_end = std::string::npos;
        std::size_t length = 0;
        char chunk[4096];
        for (;;) {
            if (header_end != std::string::npos && buffer.size() >= header_end + length) {
                break;
            }
            const int64_t n = connection.Recv(chunk, sizeof(chunk));
            if (n <= 0) {
                return false;
            }
            buffer.append(chunk, static_cast<std::size_t>(n));
            if (header_end == std::string::npos) {
                const std::size_t at = buffer.find("\r\n\r\n");
                if (at == std::string::npos) {
                    continue;
                }
                header_end = at + 4;
                std::size_t start = 0;
                bool first = true;
                while (start < at) {
                    std::size_t stop = buffer.find("\r\n", start);
                    const std::string line = buffer.substr(start, stop - start);
                    start = stop + 2;
                    if (first) {
                        request.request_line = line;
                        first = false;
                    } else {
                        request.headers.push_back(line);
                    }
                }
                if (const auto value = request.Header("Content-Length")) {
                    length = std::stoul(*value);
                }
            }
        }
        request.body = buffer.substr(header_end, length);
        return true;
    }

    net::Socket listener_;
    uint16_t port_ = 0;
    // Guards reply_ and requests_.
    mutable std::mutex mutex_;
    std::string reply_;
    Responder responder_;  // set once, by the constructor
    std::vector<RecordedRequest> requests_;
    std::jthread thread_;
};

}  // namespace brivane::test

#endif  // BRIVANE_TEST_CLI_STUB_RPC_SERVER_H
