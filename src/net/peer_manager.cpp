#include "net/peer_manager.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <optional>
#include <utility>

#include "net/log_line.h"
#include "net/peer_session_clock.h"
#include "net/peer_session_deadline.h"

namespace brivane::net {

namespace {

// One dotted part read as a signed decimal number (leading white space and a sign accepted,
// trailing characters ignored), valid when it fits an int and, taken as unsigned 32-bit, is
// below 256. Negative values therefore fail.
bool ReadOctet(const std::string& part, long* value) {
    const char* begin = part.c_str();
    char* end = nullptr;
    errno = 0;
    const long long parsed = std::strtoll(begin, &end, 10);
    if (end == begin || errno == ERANGE) return false;
    if (parsed < std::numeric_limits<int>::min() || parsed > std::numeric_limits<int>::max()) return false;
    if (static_cast<uint32_t>(static_cast<int32_t>(parsed)) >= 256) return false;
    *value = static_cast<long>(parsed);
    return true;
}

}  // namespace

PeerManager::PeerManager(config::NetworkConfig config) : PeerManager(std::move(config), Timings{}) {}

PeerManager::PeerManager(config::NetworkConfig config, Timings timings)
    : config_(std::move(config)),
      timings_(timings),
      handshake_([](PeerSession* session, const config::NetworkConfig& network) {
          return session != nullptr && session->PerformHandshake(network, kProtocolVersion);
      }),
      manual_peers_(timings.manual_redial_interval) {}

PeerManager::~PeerManager() { Stop(); }

std::string PeerManager::GetGroupKey(const std::string& address) {
    const std::string host = ExtractHost(address);
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = host.find('.', start);
        parts.push_back(host.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    std::vector<long> values;
    for (const std::string& part : parts) {
        long value = 0;
        if (!ReadOctet(part, &value)) return host;
        values.push_back(value);
    }
    if (values.size() != 4) return host;
    return std::to_string(values[0]) + "." + std::to_string(values[1]) + "." + std::to_string(values[2]) + ".0/24";
}

bool PeerManager::Connect(const std::string& host, uint16_t port, std::string* error, bool pin_identity) {
    if (error != nullptr) error->clear();
    auto session = std::make_shared<PeerSession>();

    const auto fail = [&](const char* fallback) {
        std::string reason = session->LastError().empty() ? std::string(fallback) : session->LastError();
        session->Close();
        session.reset();
        if (reason == "peer identity key mismatch") {
            WritePeerLogLine("[net] warn: peer identity key mismatch for outbound target " + host +
                             "; refusing connection\n");
        }
        if (error != nullptr) *error = std::move(reason);
        return false;
    };

    const bool use_proxy = !config_.proxy_host.empty() && config_.proxy_port != 0;
    const bool dialled = use_proxy ? session->ConnectViaProxy(config_.proxy_host, config_.proxy_port, host, port)
                                   : session->Connect(host, port);
    if (!dialled) return fail(use_proxy ? "proxy connect failed" : "tcp connect failed");

    session->SetPinIdentity(pin_identity);
    bool handshake_ok = false;
    {
        const HandshakeDeadline deadline(*session, kHandshakeDeadline);
        handshake_ok = session->PerformHandshake(config_, kProtocolVersion) && !deadline.Expired();
    }
    if (!handshake_ok) return fail("handshake failed");

    PeerInfo info;
    if (!RegisterPeer(false, session, &info)) {
        WritePeerLogLine("Outbound peer limit or ban reached, refusing new connection\n");
        session->Close();
        return false;
    }
    NotifyPeerConnected(info, session);
    return true;
}

void PeerManager::AddManualPeer(const std::string& host, uint16_t port) {
    manual_peers_.Add(host, port, SteadyClockNanos());
}

bool PeerManager::RedialManualPeer() {
    // An outbound session shows the endpoint it dialled; a manual peer is connected when one of
    // them shows its endpoint. (Peer addresses carry no port, and nodes may share a host.)
    std::vector<std::string> connected;
    {
        std::lock_guard lock(peers_mutex_);
        for (const PeerEntry& entry : peers_) {
            if (!entry.inbound) connected.push_back(entry.session->RemoteAddress());
        }
    }
    const std::optional<ManualPeers::Target> due = manual_peers_.TakeDue(connected, SteadyClockNanos());
    return due && Connect(due->host, due->port, nullptr, /*pin_identity=*/true);
}

bool PeerManager::RegisterPeer(bool inbound, const std::shared_ptr<PeerSession>& session, PeerInfo* info) {
    // The session is not shared yet, so its socket can be read before the lock is taken.
    const std::string address = session->PeerAddress();
    std::lock_guard lock(peers_mutex_);
    if (!CanAdmitLocked(inbound, address)) return false;
    const uint64_t id = next_peer_id_.fetch_add(1);
    peers_.push_back(PeerEntry{id, inbound, address, session});
    *info = PeerInfo{id, inbound, address};
    return true;
}

bool PeerManager::Disconnect(uint64_t peer_id) {
    PeerInfo info;
    std::shared_ptr<PeerSession> session;
    {
        std::lock_guard lock(peers_mutex_);
        const auto it = std::find_if(peers_.begin(), peers_.end(),
                                     [peer_id](const PeerEntry& entry) { return entry.id == peer_id; });
        if (it == peers_.end()) return false;
        info = PeerInfo{it->id, it->inbound, it->address};
        session = std::move(it->session);
        peers_.erase(it);
    }
    session->Close();
    NotifyPeerDisconnected(info);
    return true;
}

void PeerManager::Misbehaving(uint64_t peer_id, int32_t score) {
    std::string host;
    {
        std::lock_guard lock(peers_mutex_);
        const PeerEntry* entry = FindPeerLocked(peer_id);
        if (entry == nullptr) return;
        host = ExtractHost(entry->address);
        if (scores_.Add(host, score) < MisbehaviorScores::kBanThreshold) return;
        scores_.Ban(host, SteadyClockNanos());
    }
    WritePeerLogLine("[net] banning address " + host + " for misbehavior\n");
    HandOffDisconnect(peer_id);
}

void PeerManager::MisbehavingHost(const std::string& host_text, int32_t score) {
    if (score <= 0) return;
    const std::string host = ExtractHost(host_text);
    std::vector<uint64_t> ids;
    {
        std::lock_guard lock(peers_mutex_);
        if (scores_.Add(host, score) < MisbehaviorScores::kBanThreshold) return;
        scores_.Ban(host, SteadyClockNanos());
        for (const PeerEntry& entry : peers_) {
            if (ExtractHost(entry.address) == host) ids.push_back(entry.id);
        }
    }
    WritePeerLogLine("[net] banning address " + host + " for handshake misbehavior\n");
    for (const uint64_t id : ids) HandOffDisconnect(id);
}

void PeerManager::HandOffDisconnect(uint64_t peer_id) {
    if (handoffs_.Spawn([this, peer_id] { Disconnect(peer_id); })) return;
    // No thread could be started. Closing the session is safe on any thread and ends the
    // peer's receive loop, whose owner then disconnects it from a thread of its own.
    std::shared_ptr<PeerSession> session;
    {
        std::lock_guard lock(peers_mutex_);
        const PeerEntry* entry = FindPeerLocked(peer_id);
        if (entry != nullptr) session = entry->session;
    }
    if (session != nullptr) session->Close();
}

std::vector<PeerManager::PeerInfo> PeerManager::GetPeers() const { return CollectPeerInfos(); }

std::vector<PeerManager::PeerInfo> PeerManager::CollectPeerInfos() const {
    std::lock_guard lock(peers_mutex_);
    std::vector<PeerInfo> infos;
    infos.reserve(peers_.size());
    for (const PeerEntry& entry : peers_) infos.push_back(PeerInfo{entry.id, entry.inbound, entry.address});
    return infos;
}

PeerManager::NetworkStatus PeerManager::GetNetworkStatus() const {
    NetworkStatus status;
    status.transport_mode = static_cast<uint32_t>(config_.transport_mode);
    status.services = config_.services;
    status.dns_seeds = config_.dns_seeds;
    status.static_seeds = config_.static_seeds;
    std::lock_guard lock(peers_mutex_);
    status.peer_count = peers_.size();
    status.inbound = CountInboundLocked();
    status.outbound = CountOutboundLocked();
    status.listening = listening_.load();
    status.inbound_seen = inbound_seen_.load();
    return status;
}

std::vector<std::shared_ptr<PeerSession>> PeerManager::GetSessions() const {
    std::lock_guard lock(peers_mutex_);
    std::vector<std::shared_ptr<PeerSession>> sessions;
    sessions.reserve(peers_.size());
    for (const PeerEntry& entry : peers_) sessions.push_back(entry.session);
    return sessions;
}

void PeerManager::BroadcastInv(const std::vector<InvItem>& items) { Broadcast(MakeInvMessage(items)); }

void PeerManager::Broadcast(const Message& message) {
    for (const auto& session : GetSessions()) session->Send(message);
}

void PeerManager::BroadcastPing(uint64_t nonce) { Broadcast(MakePingMessage(nonce)); }

bool PeerManager::SendTo(uint64_t peer_id, const Message& message) {
    std::shared_ptr<PeerSession> session;
    {
        std::lock_guard lock(peers_mutex_);
        const PeerEntry* entry = FindPeerLocked(peer_id);
        if (entry == nullptr) return false;
        session = entry->session;
    }
    return session->Send(message);
}

void PeerManager::SetOnPeerConnected(PeerConnectedHandler handler) {
    // Declared before the lock, so the replaced handler is destroyed after the lock is released.
    PeerConnectedHandler replaced;
    std::lock_guard lock(handlers_mutex_);
    replaced = std::exchange(on_connected_, std::move(handler));
}

void PeerManager::SetOnPeerDisconnected(PeerDisconnectedHandler handler) {
    PeerDisconnectedHandler replaced;
    std::lock_guard lock(handlers_mutex_);
    replaced = std::exchange(on_disconnected_, std::move(handler));
}

void PeerManager::NotifyPeerConnected(const PeerInfo& info, const std::shared_ptr<PeerSession>& session) {
    PeerConnectedHandler handler;
    {
        std::lock_guard lock(handlers_mutex_);
        handler = on_connected_;
    }
    if (handler) handler(info, session);
}

void PeerManager::NotifyPeerDisconnected(const PeerInfo& info) {
    PeerDisconnectedHandler handler;
    {
        std::lock_guard lock(handlers_mutex_);
        handler = on_disconnected_;
    }
    if (handler) handler(info);
}

PeerManager::PeerEntry* PeerManager::FindPeerLocked(uint64_t peer_id) {
    for (PeerEntry& entry : peers_) {
        if (entry.id == peer_id) return &entry;
    }
    return nullptr;
}

bool PeerManager::CanAdmitLocked(bool inbound, const std::string& address) {
    if (!HasCapacityLocked(inbound)) return false;
    if (IsBannedLocked(address)) return false;
    const std::string group = GetGroupKey(address);
    std::size_t same_group = 0;
    for (const PeerEntry& entry : peers_) {
        if (entry.inbound == inbound && GetGroupKey(entry.address) == group) ++same_group;
    }
    return same_group < kMaxPeersPerGroup;
}

bool PeerManager::IsBannedLocked(const std::string& address) {
    return scores_.IsBanned(ExtractHost(address), SteadyClockNanos());
}

bool PeerManager::HasCapacityLocked(bool inbound) const {
    if (peers_.size() >= kMaxPeers) return false;
    return (inbound ? CountInboundLocked() : CountOutboundLocked()) < kMaxPeersPerDirection;
}

std::size_t PeerManager::CountInboundLocked() const {
    return static_cast<std::size_t>(
        std::count_if(peers_.begin(), peers_.end(), [](const PeerEntry& entry) { return entry.inbound; }));
}

std::size_t PeerManager::CountOutboundLocked() const { return peers_.size() - CountInboundLocked(); }

bool MapUpnpPort(uint16_t /*port*/, std::string* external_address) {
    if (external_address != nullptr) external_address->clear();
    return false;
}

}  // namespace brivane::net
