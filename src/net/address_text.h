#ifndef BRIVANE_NET_ADDRESS_TEXT_H
#define BRIVANE_NET_ADDRESS_TEXT_H

#include <string>

namespace brivane::net {

// An IPv4 address in its IPv6-mapped form ("::ffff:192.0.2.1", any letter case) as the plain
// dotted quad; any other address unchanged. A listener on "::" sees IPv4 peers in the mapped
// form, a socket dialled to an IPv4 address in the plain one: compared, both mean one host.
std::string UnmapIpv4(const std::string& address);

}  // namespace brivane::net

#endif  // BRIVANE_NET_ADDRESS_TEXT_H
