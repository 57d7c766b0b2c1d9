#ifndef BRIVANE_NET_INBOUND_EVICTION_H
#define BRIVANE_NET_INBOUND_EVICTION_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace brivane::net {

// What the choice of an inbound peer to evict looks at. Times are steady-clock nanoseconds.
struct EvictionCandidate {
    uint64_t id = 0;
    std::string group;         // admission group (PeerManager::GetGroupKey of its address)
    int64_t connected_at = 0;  // registration time; ties between equal times go by id
    int64_t last_block = 0;    // last block or header it delivered that we lacked; 0 = never
    int64_t last_tx = 0;       // last transaction it delivered that we accepted; 0 = never
    int64_t min_ping = -1;     // lowest round trip seen; negative = never measured
};

// How many candidates each ground protects. No single ground can be bought cheaply enough to
// cover all the others: an attacker who wins one of them still leaves the rest protected.
struct EvictionProtection {
    std::size_t by_group = 4;  // one each from this many distinct groups, in a secret order
    std::size_t by_ping = 4;   // the lowest round trips
    std::size_t by_tx = 4;     // the most recent transaction deliveries
    std::size_t by_block = 4;  // the most recent block deliveries
    // Of what is left after the grounds above, this share (in percent) of the longest-connected
    // is protected too: a peer that only downloads from us earns its place by staying.
    std::size_t longest_connected_percent = 50;
};

// The candidate to evict for an inbound newcomer, or 0 when there are none. After the
// protections, the group holding the most remaining candidates loses its most recently connected
// one (equal counts: the group whose newest member is the newest). When every candidate is
// protected, that last rule runs over all of them, so a full inbound side never stays closed.
// `group_salt` keys the order of the group ground; it must be secret and fixed per node, or an
// attacker could pick the groups that come first.
uint64_t SelectEvictionVictim(std::vector<EvictionCandidate> candidates, uint64_t group_salt,
                              const EvictionProtection& protection = EvictionProtection{});

}  // namespace brivane::net

#endif  // BRIVANE_NET_INBOUND_EVICTION_H
