#ifndef BRIVANE_TEST_NET_PEER_TEST_UTIL_H
#define BRIVANE_TEST_NET_PEER_TEST_UTIL_H

// Shared pieces of the peer session, peer manager and listener tests: network records for
// loopback tests, scratch data directories, source-bound client connections and a stand-in for
// the block synchronisation's per-peer receive threads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/network_config.h"
#include "net/framed_connection.h"
#include "net/loopback_connect.h"
#include "net/peer_manager.h"
#include "net/peer_session.h"
#include "net/socket.h"
#include "test_util/temp_dir.h"

namespace brivane::net {

// Reaches into a manager for what a test cannot get through the public interface: the
// kernel-chosen listen port, one maintenance pass at a chosen time, and the score book.
struct PeerManagerTestAccess {
    static uint16_t ListenPort(PeerManager& manager) { return manager.listener_.GetSocket().GetLocalPort(); }
    static void MaintenancePass(PeerManager& manager, int64_t now) { manager.MaintenancePass(now); }
    static std::optional<int32_t> Score(PeerManager& manager, const std::string& host) {
        std::lock_guard lock(manager.peers_mutex_);
        return manager.scores_.Score(host);
    }
    static void AddScore(PeerManager& manager, const std::string& host, int32_t score) {
        std::lock_guard lock(manager.peers_mutex_);
        manager.scores_.Add(host, score);
    }
};

namespace test {

// A data directory per node: each has its own path text, so the process-wide identity and pin
// caches never share entries between tests.
using ::brivane::test::TempDir;

// The regtest record, listening on a kernel-chosen loopback port. `plaintext` makes both the
// transport mode 1 and no encryption request, so two such nodes talk in plain frames.
inline config::NetworkConfig LoopbackConfig(bool plaintext, const std::filesystem::path& data_dir = {}) {
    config::NetworkConfig config = config::NetworkConfigFor(config::NetworkId::regtest);
    config.listen_address = "127.0.0.1";
    config.p2p_port = 0;
    config.transport_mode = plaintext ? 1 : 0;
    config.require_encryption = false;
    config.require_authenticated_transport = false;
    config.data_dir = data_dir.string();
    config.static_seeds.clear();
    config.dns_seeds.clear();
    return config;
}

// Maintenance timings under which a manager's own thread never runs a pass while a test lasts:
// a test on a clock it moves runs each pass itself, at the time it chooses
// (PeerManagerTestAccess::MaintenancePass).
inline PeerManager::Timings PassesByTheTest() {
    PeerManager::Timings timings;
    timings.maintenance_period = std::chrono::hours(24);
    return timings;
}

// Polls `condition` every 5 ms until it holds or `limit` has passed; returns its last value. The
// default limit only orders a test (a handshake done, a peer registered) and guards against a
// hang; it is long, since a sanitizer build on a busy machine can take many seconds for what
// takes milliseconds elsewhere. A time the test checks passes its own limit.
inline bool WaitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(60000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}


// A loopback port that refuses every connection while this object lives: a socket bound to it
// that never listens, so the kernel answers a connect with a reset. (A listener closed again
// frees its port, and a test running beside could take it and answer.) Port() is 0 when the
// port could not be had.
class RefusingPort {
public:
    RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        if (fd_ < 0) return;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        port_ = ntohs(address.sin_port);
    }
    ~RefusingPort() {
        if (fd_ >= 0) ::close(fd_);
    }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    [[nodiscard]] uint16_t Port() const { return port_; }

private:
    int fd_;
    uint16_t port_ = 0;
};

// An outbound session from `source_ip` that has completed its handshake with the listener at
// `port`, or null.
inline std::shared_ptr<PeerSession> HandshakeFrom(const std::string& source_ip, uint16_t port,
                                                  const config::NetworkConfig& config) {
    Socket socket = ConnectFrom(source_ip, port);
    if (!socket.IsValid()) return nullptr;
    auto session = std::make_shared<PeerSession>(FramedConnection(std::move(socket)), true);
    if (!session->PerformHandshake(config, kProtocolVersion)) return nullptr;
    return session;
}

// True once the far end has closed `socket` (end of stream or error) within `limit`.
inline bool WaitForClose(Socket& socket, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    socket.SetTimeouts(static_cast<int>(limit.count()));
    uint8_t byte = 0;
    for (;;) {
        const int64_t n = socket.Recv(&byte, 1);
        if (n == 0) return true;
        if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    }
}

// Stands in for the block synchronisation: subscribes to a manager, runs one receive thread
// per connected peer and joins it in the disconnected handler, exactly the pattern that makes
// a disconnect on a peer's own receive thread deadly. `on_message` runs on the receive thread.
class ReceiveThreads {
public:
    using MessageHandler = std::function<void(uint64_t peer_id, const Message& message)>;

