#ifndef BRIVANE_DAEMON_MANUAL_CONNECT_H
#define BRIVANE_DAEMON_MANUAL_CONNECT_H

// The "--connect-peer" targets at start-up: every target is dialled at once, so a far or dead
// target does not hold back the others by a whole connect and handshake each, and what came of
// each is then told in entry order, exactly as a walk through the list one by one would tell it.

#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/seed_bootstrap.h"
#include "net/peer_manager.h"

namespace brivane::daemon {

// How the dial of one target ended.
struct ManualDialResult {
    bool connected = false;
    std::string reason;  // on failure: why, as the warning gives it; may be empty
};

// The peer side of the manual targets. Dial and AddressesOf run on threads of their own, beside
// other calls of either; Remember runs on the caller's thread, in entry order, after every dial
// has ended.
class ManualPeerDialer {
public:
    virtual ~ManualPeerDialer() = default;
    virtual ManualDialResult Dial(const ConnectTarget& target) = 0;
    virtual void Remember(const ConnectTarget& target) = 0;
    // The numeric addresses the target's host names (itself, for an address); the host as it is
    // when it names none.
    virtual std::vector<std::string> AddressesOf(const ConnectTarget& target) { return {target.host}; }
};

// At most this many dials run at once; the rest wait for a free thread.
inline constexpr std::size_t kMostManualDialsAtOnce = 16;

// Starts a thread that runs `work`; throws std::system_error when the system cannot make one,
// as std::jthread's constructor does.
using ManualDialThreadStarter = std::function<std::jthread(std::function<void()> work)>;
std::jthread StartManualDialThread(std::function<void()> work);

// Dials the targets of `entries` concurrently and, once all dials have ended, prints on `out`
// and logs for each entry in order what a one-by-one walk prints and logs for it: "[brivod]
// invalid connect-peer target: <entry>" for an entry without ':' or with a port out of range,
// "[brivod] warn: connect-peer <entry> failed" (with ": <reason>") for a dial that failed; every
// parsed target is remembered. A target that names a node an earlier entry names (the same
// address and port, however written: a host name and its address, an IPv4 address and its
// IPv6-mapped form) is dialled only after that entry's dial ended, so it meets the session that
// dial made as it would one by one ("already connected"). A dial thread that cannot be started
// does not end start-up: the dials it would have run are made by the others, or in turn on the
// caller's thread when none could be started.
// A port that is not a number throws std::invalid_argument ("stoi") after the entries before it
// were dialled and told; the entries after it are not dialled. True when any target connected.
bool ConnectManualPeers(const std::vector<std::string>& entries, ManualPeerDialer& dialer, std::ostream& out,
                        const ManualDialThreadStarter& start_thread = StartManualDialThread);

// The same against the node's peer manager: each target is dialled with its identity pinned
// (the operator named these peers) and becomes a manual peer that the main loop redials.
bool ConnectManualPeers(const std::vector<std::string>& entries, net::PeerManager& peers, std::ostream& out);

}  // namespace brivane::daemon

#endif  // BRIVANE_DAEMON_MANUAL_CONNECT_H
