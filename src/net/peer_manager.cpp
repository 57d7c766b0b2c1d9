#include "net/peer_manager.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>

#include "net/address_text.h"
#include "net/identity.h"
#include "net/peer_session_clock.h"
#include "net/peer_session_deadline.h"
#include "net/random_nonce.h"
#include "util/log_line.h"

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

bool SameKey(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    return !a.empty() && std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Whether two sessions are the same node reached the same way: the same identity key from the
// same numeric address. A key from another address may come through a relay (anything that
// forwards bytes carries the key), which must never replace or stand in for a direct session.
bool SameNodeSameAddress(std::span<const uint8_t> key_a, const std::string& address_a, std::span<const uint8_t> key_b,
                         const std::string& address_b) {
    return SameKey(key_a, key_b) && UnmapIpv4(address_a) == UnmapIpv4(address_b);
}

}  // namespace

PeerManager::PeerManager(config::NetworkConfig config) : PeerManager(std::move(config), Timings{}) {}

PeerManager::PeerManager(config::NetworkConfig config, Timings timings)
    : PeerManager(std::move(config), timings, SteadyClock::Instance()) {}

PeerManager::PeerManager(config::NetworkConfig config, Timings timings, const Clock& clock)
    : config_(std::move(config)),
      timings_(timings),
      clock_(clock),
      eviction_salt_(RandomNonce()),
      handshake_([](PeerSession* session, const config::NetworkConfig& network) {
          return session != nullptr && session->PerformHandshake(network, kProtocolVersion);
      }),
      manual_peers_(timings.manual_redial_first_delay, timings.manual_redial_interval) {}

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

namespace {

// A direct dial's failure by the socket layer's error of its last address; what the table does
// not name is kOther (the error text says what there is to say).
ConnectFailure ClassifyDial(const ConnectError& dial) {
    if (!dial.resolved) return ConnectFailure::kUnresolved;
    static constexpr struct {
        int error;
        ConnectFailure failure;
    } kByError[] = {
        {ECONNREFUSED, ConnectFailure::kRefused},
        {ECONNRESET, ConnectFailure::kRefused},
        {ENETUNREACH, ConnectFailure::kNetworkUnreachable},
        {EHOSTUNREACH, ConnectFailure::kHostUnreachable},
        {ETIMEDOUT, ConnectFailure::kTimedOut},
    };
    for (const auto& known : kByError) {
        if (known.error == dial.error) return known.failure;
    }
    return ConnectFailure::kOther;
}

// Why a handshake failed, from its reason and how long it took: a step that used up its time-out
// timed out; one that failed sooner on the connection itself was cut by the remote.
ConnectFailure ClassifyHandshake(const std::string& reason, std::chrono::steady_clock::duration took,
                                 bool deadline_expired) {
    const auto limit = std::chrono::milliseconds(kHandshakeIoTimeoutMs);
    if (deadline_expired || took >= limit) return ConnectFailure::kTimedOut;
    const bool on_the_wire = reason.rfind("failed to receive ", 0) == 0 || reason.rfind("failed to send ", 0) == 0 ||
                             reason.rfind("plaintext transport handshake failed", 0) == 0 ||
                             reason.rfind("encrypted transport handshake failed", 0) == 0;
    return on_the_wire ? ConnectFailure::kRefused : ConnectFailure::kOther;
}

}  // namespace

