#ifndef BRIVANE_CLI_COMMAND_TABLE_H
#define BRIVANE_CLI_COMMAND_TABLE_H

#include <nlohmann/json.hpp>

#include "cli/cli_options.h"

namespace brivane::cli {

// The JSON-RPC 2.0 request for the command in options.args: {"id", "jsonrpc", "method",
// "params"}, params always an object. Checks only that the command's words are present and that
// its numbers parse; throws std::runtime_error with the command's usage message ("missing
// command", "unknown command: <word>", ...), the number parsers' exceptions ("stoi", "stoul",
// "stoull") or the secret-input messages. Wallet secrets read on the way are wiped when it throws.
nlohmann::json BuildRpcRequest(const CliOptions& options);

}  // namespace brivane::cli

#endif  // BRIVANE_CLI_COMMAND_TABLE_H
