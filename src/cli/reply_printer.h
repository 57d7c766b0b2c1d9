#ifndef BRIVANE_CLI_REPLY_PRINTER_H
#define BRIVANE_CLI_REPLY_PRINTER_H

#include <ostream>

#include <nlohmann/json.hpp>

#include "cli/cli_options.h"

namespace brivane::cli {

// What a printed reply means for the run: only a reply that carries a "result" (and no
// "error") is a success, so that a script can tell a refused command from a done one; a
// payment result whose "accepted_to_mempool" is false is no success either.
enum class ReplyOutcome { kResult, kError };

// The run's exit status for a printed reply: 0 for a result, 1 otherwise.
int ExitStatusFor(ReplyOutcome outcome);

// Writes a reply for the user: with "--raw" the whole reply (indented) on `out`; an error
// member as "error: <compact JSON>" on `err`; for "health" the condensed summary on `out`;
// otherwise the indented result on `out`. Throws the JSON library's errors for a reply of
// the wrong shape (nothing of the summary is written then).
[[nodiscard]] ReplyOutcome PrintRpcReply(const CliOptions& options, const nlohmann::json& reply, std::ostream& out,
                                         std::ostream& err);
[[nodiscard]] ReplyOutcome PrintRpcReply(const CliOptions& options, const nlohmann::json& reply);

// The lines of the "health" summary for a "gethealth" reply.
void WriteHealthSummary(const nlohmann::json& reply, std::ostream& out);

}  // namespace brivane::cli

#endif  // BRIVANE_CLI_REPLY_PRINTER_H