bool PeerManager::Connect(const std::string& host, uint16_t port, std::string* error, bool pin_identity,
                          ConnectFailure* failure) {
    if (error != nullptr) error->clear();
    const auto fail_as = [&](ConnectFailure why) {
        if (failure != nullptr) *failure = why;
        return false;
    };
    fail_as(ConnectFailure::kNone);
    const std::string endpoint = FormatEndpoint(host, port);
    const bool use_proxy = !config_.proxy_host.empty() && config_.proxy_port != 0;
    // A ban is on a numeric address, so a target given by name is compared after resolving it.
    // Through a proxy the name is the proxy's to resolve: resolving it here would leak it.
    const std::vector<std::string> addresses = use_proxy ? std::vector<std::string>{} : ResolveHost(host);
    bool connected = false;
    bool banned = false;
    {
        std::lock_guard lock(peers_mutex_);
        connected = IsConnectedToLocked(endpoint);
        banned = !connected && (IsBannedLocked(host) ||
                                std::any_of(addresses.begin(), addresses.end(),
                                            [this](const std::string& address) { return IsBannedLocked(address); }));
    }
    if (connected) {
        if (error != nullptr) *error = kAlreadyConnectedError;
        return fail_as(ConnectFailure::kAlreadyConnected);
    }
    if (banned) {
        util::WriteLogLine("Outbound peer limit or ban reached, refusing new connection\n");
        return fail_as(ConnectFailure::kBanned);
    }
    auto session = std::make_shared<PeerSession>();
    session->SetClock(clock_);

    auto started = std::chrono::steady_clock::now();
    const auto fail = [&](const char* fallback, bool dial, bool deadline_expired) {
        std::string reason = session->LastError().empty() ? std::string(fallback) : session->LastError();
        // Through a proxy the socket layer saw only the proxy: its failure says nothing more.
        const ConnectFailure why =
            !dial ? ClassifyHandshake(reason, std::chrono::steady_clock::now() - started, deadline_expired)
                  : (use_proxy ? ConnectFailure::kOther : ClassifyDial(session->DialError()));
        session->Close();
        session.reset();
        if (reason == "peer identity key mismatch") {
            util::WriteLogLine("[net] warn: peer identity key mismatch for outbound target " + host +
                             "; refusing connection\n");
        }
        if (error != nullptr) *error = std::move(reason);
        return fail_as(why);
    };

    const bool dialled = use_proxy ? session->ConnectViaProxy(config_.proxy_host, config_.proxy_port, host, port)
                                   : session->Connect(host, port);
    if (!dialled) return fail(use_proxy ? "proxy connect failed" : "tcp connect failed", true, false);

    session->SetPinIdentity(pin_identity);
    bool handshake_ok = false;
    bool expired = false;
    started = std::chrono::steady_clock::now();
    {
        const HandshakeDeadline deadline(*session, kHandshakeDeadline);
        handshake_ok = session->PerformHandshake(config_, kProtocolVersion) && !deadline.Expired();
        expired = deadline.Expired();
    }
    if (!handshake_ok) return fail("handshake failed", false, expired);

    PeerInfo info;
    ConnectFailure refusal = ConnectFailure::kNone;
    if (!RegisterPeer(false, session, &info, &refusal)) {
        if (refusal == ConnectFailure::kAlreadyConnected) {
            if (error != nullptr) *error = kAlreadyConnectedError;
        } else {
            util::WriteLogLine("Outbound peer limit or ban reached, refusing new connection\n");
        }
        session->Close();
        return fail_as(refusal);
    }
    NotifyPeerConnected(info, session);
    return true;
}

void PeerManager::AddManualPeer(const std::string& host, uint16_t port) {
    manual_peers_.Add(host, port, clock_.NowNanos());
}

bool PeerManager::RedialManualPeer() {
    std::optional<ManualPeers::Target> chosen;
    {
        // What is due is read under the table's lock, as a session's removal sets the target's
        // next dial under it: the target is then seen either still connected or with its new
        // dial time. Read before the lock, a removal in between left it looking gone with its
        // old, long-past dial time, and it was dialled while its session still closed.
        std::lock_guard lock(peers_mutex_);
        for (ManualPeers::Target& target : manual_peers_.Due(clock_.NowNanos())) {
            // A connected target stays due and is passed over; a banned one waits for its ban
            // to end. Neither counts as a failed dial.
            if (IsConnectedToLocked(target.endpoint) || IsBannedLocked(target.host)) continue;
            chosen = std::move(target);
            break;
        }
    }
    if (!chosen) return false;
    const bool connected = Connect(chosen->host, chosen->port, nullptr, /*pin_identity=*/true);
    manual_peers_.NoteDialled(chosen->endpoint, connected, clock_.NowNanos());
    return connected;
}

