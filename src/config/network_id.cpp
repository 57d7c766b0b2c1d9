/*
 * Translates between network names and ids. Parsing scans a small table that also holds aliases,
 * while naming gives back only the canonical form, so "reg" parses to regtest and is then named
 * "regtest".
 */
#include "config/network_id.h"

#include <array>
#include <stdexcept>
#include <string>

namespace brivane::config {
namespace {

struct NameEntry {
    std::string_view name;
    NetworkId id;
};

// Canonical names and their short aliases.
constexpr std::array<NameEntry, 7> kNames{{
    {"mainnet", NetworkId::mainnet},
    {"testnet", NetworkId::testnet},
    {"test", NetworkId::testnet},
    {"regtest", NetworkId::regtest},
    {"reg", NetworkId::regtest},
    {"signet", NetworkId::signet},
    {"sig", NetworkId::signet},
}};

}  // namespace

NetworkId ParseNetworkName(std::string_view text) {
    for (const NameEntry& entry : kNames) {
        if (entry.name == text) return entry.id;
    }
    throw std::invalid_argument("unknown network: " + std::string(text));
}

std::string_view NetworkIdName(NetworkId id) {
    // There is no default case: a value such as 9 passes through the switch and is named mainnet.
    switch (id) {
        case NetworkId::testnet:
            return "testnet";
        case NetworkId::regtest:
            return "regtest";
        case NetworkId::signet:
            return "signet";
        case NetworkId::mainnet:
            break;
    }
    return "mainnet";
}

}  // namespace brivane::config
