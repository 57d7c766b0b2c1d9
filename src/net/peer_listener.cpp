// The peer manager's life cycle and its two threads: the listener's accept loop, which throttles
// and admits inbound connections and runs their handshakes, and the maintenance loop, which
// drops idle peers and lets misbehaviour scores decay.
#include <exception>
#include <utility>

#include "net/peer_manager.h"
#include "net/peer_manager_log.h"
#include "net/peer_session_clock.h"
#include "net/peer_session_deadline.h"

namespace brivane::net {

bool PeerManager::Start() {
    if (running_.load()) return true;
    listener_.SetMagic(config_.magic);
    if (!listener_.Listen(config_.listen_address, config_.p2p_port, kListenBacklog)) {
        listener_.Close();
        WritePeerLogLine("Failed to bind P2P listener\n");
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

    for (const PeerInfo& info : CollectPeerInfos()) Disconnect(info.id);
    handoffs_.WaitAll();
    listening_.exchange(false);
}

void PeerManager::AcceptLoop() {
    // Shared by both refusal kinds; lives as long as the loop.
    RefusalLog refusals;
    while (running_.load()) {
        FramedConnection connection = listener_.Accept(kAcceptWaitMs);
        if (!connection.IsOpen()) continue;
        try {
            HandleInbound(std::move(connection), refusals);
        } catch (const std::exception& e) {
            // Nothing may escape the thread body; the connection is gone with its session.
            WritePeerLogLine(std::string("[net] warn: inbound connection dropped: ") + e.what() + "\n");
        }
    }
}

void PeerManager::HandleInbound(FramedConnection connection, RefusalLog& refusals) {
    const std::string address = connection.GetSocket().GetPeerAddress();
    bool admitted = false;
    {
        std::lock_guard lock(peers_mutex_);
        admitted = AdmitInboundLocked(address, SteadyClockNanos());
    }
    if (!admitted) {
        if (const auto line = refusals.Refuse("Inbound peer limit, ban, or throttle reached, dropping connection",
                                              SteadyClockNanos())) {
            WritePeerLogLine(*line);
        }
        connection.Close();
        return;
    }

    auto session = std::make_shared<PeerSession>();
    session->AdoptConnection(std::move(connection));
    bool handshake_ok = false;
    {
        // The accept thread serves one handshake at a time, so a peer that trickles bytes must
        // not hold it for longer than this.
        const HandshakeDeadline deadline(*session, kHandshakeDeadline);
        handshake_ok = handshake_(session.get(), config_) && !deadline.Expired();
    }
    if (!handshake_ok) {
        session->Close();
        return;
    }

    PeerInfo info;
    if (!RegisterPeer(true, session, &info)) {
        if (const auto line = refusals.Refuse("Inbound peer limit or ban reached, dropping connection",
                                              SteadyClockNanos())) {
            WritePeerLogLine(*line);
        }
        session->Close();
        return;
    }
    inbound_seen_.exchange(true);
    NotifyPeerConnected(info, session);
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
            maintenance_wake_.wait_for(lock, stop, kMaintenancePeriod, [] { return false; });
        }
        if (stop.stop_requested()) return;
        MaintenancePass(SteadyClockNanos());
    }
}

void PeerManager::MaintenancePass(int64_t now) {
    std::vector<uint64_t> idle;
    {
        std::lock_guard lock(peers_mutex_);
        for (const PeerEntry& entry : peers_) {
            if (now - entry.session->LastActivity() > kIdleLimitNanos) idle.push_back(entry.id);
        }
        scores_.Decay();
    }
    for (const uint64_t id : idle) Disconnect(id);
}

}  // namespace brivane::net
