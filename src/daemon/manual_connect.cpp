#include "daemon/manual_connect.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "daemon/debug_log.h"
#include "net/address_text.h"
#include "net/connect_failure.h"
#include "net/socket.h"

namespace brivane::daemon {
namespace {

// One entry of the list and, once its dial ended, what came of it.
struct Slot {
    std::string entry;                    // as the operator gave it
    std::optional<ConnectTarget> target;  // nothing: not a target
    std::vector<std::string> nodes;       // "<address>:<port>" of every address the target names
    std::size_t round = 0;                // dialled after every earlier entry naming one of `nodes`
    ManualDialResult result;
    std::exception_ptr thrown;  // what Dial threw instead of a result
};

std::string EndpointOf(const ConnectTarget& target) { return target.host + ":" + std::to_string(target.port); }

// Runs `each` for every index below `count`, on at most kMostManualDialsAtOnce threads, and
// returns when all have ended. Each thread takes the next index not yet taken until none is
// left, so no index runs twice. The threads the system refuses are done without; when it
// refuses every one, the caller's thread runs them all in turn.
void RunEach(std::size_t count, const std::function<void(std::size_t)>& each,
             const ManualDialThreadStarter& start_thread) {
    std::atomic<std::size_t> next{0};  // outlives the threads, which are joined first
    const auto work = [count, &each, &next] {
        for (std::size_t index = next++; index < count; index = next++) each(index);
    };
    std::vector<std::jthread> threads;
    const std::size_t wanted = std::min(count, kMostManualDialsAtOnce);
    for (std::size_t i = 0; i < wanted; ++i) {
        try {
            threads.push_back(start_thread(work));
        } catch (const std::system_error& error) {
            LogDebug(std::string("Could not start a manual connection thread (") + error.what() + "); " +
                     (threads.empty() ? "dialling in turn" : "dialling on " + std::to_string(threads.size())));
            break;
        }
    }
    if (threads.empty()) work();
}

// Dials every slot of `round` at once and returns when all of them have ended.
void DialRound(const std::vector<Slot*>& round, ManualPeerDialer& dialer, const ManualDialThreadStarter& start_thread) {
    RunEach(
        round.size(),
        [&round, &dialer](std::size_t index) {
            Slot& slot = *round[index];
            try {
                slot.result = dialer.Dial(*slot.target);
            } catch (...) {
                slot.thrown = std::current_exception();
            }
        },
        start_thread);
}

// The nodes each target names, its addresses looked up side by side (a name's lookup can take
// as long as a dial). An address is compared in one form: an IPv4 address as the plain dotted
// quad, whether written so or IPv6-mapped.
void FindNodes(const std::vector<Slot*>& targets, ManualPeerDialer& dialer, const ManualDialThreadStarter& start_thread) {
    RunEach(
        targets.size(),
        [&targets, &dialer](std::size_t index) {
            Slot& slot = *targets[index];
            std::vector<std::string> addresses;
            try {
                addresses = dialer.AddressesOf(*slot.target);
            } catch (...) {
                // Not looked up: the host as written still names it.
            }
            if (addresses.empty()) addresses.push_back(slot.target->host);
            for (const std::string& address : addresses)
                slot.nodes.push_back(net::UnmapIpv4(address) + ":" + std::to_string(slot.target->port));
        },
        start_thread);
}

class PeerManagerDialer final : public ManualPeerDialer {
public:
    explicit PeerManagerDialer(net::PeerManager& peers) : peers_(peers) {}

    // The addresses the peer manager compares sessions by; its dial looks the name up again.
    std::vector<std::string> AddressesOf(const ConnectTarget& target) override { return net::ResolveHost(target.host); }

    // PeerManager::Connect is made for calls from several threads at once (the main loop's
    // redial, RPC addnode and inbound handshakes already overlap).
    ManualDialResult Dial(const ConnectTarget& target) override {
        std::string error;
        net::ConnectFailure failure = net::ConnectFailure::kNone;
        if (peers_.Connect(target.host, target.port, &error, /*pin_identity=*/true, &failure)) return {true, {}};
        const char* described = net::DescribeConnectFailure(failure);
        return {false, described != nullptr ? std::string(described) : error};
    }

    void Remember(const ConnectTarget& target) override { peers_.AddManualPeer(target.host, target.port); }

private:
    net::PeerManager& peers_;
};

}  // namespace

std::jthread StartManualDialThread(std::function<void()> work) { return std::jthread(std::move(work)); }

bool ConnectManualPeers(const std::vector<std::string>& entries, ManualPeerDialer& dialer, std::ostream& out,
                        const ManualDialThreadStarter& start_thread) {
    // Every entry is read before any dial; reading stops at a port that is not a number, and
    // that failure is thrown once the entries before it are told.
    std::vector<Slot> slots;
    std::exception_ptr unreadable;
    for (const std::string& entry : entries) {
        Slot slot;
        slot.entry = entry;
        try {
            slot.target = ParseConnectTarget(entry);
        } catch (...) {
            unreadable = std::current_exception();
            break;
        }
        slots.push_back(std::move(slot));
    }
    std::vector<Slot*> targets;
    for (Slot& slot : slots) {
        if (slot.target) targets.push_back(&slot);
    }
    FindNodes(targets, dialer, start_thread);
    // An entry's round comes after the rounds of every earlier entry that names one of its nodes.
    std::map<std::string, std::size_t> next_round;  // node -> the first round free of it
    std::size_t rounds = 0;
    for (Slot* slot : targets) {
        for (const std::string& node : slot->nodes) slot->round = std::max(slot->round, next_round[node]);
        for (const std::string& node : slot->nodes) next_round[node] = slot->round + 1;
        rounds = std::max(rounds, slot->round + 1);
    }

    for (std::size_t round = 0; round < rounds; ++round) {
        std::vector<Slot*> dialled;
        for (Slot* slot : targets) {
            if (slot->round != round) continue;
            LogDebug("Attempting manual peer connection to " + EndpointOf(*slot->target));
            dialled.push_back(slot);
        }
        DialRound(dialled, dialer, start_thread);
    }

    bool connected_any = false;
    for (const Slot& slot : slots) {
        if (!slot.target) {
            out << "[brivod] invalid connect-peer target: " << slot.entry << std::endl;
            continue;
        }
        if (slot.thrown) std::rethrow_exception(slot.thrown);
        if (slot.result.connected) {
            LogDebug("Manual peer connection to " + slot.target->host + " succeeded");
            connected_any = true;
        } else {
            LogDebug("Manual peer connection to " + slot.target->host + " failed");
            out << "[brivod] warn: connect-peer " << slot.entry << " failed"
                << (slot.result.reason.empty() ? "" : ": " + slot.result.reason) << std::endl;
        }
        dialer.Remember(*slot.target);
    }
    if (unreadable) std::rethrow_exception(unreadable);
    return connected_any;
}

bool ConnectManualPeers(const std::vector<std::string>& entries, net::PeerManager& peers, std::ostream& out) {
    PeerManagerDialer dialer(peers);
    return ConnectManualPeers(entries, dialer, out);
}

}  // namespace brivane::daemon
