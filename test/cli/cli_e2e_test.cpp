// brivo-cli against a real regtest brivod: the reply printing, the cookie, and a node that is
// not (or no longer) there.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "cli_process.h"
#include "daemon/brivod_process.h"
#include "daemon/test_support.h"
#include "test_util/time_bound.h"

namespace brivane::test {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> CliWords(const std::string& data_dir, uint16_t port, std::vector<std::string> more) {
    std::vector<std::string> words = {"--network", "regtest", "--data-dir", data_dir, "--rpc-port", std::to_string(port)};
    words.insert(words.end(), more.begin(), more.end());
    return words;
}

TEST(CliEndToEndTest, CommandsAgainstARunningNodeAndAfterItStopped) {
    RpcNode node;
    const std::string data_dir = node.data_dir().string();
    const uint16_t port = node.rpc_port();

    const CliResult count = RunCli(CliWords(data_dir, port, {"getblockcount"}));
    EXPECT_EQ(count.exit_code, 0) << count.err;
    EXPECT_EQ(count.out, "0\n");
    EXPECT_EQ(count.err, "");

    const CliResult raw = RunCli(CliWords(data_dir, port, {"--raw", "getblockcount"}));
    EXPECT_EQ(raw.exit_code, 0) << raw.err;
    EXPECT_EQ(raw.out, "{\n  \"id\": \"cli-1\",\n  \"jsonrpc\": \"2.0\",\n  \"result\": 0\n}\n");

    // A data directory without a cookie: the request goes without credentials and the node's
    // refusal is printed as a JSON-RPC error (status 1).
    TempDir empty;
    const CliResult refused = RunCli(CliWords(empty.path().string(), port, {"getblockcount"}));
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "error: {\"code\":-32651,\"message\":\"unauthorized\"}\n");

    ASSERT_NO_FATAL_FAILURE(ExpectStopsOnSigterm(node.process()));

    const CliResult down = RunCli(CliWords(data_dir, port, {"getblockcount"}));
    EXPECT_EQ(down.exit_code, 1);
    EXPECT_EQ(down.out, "");
    const std::string connect_line = "[socket] connect(127.0.0.1:" + std::to_string(port) + ") ";
    EXPECT_EQ(down.err.rfind(connect_line, 0), 0u) << down.err;
    EXPECT_NE(down.err.find("\nbrivo-cli: failed to connect to RPC server\n"), std::string::npos) << down.err;

    // Waiting for the node: about three quiet attempts, one second apart, then the same failure.
    const auto started = std::chrono::steady_clock::now();
    const CliResult waited = RunCli(CliWords(data_dir, port, {"--rpc-wait-seconds", "3", "getblockcount"}));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(waited.exit_code, 1);
    EXPECT_EQ(waited.err, "brivo-cli: failed to connect to RPC server\n");
    EXPECT_GE(took, 2900ms);
    EXPECT_TRUE(WithinStated(took, 3s + 3s));
}

}  // namespace
}  // namespace brivane::test
