#ifndef BRIVANE_DAEMON_CONFIG_FILE_H
#define BRIVANE_DAEMON_CONFIG_FILE_H

#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "daemon/options.h"

namespace brivane::daemon {

// The configuration file: one setting per line, "key=value" or "key value" (also "key = value"),
// "#" starts a comment, a bare key means "1". Keys ignore "-", "_" and letter case.

// Deletes every "-" and "_" and lower-cases the rest: "RPC_USER", "rpc-user" -> "rpcuser".
std::string NormalizeConfigKey(std::string_view key);

// The key (trimmed, as written) and value (trimmed) of one line, or nothing for a blank or
// comment-only line.
std::optional<std::pair<std::string, std::string>> SplitConfigLine(std::string_view line);

// Applies one entry. An unknown key writes "[brivod] warn: unknown config key '<key>'" to
// `warnings` and changes nothing; "config"/"conf" only store the path. Conversion failures
// throw as the conversions do.
void ApplyConfigKey(const std::string& key, const std::string& value, Options& options, std::ostream& warnings);

// Applies every line of `in`; a failure throws std::runtime_error "<path_text>:<line>: <error>",
// lines counted from 1 including blank and comment lines.
void ApplyConfigStream(std::istream& in, const std::string& path_text, Options& options, std::ostream& warnings);

// Reads the file at `path` when something exists there; a missing file is skipped silently, an
// existing one that cannot be opened (a directory included) throws "failed to open config file:
// <path>".
void ReadConfigFile(const std::string& path, Options& options, std::ostream& warnings);

}  // namespace brivane::daemon

#endif  // BRIVANE_DAEMON_CONFIG_FILE_H
