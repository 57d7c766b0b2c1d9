#ifndef BRIVANE_CLI_RESOLVER_POLICY_H
#define BRIVANE_CLI_RESOLVER_POLICY_H

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

// Where a payment-code resolver may be. The exchange with it is unauthenticated plain HTTP and
// its answer decides where money goes, so only this machine is trusted by default; a private
// network or a remote host needs the operator's explicit permission and earns a warning.
namespace brivane::cli {

enum class ResolverHostClass {
    kLocal,           // "localhost" in any letter case, "::1", or an IPv4 literal 127.x.x.x
    kPrivateNetwork,  // an IPv4 literal in 10/8, 172.16/12 or 192.168/16
    kRemote,          // everything else: names, other IPv6 addresses, public IPv4 literals
};

// The four numbers of a text that is exactly a dotted-decimal IPv4 literal (digits only, each
// 0 to 255 without leading zeros, single dots, nothing around); nothing for any other text.
std::optional<std::array<uint8_t, 4>> ParseIpv4Literal(std::string_view host);

ResolverHostClass ClassifyResolverHost(std::string_view host);

struct ResolverEndpoint {
    std::string host;
    uint16_t port = 0;

    // "host:port", as the client prints it.
    std::string Text() const { return host + ":" + std::to_string(port); }
};

// Splits "host:port" at its last colon (so "::1:8545" is host "::1"). Throws "resolver must be
// in host:port form" without a colon or with one at either end, the parser's "stoul" for a port
// that is no number, and "resolver port out of range" outside 1 to 65535.
ResolverEndpoint ParseResolverEndpoint(std::string_view text);

// The operator's permissions, from the policy and the two flags.
struct ResolverPermissions {
    bool private_network = false;
    bool insecure_remote = false;
};

// Refuses a host the permissions do not cover (std::runtime_error with the refusal text), and
// writes the warning line to `err` for an admitted host that is not local. Nothing is connected.
void AdmitResolver(const ResolverEndpoint& endpoint, const ResolverPermissions& permissions, std::ostream& err);

}  // namespace brivane::cli

#endif  // BRIVANE_CLI_RESOLVER_POLICY_H
