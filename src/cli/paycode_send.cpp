/*
 * Runs the "sendto" command, which accepts a payment code or a plain address. ReadSendToSettings
 * turns the words into checked settings before any network traffic. RunSendTo then tries the
 * destination as a payment code, resolving it to an address through an admitted resolver, and
 * otherwise requires a valid address. Both paths end in the same "sendtoaddress" call to the node.
 */
#include "cli/paycode_send.h"

#include <array>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/reply_printer.h"
#include "cli/rpc_call.h"
#include "config/current_network.h"
#include "crypto/address.h"
#include "crypto/destination.h"
#include "wallet/payment_code.h"

namespace brivane::cli {
namespace {

using nlohmann::json;

constexpr int64_t kMinTimeoutMs = 100;
// Small enough for the cast to int that sets the socket timeouts in ExchangeWithResolver.
constexpr int64_t kMaxTimeoutMs = 600000;
constexpr int64_t kMaxRetries = 10;

struct PolicyRow {
    std::string_view name;
    ResolverPermissions permissions;
};

// What each policy allows by itself; the two flags can only add to it.
constexpr std::array kPolicies{
    PolicyRow{"local-only", {.private_network = false, .insecure_remote = false}},
    PolicyRow{"lan-ok", {.private_network = true, .insecure_remote = false}},
    PolicyRow{"insecure-ok", {.private_network = true, .insecure_remote = true}},
};

// Last "--fee-rate=" from word 3 on.
std::optional<uint64_t> FeeRate(const std::vector<std::string>& args) {
    constexpr std::string_view kPrefix = "--fee-rate=";
    std::optional<uint64_t> rate;
    // Words 0 to 2 are the command, the destination and the amount.
    for (std::size_t i = 3; i < args.size(); ++i) {
        if (args[i].starts_with(kPrefix)) {
            // Each match is parsed as it is met, so a malformed earlier value throws even when a
            // later one is good.
            rate = std::stoull(args[i].substr(kPrefix.size()));
        }
    }
    return rate;
}

int64_t SignedFlag(const std::vector<std::string>& args, std::string_view prefix, int64_t fallback) {
    const std::optional<std::string> text = FindPrefixedArg(args, prefix);
    // The fallback applies only when the flag is absent; an empty value makes stol throw.
    return text ? std::stol(*text) : fallback;
}

}  // namespace

SendToSettings ReadSendToSettings(const std::vector<std::string>& args) {
    if (args.size() < 3) {
        throw std::runtime_error("sendto requires <paycode-or-address> <amount>");
    }
    SendToSettings settings;
    settings.destination = args[1];
    settings.amount = args[2];
    const bool allow_lan = HasExactArg(args, "--allow-lan-resolver");
    const bool allow_insecure = HasExactArg(args, "--allow-insecure-resolver");
    settings.fee_rate = FeeRate(args);
    settings.policy = FindPrefixedArg(args, "--resolver-policy=").value_or("local-only");
    const int64_t timeout_ms = SignedFlag(args, "--resolver-timeout-ms=", settings.limits.timeout.count());
    if (timeout_ms < kMinTimeoutMs || timeout_ms > kMaxTimeoutMs) {
        throw std::runtime_error("--resolver-timeout-ms out of range (100..600000)");
    }
    settings.limits.timeout = std::chrono::milliseconds(timeout_ms);
    const int64_t retries = SignedFlag(args, "--resolver-max-retries=", settings.limits.max_retries);
    // Negative values must be refused before the cast to uint32_t below, which would turn -1 into
    // 4294967295 retries.
    if (retries < 0 || retries > kMaxRetries) {
        throw std::runtime_error("--resolver-max-retries out of range (0..10)");
    }
    settings.limits.max_retries = static_cast<uint32_t>(retries);
    const PolicyRow* policy = nullptr;
    for (const PolicyRow& row : kPolicies) {
        if (row.name == settings.policy) {
            policy = &row;
        }
    }
    if (policy == nullptr) {
        throw std::runtime_error("invalid --resolver-policy (use local-only, lan-ok, or insecure-ok)");
    }
    // "local-only" with --allow-lan-resolver permits private networks but still no insecure
    // remote. The policy name stays as given, so the line RunSendTo prints shows "local-only" in
    // that case.
    settings.permissions.private_network = policy->permissions.private_network || allow_lan;
    settings.permissions.insecure_remote = policy->permissions.insecure_remote || allow_insecure;
    // Left optional here because a plain address needs no resolver; RunSendTo insists on it for
    // payment codes.
    settings.resolver = FindPrefixedArg(args, "--resolver=");
    return settings;
}

ReplyOutcome RunSendTo(const CliOptions& options, std::ostream& out, std::ostream& err) {
    const SendToSettings settings = ReadSendToSettings(options.args);
    const std::string hrp = config::CurrentNetworkConfig().hrp;
    std::string address = settings.destination;

    wallet::PaymentCode code;
    std::string code_error;
    // The code is tried first, and its error text is kept for the message below in case the
    // destination is no address either.
    if (wallet::DecodePaymentCode(settings.destination, hrp, &code, &code_error)) {
        if (!settings.resolver) {
            throw std::runtime_error("sendto: --resolver=<host:port> is required for payment codes");
        }
        const ResolverEndpoint endpoint = ParseResolverEndpoint(*settings.resolver);
        // Has to stay ahead of ResolvePaymentCode, which opens the connection and expects an
        // endpoint already admitted.
        AdmitResolver(endpoint, settings.permissions, err);
        const ResolvedAddress resolved = ResolvePaymentCode(options, settings.destination, endpoint, settings.limits);
        // Written to err, so that out is left for the node's reply.
        err << "paycode_resolved paycode=" << settings.destination << " address=" << resolved.address
            << " expiry_height=" << resolved.expiry_height << " resolver_policy=" << settings.policy
            << " resolver=" << endpoint.Text() << '\n';
        address = resolved.address;
    } else {
        crypto::Destination destination;
        // Rejects a bad destination before the node is contacted.
        if (!crypto::DecodeAddress(settings.destination, hrp, &destination)) {
            throw std::runtime_error(code_error.empty() ? "invalid destination (not a payment code or address)"
                                                        : "invalid destination: " + code_error);
        }
    }

    json params = json::object();
    // Holds the resolved address, or the destination as typed; the node never gets the payment
    // code in this request.
    params["address"] = address;
    params["amount"] = settings.amount;
    if (settings.fee_rate) {
        params["fee_rate"] = *settings.fee_rate;
    }
    return PrintRpcReply(options, CallRpc(options, MakeRpcRequest("sendtoaddress", std::move(params))), out, err);
}

}  // namespace brivane::cli
