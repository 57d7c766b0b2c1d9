#ifndef BRIVANE_NET_LOOPBACK_HOST_H
#define BRIVANE_NET_LOOPBACK_HOST_H

#include <string>

namespace brivane::net {

// Whether a host text only reaches this machine: "localhost" (any letter case), "::1", or a
// dotted-quad IPv4 address in 127.0.0.0/8. Anything else counts as remote: a host name that
// merely starts with "127." can resolve anywhere, and bracketed or IPv4-mapped forms are not
// recognised. The node applies it to its RPC bind address, the client to the host it would
// hand the RPC cookie to, so both sides draw the line in the same place.
bool IsLoopbackHost(const std::string& host);

}  // namespace brivane::net

#endif  // BRIVANE_NET_LOOPBACK_HOST_H
