#ifndef BRIVANE_RPC_METHODS_NODE_ADDRESS_H
#define BRIVANE_RPC_METHODS_NODE_ADDRESS_H

// Address texts of the network methods: the "addnode" target split into host and port, the
// masked peer address that "getpeerinfo" shows, and the test whether an added node is connected.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace brivane::rpc {

struct NodeEndpoint {
    std::string host;  // as written; an IPv6 literal keeps its square brackets
    uint16_t port = 0;
};

// Splits an "addnode" address at its last ':'. Without one the whole text is the host and the
// port is `default_port`. Otherwise the text after it is read the way std::stoi reads (leading
// white space and a sign allowed, trailing characters ignored): no leading number throws
// std::invalid_argument "stoi", a value beyond the int range std::out_of_range, and a value
// outside 0..65535 std::runtime_error "port out of range" (never narrowed to another port).
NodeEndpoint SplitNodeAddress(const std::string& address, uint16_t default_port);

// The host to dial: the inside of a host written as "[...]", else the host unchanged. The
// resolver takes no brackets, so a bracketed IPv6 literal could never be dialled with them.
std::string DialHost(const std::string& host);

// The address "getpeerinfo" shows: everything after the last '.' replaced by "0"
// (203.0.113.45 -> 203.0.113.0); an address without '.' unchanged.
std::string MaskPeerAddress(const std::string& address);

// Every numeric address of a host (empty when it cannot be resolved).
using HostResolver = std::function<std::vector<std::string>(const std::string& host)>;

// Whether the node an "addnode" entry names is among the connected peers, whose numeric
// addresses (without port) are `peer_addresses`. Peers carry no port, so an entry is connected
// when any peer is at an address of its host, whatever the entry's port. The host is resolved
// only when some peer is connected; IPv4 addresses in their IPv6-mapped form ("::ffff:a.b.c.d")
// match their plain form.
bool AddedNodeConnected(const std::string& entry, const std::vector<std::string>& peer_addresses,
                        const HostResolver& resolve);

}  // namespace brivane::rpc

#endif  // BRIVANE_RPC_METHODS_NODE_ADDRESS_H
