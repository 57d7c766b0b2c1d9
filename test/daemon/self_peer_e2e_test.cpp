// End-to-end test of a node that is told to connect to its own P2P port: it reaches itself, both
// ends of the link fail the handshake on the shared identity key, and the node runs on with no
// peer and nothing recorded about itself.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "brivod_process.h"
#include "test_support.h"

namespace brivane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;


// Whether the kernel holds an established IPv4 TCP connection with a local end on `port`: the
// accepted end of a connection to a listener on that port, or the dialling end of one.
bool HasEstablishedConnectionWith(uint16_t port) {
    std::istringstream table(ReadFileText("/proc/net/tcp"));
    std::string line;
    std::getline(table, line);  // header
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot;
        std::string local;
        std::string remote;
        std::string state;
        fields >> slot >> local >> remote >> state;
        if (state != "01") continue;  // ESTABLISHED
        for (const std::string& end : {local, remote}) {
            const auto colon = end.find(':');
            if (colon != std::string::npos && std::stoul(end.substr(colon + 1), nullptr, 16) == port) return true;
        }
    }
    return false;
}

// Standard error without the socket layer's lines about failed dials (the regtest seed on the
// network's own port, where nothing listens in this test).
std::string WithoutDialFailures(const std::string& err) {
    std::istringstream lines(err);
    std::string kept;
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("[socket] connect(", 0) != 0) kept += line + "\n";
    }
    return kept;
}

TEST(SelfPeerTest, NodeToldToConnectToItselfEndsWithNoPeerAndNoRecord) {
    TempDir dir;
    const fs::path data_dir = dir.path() / "node";
    const fs::path log_path = dir.path() / "debug.log";
    const uint16_t p2p_port = FreeLoopbackPort();
    const uint16_t rpc_port = FreeLoopbackPort();
    const std::string own = "127.0.0.1:" + std::to_string(p2p_port);
    BrivodProcess node({"--network", "regtest", "--data-dir", data_dir.string(), "--rpc-port",
                        std::to_string(rpc_port), "--p2p-port", std::to_string(p2p_port), "--debug-log",
                        log_path.string(), "--connect-peer", own},
                       {}, dir.path());

    ASSERT_TRUE(node.WaitForText(log_path, "] [DEBUG] Attempting manual peer connection to " + own + "\n",
                                 kStartLimit))
        << node.out() << node.err();
    ASSERT_TRUE(node.WaitForText(log_path, "] [DEBUG] Manual peer connection to 127.0.0.1 failed\n", kStartLimit))
        << ReadFileText(log_path) << node.err();
    // The warning names the reason. It is printed just after the debug line, so it is waited for.
    EXPECT_TRUE(node.WaitForText(dir.path() / "stdout.txt",
                                 "[brivod] warn: connect-peer " + own + " failed: peer identity key is this node's own\n",
                                 kStartLimit))
        << node.out();
    EXPECT_EQ(ReadFileText(log_path).find("Manual peer connection to 127.0.0.1 succeeded"), std::string::npos);

    // Both ends of the link are gone, not only the dialling one, and stay gone.
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(HasEstablishedConnectionWith(p2p_port));
    EXPECT_TRUE(fs::exists(data_dir / "p2p_identity.dilithium"));
    EXPECT_FALSE(fs::exists(data_dir / "p2p_encrypted_peers.txt"));
    EXPECT_FALSE(fs::exists(data_dir / "p2p_peer_pins.txt"));

    ASSERT_NO_FATAL_FAILURE(ExpectStopsOnSigterm(node));
    EXPECT_EQ(WithoutDialFailures(node.err()), "");
    EXPECT_FALSE(fs::exists(data_dir / "p2p_encrypted_peers.txt"));
    // No address-book entry ever connected.
    const auto peers = nlohmann::json::parse(ReadFileText(data_dir / "peers.json"));
    ASSERT_TRUE(peers.is_array());
    for (const auto& entry : peers) EXPECT_EQ(entry.value("last_success", 0u), 0u) << entry.dump();
}

}  // namespace
}  // namespace brivane::test
