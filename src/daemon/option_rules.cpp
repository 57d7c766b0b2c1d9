#include "daemon/option_rules.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <stdexcept>

#include "daemon/option_values.h"

namespace brivane::daemon {
namespace {

bool IsNotNegative(const std::string& text) { return !HasMinusSign(text); }

bool IsDecayFraction(const std::string& text) {
    // Called after the conversion succeeded, so this one cannot throw. A NaN fails both tests.
    const double rate = ParseDecimal(text);
    return rate > 0.0 && rate < 1.0;
}

// The RPC server lets a client in when its numeric address, as getnameinfo writes it, equals an
// entry byte for byte. That text is the canonical form inet_ntop gives (an IPv6 address may carry
// its zone, "fe80::1%eth0"), so an entry is usable exactly when it is already in that form: a
// range, a name, "999.0.0.0", a zero-padded octet or upper-case hex could never equal a client.
bool IsClientAddress(const std::string& text) {
    const std::size_t zone = text.find('%');
    if (zone != std::string::npos && zone + 1 == text.size()) {
        return false;
    }
    const std::string address = text.substr(0, zone);
    std::array<unsigned char, sizeof(in6_addr)> bytes{};
    std::array<char, INET6_ADDRSTRLEN> canonical{};
    for (const int family : {AF_INET, AF_INET6}) {
        if (family == AF_INET && zone != std::string::npos) {
            continue;
        }
        if (::inet_pton(family, address.c_str(), bytes.data()) == 1) {
            return ::inet_ntop(family, bytes.data(), canonical.data(), canonical.size()) != nullptr &&
                   address == canonical.data();
        }
    }
    return false;
}

bool IsNotEmpty(const std::string& text) { return !text.empty(); }

struct RuleText {
    OptionRule rule;
    bool (*holds)(const std::string& text);
    std::string_view expected;
};

constexpr std::array<RuleText, 4> kRules = {{
    {OptionRule::kNotNegative, &IsNotNegative, "0 or more"},
    {OptionRule::kDecayFraction, &IsDecayFraction, "0<r<1"},
    {OptionRule::kClientAddress, &IsClientAddress,
     "one numeric IPv4 or IPv6 address in canonical form, such as 192.168.1.20 or ::1; no ranges or names"},
    {OptionRule::kPersistPath, &IsNotEmpty, "a file path; --no-mempool-persist turns persistence off"},
}};

}  // namespace

void CheckOptionRule(OptionRule rule, std::string_view name, const std::string& text) {
    for (const RuleText& entry : kRules) {
        if (entry.rule == rule && !entry.holds(text)) {
            throw std::runtime_error("invalid value for " + std::string(name) + ": '" + text + "' (expected " +
                                     std::string(entry.expected) + ")");
        }
    }
}

}  // namespace brivane::daemon
