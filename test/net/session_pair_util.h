#ifndef BRIVANE_TEST_NET_SESSION_PAIR_UTIL_H
#define BRIVANE_TEST_NET_SESSION_PAIR_UTIL_H

// Two peer sessions joined over loopback by a plaintext handshake, directly or through a relay
// the test puts between them.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <future>

#include "config/network_config.h"
#include "net/framed_connection.h"
#include "net/peer_session.h"
#include "net/peer_test_util.h"

namespace brivane::net::test {

struct SessionPair {
    PeerSession client;
    PeerSession server;

    // `route` is given the server's listening port and returns the port the client dials (that of
    // a relay it started towards the server); without it the client dials the server itself.
    explicit SessionPair(const std::function<uint16_t(uint16_t)>& route = {}) {
        const config::NetworkConfig config = LoopbackConfig(true);
        FramedConnection listener;
        listener.SetMagic(config.magic);
        EXPECT_TRUE(listener.Listen("127.0.0.1", 0, 4));
        const uint16_t port = listener.GetSocket().GetLocalPort();
        EXPECT_TRUE(client.Connect("127.0.0.1", route ? route(port) : port));
        server.AdoptConnection(listener.Accept(5000));
        auto server_ok =
            std::async(std::launch::async, [&] { return server.PerformHandshake(config, kProtocolVersion); });
        EXPECT_TRUE(client.PerformHandshake(config, kProtocolVersion)) << client.LastError();
        EXPECT_TRUE(server_ok.get()) << server.LastError();
    }
};

}  // namespace brivane::net::test

#endif  // BRIVANE_TEST_NET_SESSION_PAIR_UTIL_H
