#ifndef BRIVANE_TEST_NET_LOOPBACK_CONNECT_H
#define BRIVANE_TEST_NET_LOOPBACK_CONNECT_H

// Loopback connections that appear to come from other hosts, for tests and benchmarks (no test
// framework needed).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "net/socket.h"

namespace brivane::net::test {

// A TCP connection to 127.0.0.1:port whose source address is `source_ip` (any address of
// 127.0.0.0/8 is local), so tests can appear as many hosts and /24 groups. Invalid socket on
// failure.
inline Socket ConnectFrom(const std::string& source_ip, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Socket();
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, source_ip.c_str(), &source.sin_addr);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &target.sin_addr);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        ::close(fd);
        return Socket();
    }
    // As the node's own connections: a message's frame and payload go out as separate writes,
    // and with Nagle's algorithm the second waits some 40 ms for the first one's acknowledgement.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return Socket(static_cast<uint64_t>(fd));
}

}  // namespace brivane::net::test

#endif  // BRIVANE_TEST_NET_LOOPBACK_CONNECT_H
