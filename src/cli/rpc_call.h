#ifndef BRIVANE_CLI_RPC_CALL_H
#define BRIVANE_CLI_RPC_CALL_H

#include <string>

#include <nlohmann/json.hpp>

#include "cli/cli_options.h"

namespace brivane::cli {

// A JSON-RPC 2.0 request object for `method` with `params` and the next request id.
nlohmann::json MakeRpcRequest(const std::string& method, nlohmann::json params);

// The HTTP request text for one JSON-RPC request: the compact body, the credential of
// SelectRpcCredential and the headers of BuildHttpPost. Throws the credential errors and the
// JSON library's error for text that is not valid UTF-8.
std::string BuildRpcHttpRequest(const CliOptions& options, const nlohmann::json& request);

// One exchange with the node: connect (once, or until the "--rpc-wait" budget is spent), send
// the request, read the reply by its Content-Length and parse it. Throws std::runtime_error
// ("failed to connect to RPC server", "failed to send request", "missing Content-Length",
// "invalid RPC response", the credential errors) or the JSON library's parse error.
nlohmann::json CallRpc(const CliOptions& options, const nlohmann::json& request);

}  // namespace brivane::cli

#endif  // BRIVANE_CLI_RPC_CALL_H
