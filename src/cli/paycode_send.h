#ifndef BRIVANE_CLI_PAYCODE_SEND_H
#define BRIVANE_CLI_PAYCODE_SEND_H

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/cli_options.h"
#include "cli/paycode_resolver.h"
#include "cli/reply_printer.h"
#include "cli/resolver_policy.h"

// "sendto <paycode-or-address> <amount>": pays an address directly, or a payment code through a
// resolver first, with one "sendtoaddress" to the own node.
namespace brivane::cli {

struct SendToSettings {
    std::string destination;
    std::string amount;  // passed on as typed
    std::optional<uint64_t> fee_rate;
    std::string policy = "local-only";  // as typed; printed in the resolution line
    ResolverPermissions permissions;
    ResolverLimits limits;
    std::optional<std::string> resolver;  // "host:port" as typed
};

// Reads the settings from the words of a "sendto" line (args[0] is "sendto"), checking them in a
// fixed order whether or not a resolver will be needed. Throws std::runtime_error with the
// usage and range texts, or the number parsers' exceptions ("stoull", "stol").
SendToSettings ReadSendToSettings(const std::vector<std::string>& args);

// The whole "sendto" run: settings, destination, resolution when it is a payment code (the
// "paycode_resolved ..." line goes to `err`), then "sendtoaddress" and its reply printed on `out`
// and `err`; returns what that reply was (a payment the node refused is no success). Throws
// std::runtime_error for every refusal; nothing reaches the own node before the resolver's
// answer passed its checks, apart from the height query.
[[nodiscard]] ReplyOutcome RunSendTo(const CliOptions& options, std::ostream& out, std::ostream& err);

}  // namespace brivane::cli

#endif  // BRIVANE_CLI_PAYCODE_SEND_H
