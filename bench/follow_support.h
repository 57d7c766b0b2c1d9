#ifndef BRIVANE_BENCH_FOLLOW_SUPPORT_H
#define BRIVANE_BENCH_FOLLOW_SUPPORT_H

// Shared by the benchmarks in which an in-process follower node keeps up with another node
// through a loopback link that holds every byte back a while (delay_relay.h): a node (chain
// state, listening peer manager, sync manager) and a peer the benchmark plays itself.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench_support.h"
#include "delay_relay.h"
#include "net/framed_connection.h"
#include "net/peer_manager.h"
#include "net/peer_session.h"
#include "net/socket.h"
#include "node/block_sync.h"
#include "node/chain_state.h"

namespace brivane::net {
// The kernel-chosen port of a listening manager (the same definition as the sync benchmark's).
struct PeerManagerTestAccess {
    static uint16_t ListenPort(PeerManager& manager) { return manager.listener_.GetSocket().GetLocalPort(); }
};
}  // namespace brivane::net

namespace brivane::bench {

inline config::NetworkConfig Loopback(const std::filesystem::path& dir) { return LoopbackNetworkConfig(0, 0, dir.string()); }

// A session from `source_ip` (a loopback address) to the node listening on 127.0.0.1:`port`,
// handshake done: a peer the benchmark plays itself.
inline std::shared_ptr<net::PeerSession> HandshakenPeer(const char* source_ip, uint16_t port) {
    const int fd = TcpSocket();
    const sockaddr_in source = Loopback4(source_ip, 0);
    const sockaddr_in target = Loopback4("127.0.0.1", port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        ::close(fd);
        throw std::runtime_error("peer connect");
    }
    auto session = std::make_shared<net::PeerSession>(net::FramedConnection(net::Socket(static_cast<uint64_t>(fd))), true);
    if (!session->PerformHandshake(Loopback(""), net::kProtocolVersion)) throw std::runtime_error("peer handshake");
    return session;
}

// A node: chain state, listening peer manager and sync manager, started.
struct FollowNode {
    explicit FollowNode(const char* name) : dir(FreshDir(name)) {
        std::string error;
        if (!chain.Initialize(&error)) throw std::runtime_error(error);
        sync.Start();
        if (!peers.Start()) throw std::runtime_error("peer manager did not start");
    }
    ~FollowNode() {
        sync.Stop();
        peers.Stop();
        std::filesystem::remove_all(dir);
    }
    FollowNode(const FollowNode&) = delete;
    FollowNode& operator=(const FollowNode&) = delete;

    std::filesystem::path dir;
    node::ChainState chain{(dir / "blocks.dat").string(), (dir / "utxo.dat").string()};
    net::PeerManager peers{Loopback(dir / "p2p")};
    node::BlockSyncManager sync{chain, &peers};
};

}  // namespace brivane::bench

#endif  // BRIVANE_BENCH_FOLLOW_SUPPORT_H