bool PeerManager::DisconnectByOperator(uint64_t peer_id) {
    std::vector<std::string> endpoints;
    {
        std::lock_guard lock(peers_mutex_);
        const PeerEntry* entry = FindPeerLocked(peer_id);
        if (entry == nullptr) return false;
        endpoints = EndpointsOfLocked(*entry);
    }
    for (const std::string& endpoint : endpoints) manual_peers_.Release(endpoint);
    return Disconnect(peer_id);
}

void PeerManager::NoteUsefulDelivery(uint64_t peer_id) {
    const int64_t now = clock_.NowNanos();
    std::lock_guard lock(peers_mutex_);
    PeerEntry* entry = FindPeerLocked(peer_id);
    if (entry != nullptr) entry->last_block = now;
}

void PeerManager::NoteUsefulTransaction(uint64_t peer_id) {
    const int64_t now = clock_.NowNanos();
    std::lock_guard lock(peers_mutex_);
    PeerEntry* entry = FindPeerLocked(peer_id);
    if (entry != nullptr) entry->last_tx = now;
}

void PeerManager::NotePong(uint64_t peer_id, uint64_t nonce) {
    const int64_t now = clock_.NowNanos();
    std::lock_guard lock(peers_mutex_);
    PeerEntry* entry = FindPeerLocked(peer_id);
    if (entry == nullptr || nonce == 0 || entry->ping_nonce != nonce) return;
    const int64_t round_trip = now - entry->ping_sent_at;
    if (entry->min_ping < 0 || round_trip < entry->min_ping) entry->min_ping = round_trip;
    entry->ping_nonce = 0;
}

