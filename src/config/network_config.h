#ifndef BRIVANE_CONFIG_NETWORK_CONFIG_H
#define BRIVANE_CONFIG_NETWORK_CONFIG_H

#include <cstdint>
#include <string>
#include <vector>

#include "config/network_id.h"

namespace brivane::config {

// Packs four wire bytes into the u32 message magic: the first byte on the wire is the least
// significant, so writing the magic little-endian reproduces the characters in order.
constexpr uint32_t MagicFromWireBytes(char b0, char b1, char b2, char b3) {
    return static_cast<uint32_t>(static_cast<uint8_t>(b0)) |
           (static_cast<uint32_t>(static_cast<uint8_t>(b1)) << 8) |
           (static_cast<uint32_t>(static_cast<uint8_t>(b2)) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(b3)) << 24);
}

// The selected network as networking and start-up see it. A plain value: components that need
// different values (the peer manager's data directory and transport flags) change a copy.
// The member defaults are what a record holds before MakeNetworkConfig fills it.
struct NetworkConfig {
    NetworkId network_id = NetworkId::mainnet;
    std::string network_name = "mainnet";
    // Human-readable part of addresses and payment codes.
    std::string hrp = "brv";
    uint32_t magic = MagicFromWireBytes('B', 'R', 'V', '!');
    std::string listen_address = "0.0.0.0";
    uint16_t p2p_port = 9375;
    uint16_t rpc_port = 19735;
    uint16_t reserved_a = 32;  // not read by anything
    // Sent in the version message; 0 means encryption is on by default.
    int32_t transport_mode = 0;
    bool require_encryption = false;
    // Where identity and pin files live; only set in the peer manager's copy.
    std::string data_dir;
    bool require_authenticated_transport = false;
    bool allow_new_pins = true;
    std::vector<std::string> dns_seeds;
    // Built-in seed hosts (names or numeric addresses, no port).
    std::vector<std::string> static_seeds;
    uint64_t services = 1;
    // Outbound connections use the proxy only when both are set; no built-in record sets them.
    std::string proxy_host;
    uint16_t proxy_port = 0;
    std::string reserved_b;     // not read by anything
    uint16_t reserved_c = 0;    // not read by anything
};

// A record with the member defaults, the arguments moved in and services set to 3.
NetworkConfig MakeNetworkConfig(NetworkId id, std::string name, std::string hrp, uint32_t magic,
                                uint16_t p2p_port, uint16_t rpc_port,
                                std::vector<std::string> dns_seeds,
                                std::vector<std::string> static_seeds);

// The mainnet row of the network table.
NetworkConfig MakeMainnetConfig();

// The table row of a network (ids outside 1..3 give mainnet). The four rows are built together
// on first use and live, unchanged, until the process exits.
const NetworkConfig& NetworkConfigFor(NetworkId id);

}  // namespace brivane::config

#endif  // BRIVANE_CONFIG_NETWORK_CONFIG_H
