#ifndef BRIVANE_DAEMON_OPTION_ENV_H
#define BRIVANE_DAEMON_OPTION_ENV_H

#include <cstdint>
#include <optional>
#include <string>

#include "daemon/options.h"

namespace brivane::daemon {

// The variable's value when it is set and not empty (an empty variable counts as unset).
std::optional<std::string> GetEnvOptional(const std::string& name);

void ReadEnvString(const std::string& name, std::string& out);
// ParseBool of the value; throws its error for a word that is not a boolean.
void ReadEnvBool(const std::string& name, bool& out);
// Converts as an unsigned number: a text without one throws "invalid <NAME> (expected 0-65535)",
// a value above 65535 (a negative text wraps to a huge one) "invalid <NAME> (out of range)".
// Sets `port_set` whenever a port is stored.
void ReadEnvPort(const std::string& name, uint16_t& port, bool& port_set);

// Reads the 36 BRV_* variables in their fixed order; the first failure throws. The connect-peer
// targets (BRV_CONNECT_PEER, then the comma-separated BRV_CONNECT_PEERS) are appended.
void ApplyEnvironment(Options& options);

}  // namespace brivane::daemon

#endif  // BRIVANE_DAEMON_OPTION_ENV_H
