// The "--connect-peer" targets are dialled at once: a target that takes the connection and then
// says nothing (its handshake would run into the 15 s deadline) does not keep the node from a
// good target named after it, two good targets connect side by side (their handshakes overlap,
// which the thread sanitizer run checks), and the console still tells the targets in the order
// given.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/brivod_process.h"
#include "daemon/e2e_util.h"
#include "daemon/node_rpc.h"
#include "daemon/test_ports.h"

namespace brivane::test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// A loopback listener that completes TCP connections (the kernel does, from its backlog) and
// never reads or writes: a dial to it succeeds and its handshake hangs. Closing it resets them
// (the socket is not inherited by the node, so this process holds its only copy).
class SilentListener {
public:
    SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (fd_ < 0) throw std::runtime_error("socket");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port_.port());
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd_, 4) != 0) {
            ::close(fd_);
            throw std::runtime_error("bind or listen");
        }
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    ~SilentListener() { Close(); }

    uint16_t port() const { return port_.port(); }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    ReservedPort port_;
    int fd_ = -1;
};

TEST(ManualConnectEndToEnd, GoodTargetsConnectWhileAnEarlierOneHangsInItsHandshake) {
    RpcNode good({"--disable-wallet"});
    RpcNode other_good({"--disable-wallet"});
    SilentListener silent;
    const ReservedPort closed;  // nothing listens on it
    const std::string silent_entry = "127.0.0.1:" + std::to_string(silent.port());
    const std::string closed_entry = "127.0.0.1:" + std::to_string(closed.port());
    RpcNode node({"--disable-wallet", "--connect-peer", silent_entry, "--connect-peer", "no-port", "--connect-peer",
                  "127.0.0.1:" + std::to_string(good.p2p_port()), "--connect-peer", closed_entry, "--connect-peer",
                  "127.0.0.1:" + std::to_string(other_good.p2p_port())});

    // One by one, the good targets would be dialled only once the silent one had failed, and
    // that failure would be printed first.
    const auto good_connected = [&] {
        const Json peers = NodeResult(node, "getpeerinfo");
        return peers.is_array() && peers.size() == 2 && !peers[0].value("inbound", true) &&
               !peers[1].value("inbound", true);
    };
    ASSERT_TRUE(WaitUntil(good_connected, 10s)) << NodeResult(node, "getpeerinfo").dump();
    EXPECT_EQ(node.process().out().find("connect-peer " + silent_entry), std::string::npos) << node.process().out();

    silent.Close();  // its handshake now fails at once
    const std::string told = "[brivod] warn: connect-peer " + silent_entry + " failed: refused by the remote\n" +
                             "[brivod] invalid connect-peer target: no-port\n" +
                             "[brivod] warn: connect-peer " + closed_entry + " failed: refused by the remote\n";
    ASSERT_TRUE(node.process().WaitForText(node.dir() / "stdout.txt", told, 20s)) << node.process().out();
    EXPECT_EQ(node.process().out().find("no seed connections succeeded"), std::string::npos);

    EXPECT_EQ(node.Stop(), 0) << node.process().err();
    EXPECT_EQ(good.Stop(), 0) << good.process().err();
    EXPECT_EQ(other_good.Stop(), 0) << other_good.process().err();
}

// One node named three ways (its address, a host name of it, and the address's IPv6-mapped
// form) is told as a walk one by one tells it: the first entry connects, the later two find it
// already connected. (Dialled at once, the later names won the race in most starts.)
TEST(ManualConnectEndToEnd, OneNodeNamedThreeWaysIsToldInEntryOrder) {
    RpcNode target({"--disable-wallet"});
    const std::string port = std::to_string(target.p2p_port());
    const std::vector<std::string> entries = {"127.0.0.1:" + port, "localhost:" + port, "::ffff:127.0.0.1:" + port};
    std::vector<std::string> arguments = {"--disable-wallet"};
    for (const std::string& entry : entries) {
        arguments.push_back("--connect-peer");
        arguments.push_back(entry);
    }
    RpcNode node(arguments);
    const std::string told = "[brivod] warn: connect-peer " + entries[1] +
                             " failed: already connected to that endpoint or identity key\n"
                             "[brivod] warn: connect-peer " + entries[2] +
                             " failed: already connected to that endpoint or identity key\n";
    ASSERT_TRUE(node.process().WaitForText(node.dir() / "stdout.txt", told, 20s)) << node.process().out();
    EXPECT_EQ(node.process().out().find("connect-peer " + entries[0]), std::string::npos) << node.process().out();
    const Json peers = NodeResult(node, "getpeerinfo");
    EXPECT_EQ(peers.size(), 1U) << peers.dump();
    EXPECT_EQ(node.Stop(), 0) << node.process().err();
    EXPECT_EQ(target.Stop(), 0) << target.process().err();
}

}  // namespace
}  // namespace brivane::test
