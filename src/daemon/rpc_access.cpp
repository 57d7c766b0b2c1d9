/*
 * Picks the RPC client list: configured entries replace the loopback defaults rather than extend
 * them.
 */
#include "daemon/rpc_access.h"

namespace brivane::daemon {

std::vector<std::string> BuildRpcAllowList(const Options& options) {
    if (options.rpc_allow_ips.empty()) {
        return {"127.0.0.1", "::1"};
    }
    return options.rpc_allow_ips;
}

}  // namespace brivane::daemon
