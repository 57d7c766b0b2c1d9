#ifndef BRIVANE_CONFIG_NETWORK_ID_H
#define BRIVANE_CONFIG_NETWORK_ID_H

#include <cstdint>
#include <string_view>

namespace brivane::config {

// Which of the four networks the process runs. The underlying value is stored in files and
// passed between components, so the numbers are fixed. Any value outside 1..3 (a corrupt or
// future id) is treated as mainnet by every lookup.
enum class NetworkId : uint32_t {
    mainnet = 0,
    testnet = 1,
    regtest = 2,
    signet = 3,
};

// Exact, case-sensitive match of a canonical name or its short alias ("test", "reg", "sig").
// Any other text, the empty text included, throws std::invalid_argument "unknown network: "
// followed by the text: a mistyped name must never start a program on mainnet.
NetworkId ParseNetworkName(std::string_view text);

// Canonical name of a network; refers to static text.
std::string_view NetworkIdName(NetworkId id);

}  // namespace brivane::config

#endif  // BRIVANE_CONFIG_NETWORK_ID_H
