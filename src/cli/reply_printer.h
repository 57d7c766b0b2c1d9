#ifndef BRIVANE_CLI_REPLY_PRINTER_H
#define BRIVANE_CLI_REPLY_PRINTER_H

#include <ostream>

#include <nlohmann/json.hpp>

#include "cli/cli_options.h"

namespace brivane::cli {

// Writes a reply for the user: with "--raw" the whole reply (indented) on `out`; an error
// member as "error: <compact JSON>" on `err`; for "health" the condensed summary on `out`;
// otherwise the indented result on `out`. Throws the JSON library's errors for a reply of
// the wrong shape (nothing of the summary is written then).
void PrintRpcReply(const CliOptions& options, const nlohmann::json& reply, std::ostream& out, std::ostream& err);
void PrintRpcReply(const CliOptions& options, const nlohmann::json& reply);

// The lines of the "health" summary for a "gethealth" reply.
void WriteHealthSummary(const nlohmann::json& reply, std::ostream& out);

}  // namespace brivane::cli

#endif  // BRIVANE_CLI_REPLY_PRINTER_H