    ReceiveThreads(PeerManager& manager, MessageHandler on_message = {})
        : manager_(manager), on_message_(std::move(on_message)) {
        manager_.SetOnPeerConnected([this](PeerManager::PeerInfo info, std::shared_ptr<PeerSession> session) {
            OnConnected(std::move(info), std::move(session));
        });
        manager_.SetOnPeerDisconnected([this](PeerManager::PeerInfo info) { OnDisconnected(info); });
    }
    ReceiveThreads(const ReceiveThreads&) = delete;
    ReceiveThreads& operator=(const ReceiveThreads&) = delete;
    // Unsubscribes, then closes and joins whatever is left, as the sync manager's Stop does.
    ~ReceiveThreads() {
        manager_.SetOnPeerConnected({});
        manager_.SetOnPeerDisconnected({});
        std::map<uint64_t, Peer> left;
        {
            std::lock_guard lock(mutex_);
            left.swap(peers_);
        }
        for (auto& [id, peer] : left) {
            peer.session->Close();
            if (peer.thread.joinable()) peer.thread.join();
        }
    }

    [[nodiscard]] std::size_t connected_events() const { return connected_.load(); }
    [[nodiscard]] std::size_t disconnected_events() const { return disconnected_.load(); }
    [[nodiscard]] std::vector<PeerManager::PeerInfo> disconnected_infos() const {
        std::lock_guard lock(mutex_);
        return disconnected_infos_;
    }
    // Whether the session was already closed (sends fail) when the disconnected handler ran.
    [[nodiscard]] bool all_closed_before_handler() const { return all_closed_before_handler_.load(); }
    [[nodiscard]] std::shared_ptr<PeerSession> session(uint64_t peer_id) const {
        std::lock_guard lock(mutex_);
        const auto it = peers_.find(peer_id);
        return it == peers_.end() ? nullptr : it->second.session;
    }

private:
    struct Peer {
        std::shared_ptr<PeerSession> session;
        std::thread thread;
    };

    void OnConnected(PeerManager::PeerInfo info, std::shared_ptr<PeerSession> session) {
        std::lock_guard lock(mutex_);
        Peer& peer = peers_[info.id];
        peer.session = session;
        peer.thread = std::thread([this, id = info.id, session] {
            Message message;
            while (session->Receive(&message)) {
                if (on_message_) on_message_(id, message);
            }
        });
        ++connected_;
    }

    void OnDisconnected(const PeerManager::PeerInfo& info) {
        Peer peer;
        {
            std::lock_guard lock(mutex_);
            disconnected_infos_.push_back(info);
            const auto it = peers_.find(info.id);
            if (it != peers_.end()) {
                peer = std::move(it->second);
                peers_.erase(it);
            }
        }
        if (peer.session != nullptr && peer.session->Send(MakePingMessage(1))) all_closed_before_handler_ = false;
        // Joining here is what makes a disconnect on this peer's own receive thread deadlock
        // (or throw): the manager must never do that.
        if (peer.thread.joinable()) peer.thread.join();
        ++disconnected_;
    }

    PeerManager& manager_;
    MessageHandler on_message_;
    mutable std::mutex mutex_;
    std::map<uint64_t, Peer> peers_;
    std::vector<PeerManager::PeerInfo> disconnected_infos_;
    std::atomic<std::size_t> connected_{0};
    std::atomic<std::size_t> disconnected_{0};
    std::atomic<bool> all_closed_before_handler_{true};
};

}  // namespace test
}  // namespace brivane::net

#endif  // BRIVANE_TEST_NET_PEER_TEST_UTIL_H
