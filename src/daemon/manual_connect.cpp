#include "daemon/manual_connect.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <optional>
#include <thread>

#include "daemon/debug_log.h"
#include "net/connect_failure.h"

namespace brivane::daemon {
namespace {

// One entry of the list and, once its dial ended, what came of it.
struct Slot {
    std::string entry;                    // as the operator gave it
    std::optional<ConnectTarget> target;  // nothing: not a target
    std::size_t round = 0;                // how many earlier entries name the same host and port
    ManualDialResult result;
    std::exception_ptr thrown;  // what Dial threw instead of a result
};

std::string EndpointOf(const ConnectTarget& target) { return target.host + ":" + std::to_string(target.port); }

// Dials every slot of `round` at once, on at most kMostManualDialsAtOnce threads, and returns
// when all of them have ended. Each thread takes the next undialled slot until none is left, so
// no two threads touch one slot.
void DialRound(const std::vector<Slot*>& round, ManualPeerDialer& dialer) {
    std::atomic<std::size_t> next{0};  // outlives the threads, which are joined first
    const auto work = [&round, &dialer, &next] {
        for (std::size_t index = next++; index < round.size(); index = next++) {
            Slot& slot = *round[index];
            try {
                slot.result = dialer.Dial(*slot.target);
            } catch (...) {
                slot.thrown = std::current_exception();
            }
        }
    };
    std::vector<std::jthread> threads;
    const std::size_t count = std::min(round.size(), kMostManualDialsAtOnce);
    for (std::size_t i = 0; i < count; ++i) threads.emplace_back(work);
}

class PeerManagerDialer final : public ManualPeerDialer {
public:
    explicit PeerManagerDialer(net::PeerManager& peers) : peers_(peers) {}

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

bool ConnectManualPeers(const std::vector<std::string>& entries, ManualPeerDialer& dialer, std::ostream& out) {
    // Every entry is read before any dial; reading stops at a port that is not a number, and
    // that failure is thrown once the entries before it are told.
    std::vector<Slot> slots;
    std::exception_ptr unreadable;
    std::map<std::string, std::size_t> named;  // endpoint -> entries naming it so far
    std::size_t rounds = 0;
    for (const std::string& entry : entries) {
        Slot slot;
        slot.entry = entry;
        try {
            slot.target = ParseConnectTarget(entry);
        } catch (...) {
            unreadable = std::current_exception();
            break;
        }
        if (slot.target) {
            slot.round = named[EndpointOf(*slot.target)]++;
            rounds = std::max(rounds, slot.round + 1);
        }
        slots.push_back(std::move(slot));
    }

    for (std::size_t round = 0; round < rounds; ++round) {
        std::vector<Slot*> dialled;
        for (Slot& slot : slots) {
            if (!slot.target || slot.round != round) continue;
            LogDebug("Attempting manual peer connection to " + EndpointOf(*slot.target));
            dialled.push_back(&slot);
        }
        DialRound(dialled, dialer);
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
