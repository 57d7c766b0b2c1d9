#ifndef BRIVANE_DAEMON_RPC_ACCESS_H
#define BRIVANE_DAEMON_RPC_ACCESS_H

#include <string>
#include <vector>

#include "daemon/options.h"

namespace brivane::daemon {

// Whether an RPC bind address only reaches this machine: "localhost" (any letter case), "::1",
// or a dotted-quad IPv4 address in 127.0.0.0/8. Anything else is treated as exposed: a host
// name that merely starts with "127." can resolve anywhere, and bracketed or IPv4-mapped forms
// are not recognised.
bool IsLoopbackHost(const std::string& host);

// The clients the HTTP server admits: the configured "--rpc-allow-ip" entries in order, or
// "127.0.0.1" and "::1" when there are none.
std::vector<std::string> BuildRpcAllowList(const Options& options);

}  // namespace brivane::daemon

#endif  // BRIVANE_DAEMON_RPC_ACCESS_H
