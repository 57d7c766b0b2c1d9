#ifndef BRIVANE_TEST_DAEMON_NODE_RPC_H
#define BRIVANE_TEST_DAEMON_NODE_RPC_H

// JSON-RPC calls to a test node started by RpcNode, with its cookie.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/brivod_process.h"
#include "daemon/e2e_util.h"

namespace brivane::test {

// CallRpc to `node` with its cookie.
inline nlohmann::json CallNode(const RpcNode& node, const std::string& method,
                               const nlohmann::json& params = nlohmann::json::array()) {
    return CallRpc(node.rpc_port(), node.CookieCredentials(), method, params);
}

// The "result" of a call to `node`; a null value, and a test failure naming the reply, when the
// reply holds none.
inline nlohmann::json NodeResult(const RpcNode& node, const std::string& method,
                                 const nlohmann::json& params = nlohmann::json::array()) {
    const nlohmann::json reply = CallNode(node, method, params);
    const bool ok = reply.is_object() && reply.contains("result");
    EXPECT_TRUE(ok) << method << " -> " << reply.dump();
    return ok ? reply["result"] : nlohmann::json();
}

// The ids of the transactions in `node`'s pool, sorted.
inline std::vector<std::string> PoolIds(const RpcNode& node) {
    std::vector<std::string> ids;
    for (const nlohmann::json& id : NodeResult(node, "getrawmempool")) ids.push_back(id.get<std::string>());
    std::sort(ids.begin(), ids.end());
    return ids;
}

}  // namespace brivane::test

#endif  // BRIVANE_TEST_DAEMON_NODE_RPC_H
