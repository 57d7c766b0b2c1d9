/*
 * Turns seed names into addresses, dials a shuffled selection of seeds, and splits host and port
 * entries. ConnectToSeeds does no lookup of its own: it passes its targets to the peer manager as
 * they are, so a list from ResolveDnsSeeds can be fed to it. Both functions report to the address
 * book when one is given, which keeps the seed counters and the outcome of each dial. The walk
 * runs on the calling thread, one target after another.
 */
#include "daemon/seed_bootstrap.h"

#include <algorithm>
#include <iostream>
#include <random>
#include <unordered_set>

#include "daemon/debug_log.h"
#include "daemon/shutdown.h"
#include "net/socket.h"

namespace brivane::daemon {

std::vector<std::string> ResolveDnsSeeds(std::vector<std::string> seeds, net::AddrManager* addrman) {
    std::vector<std::string> result;
    for (const std::string& host : seeds) {
        const std::vector<std::string> addresses = net::ResolveHost(host);
        if (addresses.empty()) {
            std::cout << "[brivod] warn: DNS seed " << host << " returned no A records" << std::endl;
            if (addrman != nullptr) {
                // One call per host keeps the lookup counter equal to the number of hosts tried.
                // Hosts yielding 2, 0 and 1 addresses add 3 lookups, 3 addresses and 1 failure.
                addrman->RecordDnsSeedLookup(0, 1);
            }
            continue;
        }
        if (addrman != nullptr) {
            addrman->RecordDnsSeedLookup(addresses.size(), 0);
        }
        result.insert(result.end(), addresses.begin(), addresses.end());
    }
    return result;
}

bool ConnectToSeeds(net::PeerManager* peers, net::AddrManager* addrman, const std::vector<std::string>& targets,
                    uint16_t port, uint64_t max_attempts) {
    if (targets.empty() || max_attempts == 0) {
        LogDebug("Seed connection skipped: no seeds configured or max_attempts=0");
        return false;
    }
    if (ShutdownRequested()) {
        LogDebug("Seed connection skipped: shutdown requested");
        return false;
    }
    LogDebug("Attempting seed connections (count=" + std::to_string(targets.size()) +
             ", resolve_dns=false, max_attempts=" + std::to_string(max_attempts) + ")");
    // Counted before duplicates are dropped, so a target listed twice adds 2 to the static seed
    // counter.
    if (addrman != nullptr) {
        addrman->RecordStaticSeeds(targets.size());
    }

    // The set only detects repeats; the vector holds the first occurrences because the shuffle
    // needs random access. Comparison is by exact text, so a host name and its numeric address
    // both stay.
    std::vector<std::string> unique;
    std::unordered_set<std::string> seen;
    for (const std::string& target : targets) {
        if (seen.insert(target).second) {
            unique.push_back(target);
        }
    }
    if (unique.empty()) {
        LogDebug("No seed targets available after resolution/deduplication");
        return false;
    }
    // Entries must be added before the walk, because MarkAttempt ignores an endpoint the book does
    // not hold. Targets beyond max_attempts are added too and remain candidates for a later
    // Select.
    if (addrman != nullptr) {
        for (const std::string& target : unique) {
            addrman->Add(target, port, /*permanent=*/false);
        }
    }

    // Shuffling makes the attempt limit pick a random subset: with 8 targets and a limit of 3, any
    // three of them may be dialled, not the first three of the list each time.
    std::random_device device("default");
    std::mt19937 engine(device());
    std::shuffle(unique.begin(), unique.end(), engine);

    bool connected_any = false;
    uint64_t attempts = 0;
    for (const std::string& target : unique) {
        if (ShutdownRequested()) {
            LogDebug("Seed connection loop aborted: shutdown requested");
            break;
        }
        if (attempts >= max_attempts) {
            break;
        }
        // Counted before the dial, so failures and seeds that already have a session use up the
        // limit as well.
        ++attempts;
        LogDebug("Connecting to seed " + target + ":" + std::to_string(port));
        std::string error;
        const bool success = peers->Connect(target, port, &error, /*pin_identity=*/false);
        // A seed that already has a session with us was not dialled: no attempt to record.
        const bool already = !success && error == net::PeerManager::kAlreadyConnectedError;
        if (addrman != nullptr && !already) {
            addrman->MarkAttempt(target, port, success);
        }
        // An existing session counts as contact, so the result can be true although this call
        // opened no new connection.
        if (success || already) {
            LogDebug("Seed " + target + " connected");
            connected_any = true;
            continue;
        }
        LogDebug(error.empty() ? "Seed " + target + " connection failed"
                               : "Seed " + target + " connection failed: " + error);
        std::cout << "[brivod] warn: unable to reach seed " << target << std::endl;
    }
    if (!connected_any) {
        LogDebug("No outbound seed connections succeeded");
    }
    return connected_any;
}

std::optional<ConnectTarget> ParseConnectTarget(const std::string& entry) {
    // Splitting at the last colon keeps earlier ones in the host: "[::1]:9000" gives host "[::1]",
    // brackets included, and port 9000.
    const std::size_t colon = entry.rfind(':');
    if (colon == std::string::npos) {
        return std::nullopt;
    }
    // The value stays an int until the range is checked, as a cast to uint16_t first would turn
    // 70000 into 4464. A number too large for int throws std::out_of_range here and never reaches
    // that check.
    const int port = std::stoi(entry.substr(colon + 1));
    if (port < 0 || port > 65535) {
        return std::nullopt;
    }
    return ConnectTarget{entry.substr(0, colon), static_cast<uint16_t>(port)};
}

}  // namespace brivane::daemon