bool PeerManager::RegisterPeer(bool inbound, const std::shared_ptr<PeerSession>& session, PeerInfo* info,
                               ConnectFailure* refusal) {
    const auto refuse = [refusal](ConnectFailure why) {
        if (refusal != nullptr) *refusal = why;
        return false;
    };
    // The session is not shared yet, so its socket can be read before the lock is taken.
    const std::string address = session->PeerAddress();
    const std::vector<uint8_t>& key = session->PeerIdentityKey();
    const std::vector<uint8_t> own_key = key.empty() ? std::vector<uint8_t>{} : OwnIdentityKey();
    const int64_t now = clock_.NowNanos();
    PeerEntry evicted;
    int64_t evicted_quiet = 0;
    PeerEntry mirrored;
    {
        std::lock_guard lock(peers_mutex_);
        if (!inbound) {
            // A node reachable under two names (a seed entry and a "--connect-peer" target) is
            // the same peer: one outbound session to it is enough.
            endpoint_keys_.Learn(session->RemoteAddress(), key, address);
            const bool known = std::any_of(peers_.begin(), peers_.end(), [&](const PeerEntry& entry) {
                return !entry.inbound &&
                       (entry.session->RemoteAddress() == session->RemoteAddress() ||
                        SameNodeSameAddress(entry.session->PeerIdentityKey(), entry.address, key, address));
            });
            if (known) return refuse(ConnectFailure::kAlreadyConnected);
        }
        // Two nodes that dialled each other at once: both sides keep the session that the node
        // with the smaller identity key dialled, so they settle on the same one. Only a session
        // from the same address is such a pair; one from elsewhere (a relay) is left alone.
        const auto mirror = std::find_if(peers_.begin(), peers_.end(), [&](const PeerEntry& entry) {
            return entry.inbound != inbound &&
                   SameNodeSameAddress(entry.session->PeerIdentityKey(), entry.address, key, address);
        });
        uint64_t mirror_id = 0;
        if (mirror != peers_.end() && !own_key.empty() && !SameKey(own_key, key)) {
            const bool keep_ours = std::lexicographical_compare(own_key.begin(), own_key.end(), key.begin(), key.end());
            // "Ours" are the sessions this node dialled: the new one when it is outbound.
            if (keep_ours == inbound) return refuse(ConnectFailure::kAlreadyConnected);
            mirror_id = mirror->id;  // closed once the new session is admitted
        }
        if (!CanAdmitLocked(inbound, address)) {
            return refuse(IsBannedLocked(address) ? ConnectFailure::kBanned : ConnectFailure::kPeerLimit);
        }
        if (!HasCapacityLocked(inbound)) {
            // CanAdmitLocked let a full inbound side through only with a peer to evict.
            const uint64_t victim = PickEvictionLocked();
            const auto it = std::find_if(peers_.begin(), peers_.end(),
                                         [victim](const PeerEntry& entry) { return entry.id == victim; });
            if (it == peers_.end()) return refuse(ConnectFailure::kPeerLimit);
            evicted = std::move(*it);
            peers_.erase(it);
            evicted_quiet = now - std::max({evicted.connected_at, evicted.last_block, evicted.last_tx});
        }
        if (PeerEntry* other = FindPeerLocked(mirror_id); other != nullptr) {
            mirrored = std::move(*other);
            std::erase_if(peers_, [mirror_id](const PeerEntry& entry) { return entry.id == mirror_id; });
        }
        const uint64_t id = next_peer_id_.fetch_add(1);
        PeerEntry entry{id, inbound, address, session};
        entry.connected_at = now;
        peers_.push_back(std::move(entry));
        *info = PeerInfo{id, inbound, address};
    }
    if (mirrored.session != nullptr) {
        util::WriteLogLine("[net] closing peer " + std::to_string(mirrored.id) + " (" + mirrored.address + "): peer " +
                         std::to_string(info->id) + " is a session with the same node, dialled the other way\n");
        // The node stays connected through the new session: no manual redial is due.
        FinishRemoval(PeerInfo{mirrored.id, mirrored.inbound, mirrored.address}, mirrored.session, {});
    }
    if (evicted.session != nullptr) {
        util::WriteLogLine("[net] evicting inbound peer " + std::to_string(evicted.id) + " (" + evicted.address +
                         ") for new inbound peer " + std::to_string(info->id) + " (" + address +
                         "): inbound slots full, nothing useful delivered for " +
                         std::to_string(evicted_quiet / 1'000'000'000) + " s\n");
        FinishRemoval(PeerInfo{evicted.id, true, evicted.address}, evicted.session, {});
    }
    return true;
}

std::vector<uint8_t> PeerManager::OwnIdentityKey() const {
    // Without a data directory every handshake has a key of its own: there is nothing to compare.
    if (config_.data_dir.empty()) return {};
    std::shared_ptr<const crypto::BPqDilithiumKey> identity;
    if (!LoadOrCreateTransportIdentity(config_.data_dir, &identity, nullptr) || identity == nullptr) return {};
    return identity->public_key;
}

bool PeerManager::Disconnect(uint64_t peer_id) {
    PeerInfo info;
    std::shared_ptr<PeerSession> session;
    std::vector<std::string> lines;
    {
        std::lock_guard lock(peers_mutex_);
        const auto it = std::find_if(peers_.begin(), peers_.end(),
                                     [peer_id](const PeerEntry& entry) { return entry.id == peer_id; });
        if (it == peers_.end()) return false;
        info = PeerInfo{it->id, it->inbound, it->address};
        const ManualPeers::EndedSession ended{it->connected_at, it->last_block != 0 || it->last_tx != 0};
        lines = NoteManualLossLocked(EndpointsOfLocked(*it), ended);
        session = std::move(it->session);
        peers_.erase(it);
    }
    FinishRemoval(info, session, lines);
    return true;
}

std::vector<std::string> PeerManager::NoteManualLossLocked(const std::vector<std::string>& endpoints,
                                                           ManualPeers::EndedSession ended) {
    // A lost manual peer is dialled again, whoever ended the session: soon after a session worth
    // having, later and later after each short one. Its next dial is set before the entry leaves
    // the table: a redial that found it gone while closing its session took long would otherwise
    // still see the old, long-past dial time and dial at once.
    const int64_t now = clock_.NowNanos();
    std::vector<std::string> lines;
    for (const std::string& endpoint : endpoints) {
        if (std::optional<std::string> line = manual_peers_.NoteLost(endpoint, now, ended))
            lines.push_back(std::move(*line));
    }
    return lines;
}

void PeerManager::FinishRemoval(const PeerInfo& info, const std::shared_ptr<PeerSession>& session,
                                const std::vector<std::string>& lines) {
    session->Close();
    for (const std::string& line : lines) util::WriteLogLine(line);
    NotifyPeerDisconnected(info);
}

void PeerManager::Misbehaving(uint64_t peer_id, int32_t score) {
    std::string host;
    {
        std::lock_guard lock(peers_mutex_);
        const PeerEntry* entry = FindPeerLocked(peer_id);
        if (entry == nullptr) return;
        host = ExtractHost(entry->address);
        if (scores_.Add(host, score) < MisbehaviorScores::kBanThreshold) return;
        scores_.Ban(host, clock_.NowNanos());
    }
    util::WriteLogLine("[net] banning address " + host + " for misbehavior\n");
    HandOffDisconnect(peer_id);
}

void PeerManager::MisbehavingHost(const std::string& host_text, int32_t score) {
    if (score <= 0) return;
    const std::string host = ExtractHost(host_text);
    std::vector<uint64_t> ids;
    {
        std::lock_guard lock(peers_mutex_);
        if (scores_.Add(host, score) < MisbehaviorScores::kBanThreshold) return;
        scores_.Ban(host, clock_.NowNanos());
        for (const PeerEntry& entry : peers_) {
            if (ExtractHost(entry.address) == host) ids.push_back(entry.id);
        }
    }
    util::WriteLogLine("[net] banning address " + host + " for handshake misbehavior\n");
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
    if (IsBannedLocked(address)) return false;
    const std::string group = GetGroupKey(address);
    std::size_t same_group = 0;
    for (const PeerEntry& entry : peers_) {
        if (entry.inbound == inbound && GetGroupKey(entry.address) == group) ++same_group;
    }
    if (same_group >= kMaxPeersPerGroup) return false;
    return HasCapacityLocked(inbound) || (inbound && PickEvictionLocked() != 0);
}

bool PeerManager::IsConnectedToLocked(const std::string& endpoint) const {
    return std::any_of(peers_.begin(), peers_.end(), [&](const PeerEntry& entry) {
        return (!entry.inbound && entry.session->RemoteAddress() == endpoint) ||
               endpoint_keys_.Matches(endpoint, entry.session->PeerIdentityKey(), entry.address);
    });
}

std::vector<std::string> PeerManager::EndpointsOfLocked(const PeerEntry& entry) const {
    std::vector<std::string> endpoints = endpoint_keys_.EndpointsOf(entry.session->PeerIdentityKey(), entry.address);
    const std::string& dialled = entry.session->RemoteAddress();
    if (!entry.inbound && std::find(endpoints.begin(), endpoints.end(), dialled) == endpoints.end()) {
        endpoints.push_back(dialled);
    }
    return endpoints;
}

uint64_t PeerManager::PickEvictionLocked() const {
    std::vector<EvictionCandidate> candidates;
    for (const PeerEntry& entry : peers_) {
        if (!entry.inbound) continue;
        // A peer the operator named stays whatever it delivers.
        const std::vector<std::string> endpoints = EndpointsOfLocked(entry);
        if (std::any_of(endpoints.begin(), endpoints.end(),
                        [this](const std::string& endpoint) { return manual_peers_.Contains(endpoint); })) {
            continue;
        }
        candidates.push_back(EvictionCandidate{entry.id, GetGroupKey(entry.address), entry.connected_at,
                                               entry.last_block, entry.last_tx, entry.min_ping});
    }
    return SelectEvictionVictim(std::move(candidates), eviction_salt_);
}

bool PeerManager::IsBannedLocked(const std::string& address) {
    return scores_.IsBanned(ExtractHost(address), clock_.NowNanos());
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
