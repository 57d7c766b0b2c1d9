/*
 * Turns the resolver's text into an endpoint and decides whether it may be used.
 * ParseResolverEndpoint yields the host and port; AdmitResolver then classes the host through
 * ClassifyResolverHost, which relies on ParseIpv4Literal, and returns silently, writes a warning
 * or throws. The class comes from the host's spelling alone: no name is looked up, so a name other
 * than localhost counts as remote wherever it leads.
 */
#include "cli/resolver_policy.h"

#include <cstddef>
#include <stdexcept>
#include <string>

namespace brivane::cli {
namespace {

constexpr uint64_t kMaxPort = 65535;

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// One number of a dotted quad: 1 to 3 digits, no leading zero, at most 255.
std::optional<uint8_t> ParseQuadNumber(std::string_view text) {
    // The length cap keeps the value at 999 or less, so the sum below cannot overflow. Some
    // address parsers read a leading zero as octal, so "010" could mean 8 or 10 and is refused; a
    // lone "0" passes.
    if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0')) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) {
        return std::nullopt;
    }
    return static_cast<uint8_t>(value);
}

}  // namespace

std::optional<std::array<uint8_t, 4>> ParseIpv4Literal(std::string_view host) {
    std::array<uint8_t, 4> numbers{};
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        const bool last = i + 1 == numbers.size();
        const std::size_t dot = host.find('.');
        // A dot must follow each of the first three numbers and none the fourth: "10.0.0" fails at
        // i = 2, where no dot is left, and "1.2.3.4.5" at i = 3, where one still is.
        if (last != (dot == std::string_view::npos)) {
            return std::nullopt;  // fewer or more than three dots
        }
        const std::optional<uint8_t> number = ParseQuadNumber(host.substr(0, dot));
        if (!number) {
            return std::nullopt;
        }
        numbers[i] = *number;
        host = last ? std::string_view{} : host.substr(dot + 1);
    }
    return numbers;
}

ResolverHostClass ClassifyResolverHost(std::string_view host) {
    // "::1" is matched as written; a longer spelling of the same address falls through to kRemote,
    // the stricter side.
    if (EqualsIgnoringCase(host, "localhost") || host == "::1") {
        return ResolverHostClass::kLocal;
    }
    const std::optional<std::array<uint8_t, 4>> quad = ParseIpv4Literal(host);
    if (!quad) {
        return ResolverHostClass::kRemote;
    }
    const uint8_t a = (*quad)[0];
    const uint8_t b = (*quad)[1];
    if (a == 127) {
        return ResolverHostClass::kLocal;
    }
    if (a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168)) {
        return ResolverHostClass::kPrivateNetwork;
    }
    return ResolverHostClass::kRemote;
}

ResolverEndpoint ParseResolverEndpoint(std::string_view text) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) {
        throw std::runtime_error("resolver must be in host:port form");
    }
    const uint64_t port = std::stoul(std::string(text.substr(colon + 1)));
    // Checked at 64 bits, before the cast below, which would turn 65537 into port 1.
    if (port < 1 || port > kMaxPort) {
        throw std::runtime_error("resolver port out of range");
    }
    return ResolverEndpoint{std::string(text.substr(0, colon)), static_cast<uint16_t>(port)};
}

void AdmitResolver(const ResolverEndpoint& endpoint, const ResolverPermissions& permissions, std::ostream& err) {
    switch (ClassifyResolverHost(endpoint.host)) {
        case ResolverHostClass::kLocal:
            return;
        case ResolverHostClass::kPrivateNetwork:
            // The permission for remote hosts does not stretch to private networks.
            if (!permissions.private_network) {
                throw std::runtime_error(
                    "refusing resolver outside localhost; use --allow-lan-resolver or --resolver-policy=lan-ok");
            }
            break;
        case ResolverHostClass::kRemote:
            if (!permissions.insecure_remote) {
                throw std::runtime_error(
                    "refusing insecure remote resolver; use --allow-insecure-resolver or "
                    "--resolver-policy=insecure-ok");
            }
            break;
    }
    // Reached by both admitted classes that are not local; the local case has already returned.
    err << "warning: resolver " << endpoint.Text()
        << " is unauthenticated HTTP and can redirect payments; prefer localhost or an authenticated secure channel\n";
}

}  // namespace brivane::cli
