#ifndef BRIVANE_DAEMON_RPC_ACCESS_H
#define BRIVANE_DAEMON_RPC_ACCESS_H

#include <string>
#include <vector>

#include "daemon/options.h"
#include "net/loopback_host.h"

namespace brivane::daemon {

// The RPC bind address must pass this test unless remote access was asked for.
using net::IsLoopbackHost;

// The clients the HTTP server admits: the configured "--rpc-allow-ip" entries in order, or
// "127.0.0.1" and "::1" when there are none.
std::vector<std::string> BuildRpcAllowList(const Options& options);

}  // namespace brivane::daemon

#endif  // BRIVANE_DAEMON_RPC_ACCESS_H
