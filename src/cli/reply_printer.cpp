#include "cli/reply_printer.h"

#include <cstdint>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "util/json_number.h"

namespace brivane::cli {
namespace {

constexpr int kIndent = 2;

// A count of the summary: 0 when absent, the library's type error for a value that is no
// number, and "<name> out of range" for a number that is no unsigned 64-bit count.
uint64_t Count(const nlohmann::json& object, const char* name) {
    if (!object.contains(name)) return 0;
    const std::optional<uint64_t> count = util::JsonWholeNumber<uint64_t>(object.at(name));
    if (!count) throw std::runtime_error(std::string(name) + " out of range");
    return *count;
}

std::string WarningText(const nlohmann::json& warning) { return warning.get<std::string>(); }

bool IsEmptyWarnings(const nlohmann::json& warnings) {
    return warnings.is_null() || ((warnings.is_array() || warnings.is_object()) && warnings.empty());
}

// A payment the pool refused comes back as a result, but no payment was made: for a script
// that is a failure like an error reply.
ReplyOutcome OutcomeOfResult(const nlohmann::json& result) {
    const bool refused = result.is_object() && result.contains("accepted_to_mempool") &&
                         result.at("accepted_to_mempool") == false;
    return refused ? ReplyOutcome::kError : ReplyOutcome::kResult;
}

}  // namespace

void WriteHealthSummary(const nlohmann::json& reply, std::ostream& out) {
    // Every required member is looked up before anything is written.
    const nlohmann::json& result = reply.at("result");
    const nlohmann::json& chain = result.at("chain");
    const nlohmann::json& mempool = result.at("mempool");
    const nlohmann::json& peers = result.at("peers");
    const nlohmann::json& warnings = result.at("warnings");

    std::ostringstream text;
    text << "chain: " << chain.value("chain", std::string("?")) << " height=" << Count(chain, "blocks")
         << " headers=" << Count(chain, "headers") << " tip_age_s=" << Count(chain, "tip_age_seconds")
         << " ibd=" << (chain.value("initial_block_download", false) ? "true" : "false") << '\n';
    text << "peers: total=" << Count(peers, "total") << " inbound=" << Count(peers, "inbound")
         << " outbound=" << Count(peers, "outbound") << '\n';
    text << "mempool: size=" << Count(mempool, "size") << " bytes=" << Count(mempool, "bytes")
         << " minfee=" << mempool.value("mempoolminfee", 0.0) << '\n';
    text << "status: " << (result.value("ok", true) ? "OK" : "WARN") << '\n';
    if (!IsEmptyWarnings(warnings)) {
        text << "warnings:\n";
        if (warnings.is_array() || warnings.is_object()) {
            for (const nlohmann::json& warning : warnings) {
                text << "  - " << WarningText(warning) << '\n';
            }
        } else {
            text << "  - " << WarningText(warnings) << '\n';
        }
    }
    out << text.str();
}

int ExitStatusFor(ReplyOutcome outcome) { return outcome == ReplyOutcome::kResult ? 0 : 1; }

ReplyOutcome PrintRpcReply(const CliOptions& options, const nlohmann::json& reply, std::ostream& out,
                           std::ostream& err) {
    const bool has_error = reply.is_object() && reply.contains("error");
    if (options.raw) {
        out << reply.dump(kIndent) << '\n';
        return !has_error && reply.is_object() && reply.contains("result") ? OutcomeOfResult(reply.at("result"))
                                                                          : ReplyOutcome::kError;
    }
    if (has_error) {
        err << "error: " << reply.at("error").dump() << '\n';
        return ReplyOutcome::kError;
    }
    const std::string command = options.args.empty() ? std::string() : options.args.front();
    if (command == "health") {
        WriteHealthSummary(reply, out);
        return ReplyOutcome::kResult;
    }
    // A reply without "result" breaks the node's protocol: reported as a failure, not printed.
    const nlohmann::json& result = reply.at("result");
    out << result.dump(kIndent) << '\n';
    return OutcomeOfResult(result);
}

ReplyOutcome PrintRpcReply(const CliOptions& options, const nlohmann::json& reply) {
    return PrintRpcReply(options, reply, std::cout, std::cerr);
}

}  // namespace brivane::cli
