#ifndef BRIVANE_CLI_PAYCODE_RESOLVER_H
#define BRIVANE_CLI_PAYCODE_RESOLVER_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/cli_options.h"
#include "cli/resolver_policy.h"

// The payer's side of a payment-code resolution: ask the resolver for a fresh address of the
// code with a random challenge, and believe the answer only when it echoes that challenge, has
// not expired by the payer's own node's height and is an address of the selected network.
namespace brivane::cli {

// Upper bounds on what is read from a resolver: its header block, and its body (both the
// announced Content-Length and what actually follows the headers).
inline constexpr std::size_t kResolverMaxHeaderBytes = 16384;
inline constexpr std::size_t kResolverMaxBodyBytes = 16384;

// Collects one resolver reply chunk by chunk within those bounds.
class ResolverReplyReader {
public:
    // Appends a received chunk; true once the headers and Content-Length body bytes are in.
    // Throws std::runtime_error "resolver response headers too large", "missing resolver
    // Content-Length", "invalid resolver Content-Length" or "resolver response too large".
    bool Add(std::string_view chunk);
    // The body (at most Content-Length bytes of what followed the headers) once the connection
    // is done; throws "invalid resolver response" when the header end never arrived.
    std::string Body() const;

private:
    std::string buffer_;
    std::optional<std::size_t> header_end_;
    std::size_t content_length_ = 0;  // valid once header_end_ is set
};

struct ResolverLimits {
    std::chrono::milliseconds timeout{5000};  // per receive and per send
    uint32_t max_retries = 1;                 // attempts = max_retries + 1
};

struct ResolvedAddress {
    std::string address;
    uint64_t expiry_height = 0;
};

// Resolves `payment_code` at the (already admitted) endpoint, asking the node of `options` for
// its height with "getblockcount" and nothing else. Transport failures and an expired answer
// are retried within the limits, each attempt with a new challenge; every other refusal ends
// at once. Throws std::runtime_error with the refusal's text.
ResolvedAddress ResolvePaymentCode(const CliOptions& options, const std::string& payment_code,
                                   const ResolverEndpoint& endpoint, const ResolverLimits& limits);

}  // namespace brivane::cli

#endif  // BRIVANE_CLI_PAYCODE_RESOLVER_H
