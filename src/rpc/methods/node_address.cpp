/*
 * Splits node address texts into host and port, shortens a peer address for display, and tests
 * whether an added node is among the connected peers. The split and the test both cut at the last
 * ':', but the test discards the port, strips brackets and passes the host to the caller's
 * resolver. No state is kept between calls.
 */
#include "rpc/methods/node_address.h"

#include <algorithm>
#include <stdexcept>

#include "net/address_text.h"

namespace brivane::rpc {
namespace {

constexpr int kMaxPort = 65535;

// The host part of an address split at its last ':' (the port is of no interest here).
std::string HostPart(const std::string& address) {
    const std::size_t colon = address.rfind(':');
    return colon == std::string::npos ? address : address.substr(0, colon);
}

}  // namespace

NodeEndpoint SplitNodeAddress(const std::string& address, uint16_t default_port) {
    const std::size_t colon = address.rfind(':');
    if (colon == std::string::npos) return NodeEndpoint{address, default_port};
    const int port = std::stoi(address.substr(colon + 1));
    // Checked while still an int: 70000 cast to uint16_t would become port 4464.
    if (port < 0 || port > kMaxPort) throw std::runtime_error("port out of range");
    return NodeEndpoint{address.substr(0, colon), static_cast<uint16_t>(port)};
}

std::string DialHost(const std::string& host) {
    // The size test comes first because front() and back() need a non-empty string; "[]" yields an
    // empty host.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

std::string MaskPeerAddress(const std::string& address) {
    const std::size_t dot = address.rfind('.');
    if (dot == std::string::npos) return address;
    return address.substr(0, dot + 1) + "0";
}

bool AddedNodeConnected(const std::string& entry, const std::vector<std::string>& peer_addresses,
                        const HostResolver& resolve) {
    if (peer_addresses.empty()) return false;
    const std::vector<std::string> host_addresses = resolve(DialHost(HostPart(entry)));
    // One shared address is enough; a host that resolves to nothing matches no peer.
    return std::any_of(peer_addresses.begin(), peer_addresses.end(), [&](const std::string& peer) {
        const std::string plain_peer = net::UnmapIpv4(peer);
        return std::any_of(host_addresses.begin(), host_addresses.end(),
                           [&](const std::string& address) { return net::UnmapIpv4(address) == plain_peer; });
    });
}

}  // namespace brivane::rpc
