// The peer manager's life cycle and its threads: the listener's accept loop, which throttles
// inbound connections and hands each admitted one to a handshake thread of its own, those
// handshake threads, which register the peers, and the maintenance loop, which pings quiet peers,
// drops idle ones and lets misbehaviour scores decay.
#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/peer_manager.h"
#include "net/peer_session_clock.h"
#include "net/peer_session_deadline.h"
#include "net/random_nonce.h"
#include "util/log_line.h"

namespace brivane::net {

namespace {

constexpr const char* kRefusedBeforeHandshake = "Inbound peer limit, ban, or throttle reached, dropping connection";
constexpr const char* kRefusedAfterHandshake = "Inbound peer limit or ban reached, dropping connection";

}  // namespace

bool PeerManager::Start() {
    if (running_.load()) return true;
    listener_.SetMagic(config_.magic);
    if (!listener_.Listen(config_.listen_address, config_.p2p_port, kListenBacklog)) {
        listener_.Close();
        util::WriteLogLine("Failed to bind P2P listener\n");
        return false;
    }
    running_.exchange(true);
    listening_.exchange(true);
    try {
        accept_thread_ = std::thread([this] { AcceptLoop(); });
        maintenance_thread_ = std::jthread([this](std::stop_token stop) { MaintenanceLoop(std::move(stop)); });
    } catch (...) {
        // No half-started manager: undo what ran so far (peers are left alone) and report.
        running_.exchange(false);
        listener_.GetSocket().Shutdown();
        if (accept_thread_.joinable()) accept_thread_.join();
        listener_.Close();
        listening_.exchange(false);
        throw;
    }
    return true;
}

void PeerManager::Stop() {
    running_.exchange(false);
    // Wakes the accept wait without releasing the descriptor: the accept thread may still be
    // using it, and a released number could be handed to another socket meanwhile.
    listener_.GetSocket().Shutdown();
    if (maintenance_thread_.joinable()) maintenance_thread_.request_stop();
    if (accept_thread_.joinable()) accept_thread_.join();
    if (maintenance_thread_.joinable()) maintenance_thread_.join();
    listener_.Close();
    // No handshake starts any more; end the running ones. A peer one of them registered meanwhile
    // is in the table by now and goes with the rest below.
    inbound_handshakes_.CloseAndJoinAll();

    for (const PeerInfo& info : CollectPeerInfos()) Disconnect(info.id);
    handoffs_.WaitAll();
    listening_.exchange(false);
}

void PeerManager::AcceptLoop() {
    while (running_.load()) {
        FramedConnection connection = listener_.Accept(kAcceptWaitMs);
        if (!connection.IsOpen()) continue;
        try {
            HandleInbound(std::move(connection));
        } catch (const std::exception& e) {
            // Nothing may escape the thread body; the connection is gone with its session.
            util::WriteLogLine(std::string("[net] warn: inbound connection dropped: ") + e.what() + "\n");
        }
    }
}

// Never blocks on the peer: the handshake itself runs on a thread of its own, so one host's
// silent connections cannot hold up the connections of others waiting in the backlog.
void PeerManager::HandleInbound(FramedConnection connection) {
    const std::string address = connection.GetSocket().GetPeerAddress();
    bool admitted = false;
    {
        std::lock_guard lock(peers_mutex_);
        admitted = AdmitInboundLocked(address, clock_.NowNanos());
    }
    // The refusal line goes out before the close, so whoever sees the close can see the line.
    if (!admitted) {
        RefuseInbound(kRefusedBeforeHandshake);
        connection.Close();
        return;
    }

    auto session = std::make_shared<PeerSession>();
    session->SetClock(clock_);
    session->AdoptConnection(std::move(connection));
    // Beyond the handshakes that may run at once, overall or from this host, the connection is
    // dropped like a throttled one.
    if (!inbound_handshakes_.TryStart(ExtractHost(address), session,
                                      [this, session](const std::function<void()>& end_handshake) {
                                          RunInboundHandshake(session, end_handshake);
                                      })) {
        RefuseInbound(kRefusedBeforeHandshake);
        session->Close();
    }
}

void PeerManager::RunInboundHandshake(const std::shared_ptr<PeerSession>& session,
                                      const std::function<void()>& end_handshake) {
    try {
        bool handshake_ok = false;
        {
            // A peer that trickles bytes makes progress within every socket time-out; this bounds
            // how long it keeps its handshake slot.
            const HandshakeDeadline deadline(*session, kHandshakeDeadline);
            handshake_ok = handshake_(session.get(), config_) && !deadline.Expired();
        }
        // The slot is for the handshake only: while this peer is registered, its host may already
        // start its next handshake.
        end_handshake();
        // A handshake that ends while the manager stops is dropped rather than registered only
        // to be disconnected again by Stop.
        if (!handshake_ok || !running_.load()) {
            session->Close();
            return;
        }

        PeerInfo info;
        ConnectFailure refusal = ConnectFailure::kNone;
        if (!RegisterPeer(true, session, &info, &refusal)) {
            if (refusal == ConnectFailure::kAlreadyConnected) {
                util::WriteLogLine("[net] closing inbound session from " + session->PeerAddress() +
                                 ": a session with the same node, dialled the other way, is kept\n");
            } else {
                RefuseInbound(kRefusedAfterHandshake);
            }
            session->Close();
            return;
        }
        inbound_seen_.exchange(true);
        NotifyPeerConnected(info, session);
    } catch (const std::exception& e) {
        session->Close();
        util::WriteLogLine(std::string("[net] warn: inbound connection dropped: ") + e.what() + "\n");
    }
}

void PeerManager::RefuseInbound(const std::string& message) {
    std::optional<std::string> line;
    {
        std::lock_guard lock(peers_mutex_);
        line = refusals_.Refuse(message, clock_.NowNanos());
    }
    if (line) util::WriteLogLine(*line);
}

bool PeerManager::AdmitInboundLocked(const std::string& address, int64_t now) {
    if (!CanAdmitLocked(true, address)) return false;
    return throttle_.Admit(ExtractHost(address), GetGroupKey(address), now);
}

void PeerManager::MaintenanceLoop(std::stop_token stop) {
    while (running_.load()) {
        {
            std::unique_lock lock(maintenance_mutex_);
            // Sleeps the whole period unless Stop asks; spurious wake-ups sleep on.
            maintenance_wake_.wait_for(lock, stop, timings_.maintenance_period, [] { return false; });
        }
        if (stop.stop_requested()) return;
        MaintenancePass(clock_.NowNanos());
    }
}

// Idleness is measured from the last sign of life: a message received, or an answer to the
// peer's own requests written out (a slow reader taking a large answer may send nothing for a
// while). A session we merely keep sending to (our pings included) is still idle when nothing
// comes back. A peer that answers every ping is never idle, since the ping interval is shorter
// than the idle limit. Inbound peers are also pinged once per ping interval, however busy, so
// that eviction knows their round trips.
void PeerManager::MaintenancePass(int64_t now) {
    struct Idle {
        uint64_t id;
        std::string address;
        int64_t silent;
    };
    std::vector<Idle> idle;
    std::vector<std::pair<std::shared_ptr<PeerSession>, uint64_t>> pings;
    {
        std::lock_guard lock(peers_mutex_);
        const int64_t sent_at = clock_.NowNanos();
        for (PeerEntry& entry : peers_) {
            const int64_t alive = std::max(entry.session->LastReceive(), entry.session->LastAnswerWritten());
            const int64_t silent = now - alive;
            if (silent > timings_.idle_limit.count()) {
                idle.push_back(Idle{entry.id, entry.address, silent});
                continue;
            }
            const bool quiet = silent > timings_.ping_interval.count();
            const bool ping_due =
                entry.inbound && (entry.ping_sent_at == 0 || sent_at - entry.ping_sent_at > timings_.ping_interval.count());
            if (!quiet && !ping_due) continue;
            // Zero means "no ping in flight", so it is never sent.
            uint64_t nonce = 0;
            while (nonce == 0) nonce = RandomNonce();
            entry.ping_nonce = nonce;
            entry.ping_sent_at = sent_at;
            pings.emplace_back(entry.session, nonce);
        }
        scores_.Decay();
    }
    for (const Idle& peer : idle) {
        // Only the pass that removes the peer says so; another path may have been first.
        if (!Disconnect(peer.id)) continue;
        util::WriteLogLine("[net] disconnecting peer " + peer.address + ": it is idle (nothing received from it, and " +
                         "no answer written to it, for " + std::to_string(peer.silent / 1'000'000'000) + " s)\n");
    }
    // A failed send ends the session's reader, which disconnects the peer.
    for (const auto& [session, nonce] : pings) session->Send(MakePingMessage(nonce));
}

}  // namespace brivane::net
