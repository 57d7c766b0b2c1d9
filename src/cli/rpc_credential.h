#ifndef BRIVANE_CLI_RPC_CREDENTIAL_H
#define BRIVANE_CLI_RPC_CREDENTIAL_H

#include <optional>
#include <string>

#include "cli/cli_options.h"

namespace brivane::cli {

// The base64 text for the Authorization header, or nothing:
// - "--rpc-user" and "--rpc-pass" together give "user:pass"; only one of them is an error;
// - otherwise the first line of <data_dir>/rpc.cookie, but only for a loopback host: the cookie
//   is a local secret the user never typed and must not be handed to another machine;
// - a missing cookie, an empty cookie line or an empty data directory give nothing.
// Throws std::runtime_error when the cookie exists but cannot be read.
std::optional<std::string> SelectRpcCredential(const CliOptions& options);

}  // namespace brivane::cli

#endif  // BRIVANE_CLI_RPC_CREDENTIAL_H
