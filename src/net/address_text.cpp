/*
 * Strips the IPv6-mapped prefix from an IPv4 address so that both spellings compare equal.
 */
#include "net/address_text.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace brivane::net {

std::string UnmapIpv4(const std::string& address) {
    constexpr std::string_view kMappedPrefix = "::ffff:";
    // The length test must come first, as std::equal reads seven characters of the address
    // unchecked. Without a dot, as in "::ffff:c000:201", the text stays unchanged.
    if (address.size() <= kMappedPrefix.size() || address.find('.') == std::string::npos) return address;
    const bool mapped = std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), address.begin(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
    return mapped ? address.substr(kMappedPrefix.size()) : address;
}

}  // namespace brivane::net
