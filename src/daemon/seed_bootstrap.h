#ifndef BRIVANE_DAEMON_SEED_BOOTSTRAP_H
#define BRIVANE_DAEMON_SEED_BOOTSTRAP_H

// Bringing a node with too few peers into contact with the network: DNS seed names turned into
// numeric addresses, and outbound attempts on a list of seed targets in random order. Start-up
// uses both once; the main loop falls back on them when the address book has no candidate.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net/addrman.h"
#include "net/peer_manager.h"

namespace brivane::daemon {

// The numeric addresses of every seed host, in seed order and resolver order within a seed
// (duplicates between seeds stay). A host without addresses is reported on standard output and
// counted as a failed lookup. No private-address filter applies here. `addrman` may be null.
std::vector<std::string> ResolveDnsSeeds(std::vector<std::string> seeds, net::AddrManager* addrman);

// Tries outbound connections to at most `max_attempts` of the de-duplicated `targets` (host
// names or numeric addresses, all on `port`) in random order; every target is entered into the
// address book as a non-permanent entry and its attempt recorded. True when at least one
// connected. A pending shutdown skips or ends the walk between attempts. `addrman` may be null.
bool ConnectToSeeds(net::PeerManager* peers, net::AddrManager* addrman, const std::vector<std::string>& targets,
                    uint16_t port, uint64_t max_attempts);

// A "--connect-peer" entry split at its last ':'.
struct ConnectTarget {
    std::string host;
    uint16_t port = 0;
};

// Nothing for an entry without ':' or with a port outside 0..65535. A port text that does not
// start with a number throws std::invalid_argument from std::stoi, which ends start-up.
std::optional<ConnectTarget> ParseConnectTarget(const std::string& entry);

}  // namespace brivane::daemon

#endif  // BRIVANE_DAEMON_SEED_BOOTSTRAP_H
