#include "net/loopback_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace brivane::net {

bool IsLoopbackHost(const std::string& host) {
    std::string lower = host;
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    if (lower == "localhost" || lower == "::1") {
        return true;
    }
    // inet_pton accepts exactly four decimal octets, so "127.0.0.1.example.com" and other names
    // fail here.
    in_addr address{};
    if (::inet_pton(AF_INET, lower.c_str(), &address) != 1) {
        return false;
    }
    return (ntohl(address.s_addr) >> 24) == 127;
}

}  // namespace brivane::net
