/*
 * Builds the fixed table of four network records and hands out references to its rows. Each row
 * builder passes its values to MakeNetworkConfig, which lays them over the member defaults, and
 * NetworkConfigFor keeps the finished records in static storage and picks one by id.
 * MakeMainnetConfig returns a fresh record on each call, separate from the row that
 * NetworkConfigFor returns.
 */
#include "config/network_config.h"

#include <utility>

namespace brivane::config {
namespace {

// No network is deployed yet, so the built-in seed names sit under the reserved ".invalid"
// domain: they never resolve, and operators supply working seeds through configuration.
NetworkConfig MakeTestnetConfig() {
    // The magic bytes 0x42 0x52 0x56 0x54 pack to 0x54565242, with the last character in the top
    // byte.
    return MakeNetworkConfig(NetworkId::testnet, "testnet", "tbrv",
                             MagicFromWireBytes('B', 'R', 'V', 'T'), 19375, 29735,
                             {"testnet-seed1.brivane.invalid", "testnet-seed2.brivane.invalid"},
                             {});
}

NetworkConfig MakeRegtestConfig() {
    // The DNS list is empty and the one static seed is loopback, so the built-in peer is on the
    // same host.
    return MakeNetworkConfig(NetworkId::regtest, "regtest", "rbrv",
                             MagicFromWireBytes('B', 'R', 'V', 'R'), 18444, 18445, {},
                             {"127.0.0.1"});
}

NetworkConfig MakeSignetConfig() {
    return MakeNetworkConfig(NetworkId::signet, "signet", "sbrv",
                             MagicFromWireBytes('B', 'R', 'V', 'S'), 39735, 49735, {}, {});
}

}  // namespace

NetworkConfig MakeNetworkConfig(NetworkId id, std::string name, std::string hrp, uint32_t magic,
                                uint16_t p2p_port, uint16_t rpc_port,
                                std::vector<std::string> dns_seeds,
                                std::vector<std::string> static_seeds) {
    // Fields without a parameter keep their defaults, such as listen_address 0.0.0.0.
    NetworkConfig config;
    config.network_id = id;
    config.network_name = std::move(name);
    config.hrp = std::move(hrp);
    config.magic = magic;
    config.p2p_port = p2p_port;
    config.rpc_port = rpc_port;
    config.dns_seeds = std::move(dns_seeds);
    config.static_seeds = std::move(static_seeds);
    // Replaces the member default of 1, so each table row carries 3.
    config.services = 3;
    return config;
}

NetworkConfig MakeMainnetConfig() {
    return MakeNetworkConfig(NetworkId::mainnet, "mainnet", "brv",
                             MagicFromWireBytes('B', 'R', 'V', '1'), 9375, 19735,
                             {"seed1.brivane.invalid", "seed2.brivane.invalid"},
                             {"bootstrap1.brivane.invalid", "bootstrap2.brivane.invalid"});
}

const NetworkConfig& NetworkConfigFor(NetworkId id) {
    // Function-local statics: construction on first use is thread-safe, and a construction
    // that throws is retried by the next call.
    static const NetworkConfig testnet = MakeTestnetConfig();
    static const NetworkConfig regtest = MakeRegtestConfig();
    static const NetworkConfig signet = MakeSignetConfig();
    static const NetworkConfig mainnet = MakeMainnetConfig();
    // An id such as 7 matches no case and leaves the switch, reaching the same return as mainnet
    // itself.
    switch (id) {
        case NetworkId::testnet:
            return testnet;
        case NetworkId::regtest:
            return regtest;
        case NetworkId::signet:
            return signet;
        case NetworkId::mainnet:
            break;
    }
    return mainnet;
}

}  // namespace brivane::config
