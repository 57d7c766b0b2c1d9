#ifndef BRIVANE_TEST_RPC_HTTP_TEST_UTIL_H
#define BRIVANE_TEST_RPC_HTTP_TEST_UTIL_H

// A raw loopback HTTP client for the HTTP server tests: it can send any bytes, half-close its
// end, trickle, and read the reply to the end. Plain POSIX sockets, so the tests do not depend
// on the server's own socket code for what they check.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/http/http_server.h"
#include "util/base64.h"

namespace brivane::rpc {

// What a test needs that the server's interface does not offer: the port the kernel chose for
// a server configured with port 0, and the allow-list and credential steps on their own.
struct HttpServerTestAccess {
    static uint16_t Port(HttpServer& server) { return server.listener_.GetLocalPort(); }
    static bool IsClientAllowed(HttpServer& server, const std::string& address) {
        return server.IsClientAllowed(address);
    }
    static bool CheckAuthorization(HttpServer& server, const std::string& header_block, const std::string& address) {
        return server.CheckAuthorization(header_block, address);
    }
};

namespace test {

class RawClient {
public:
    explicit RawClient(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }

    [[nodiscard]] bool connected() const { return connected_; }

    // Writes all of `bytes`; false when the server has closed the connection meanwhile.
    bool Send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Ends the client's sending direction: the server sees the end of the stream.
    void CloseWrite() { ::shutdown(fd_, SHUT_WR); }

    // Everything up to the server's close (or an error).
    std::string ReadAll() {
        std::string reply;
        std::vector<char> chunk(65'536);
        while (true) {
            const ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), 0);
            if (n <= 0) return reply;
            reply.append(chunk.data(), static_cast<std::size_t>(n));
        }
    }

    // Sets a receive limit so that a test fails instead of hanging on a silent server.
    void SetReceiveTimeout(int ms) {
        timeval limit{};
        limit.tv_sec = ms / 1000;
        limit.tv_usec = (ms % 1000) * 1000;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    }

    [[nodiscard]] int fd() const { return fd_; }

private:
    int fd_;
    bool connected_ = false;
};

// One reply split into its status code, its header block (status line included) and body.
struct ParsedReply {
    int status = 0;
    std::string head;
    std::string body;
};

inline ParsedReply ParseReply(const std::string& raw) {
    ParsedReply reply;
    const std::size_t head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos || raw.size() < 12) return reply;
    reply.status = std::stoi(raw.substr(9, 3));
    reply.head = raw.substr(0, head_end);
    reply.body = raw.substr(head_end + 4);
    return reply;
}

// Sends `request` and reads the reply up to the server's close.
inline ParsedReply Exchange(uint16_t port, std::string_view request) {
    RawClient client(port);
    if (!client.connected()) return {};
    client.SetReceiveTimeout(20'000);
    client.Send(request);
    return ParseReply(client.ReadAll());
}

inline std::string BasicAuthorization(std::string_view user_colon_password) {
    const std::vector<uint8_t> bytes(user_colon_password.begin(), user_colon_password.end());
    return "Authorization: Basic " + util::Base64Encode(bytes) + "\r\n";
}

// A POST of `body` with the given extra header lines (each ending in CR LF).
inline std::string Post(std::string_view body, std::string_view headers) {
    std::string request = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    request += headers;
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    request += body;
    return request;
}

}  // namespace test
}  // namespace brivane::rpc

#endif  // BRIVANE_TEST_RPC_HTTP_TEST_UTIL_H
