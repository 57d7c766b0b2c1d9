// End-to-end tests of JSON-RPC against the real brivod: a regtest node on free loopback ports,
// reached with raw HTTP so that every byte of the replies can be checked.

#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/network_id.h"
#include "consensus/chain_params.h"
#include "daemon/brivod_process.h"
#include "rpc/http_test_util.h"
#include "rpc/tx_json.h"
#include "util/hex.h"
#include "test_util/time_bound.h"

namespace brivane::rpc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using brivane::test::RpcNode;
using test::BasicAuthorization;
using test::ParsedReply;
using test::ParseReply;
using test::RawClient;

constexpr std::string_view kJsonType = "Content-Type: application/json\r\n";
constexpr std::string_view kParseErrorBody = R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error"}})";
constexpr std::string_view kInvalidJsonBody = R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"invalid JSON"}})";
constexpr std::string_view kUnauthorizedBody = R"({"jsonrpc":"2.0","error":{"code":-32651,"message":"unauthorized"}})";
constexpr std::string_view kMediaTypeBody =
    R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"unsupported media type"}})";
constexpr std::string_view kTooLargeBody = R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"request too large"}})";

// The whole reply the server writes for `status` and `body`.
std::string ExpectedReply(int status, std::string_view body) {
    std::string reply = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error") +
                        "\r\nContent-Type: application/json\r\n";
    if (status == 401) reply += "WWW-Authenticate: Basic realm=\"brivane\"\r\n";
    reply += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    reply += body;
    return reply;
}

// Sends `request` and reads the whole reply, waiting up to `limit` for it.
std::string ExchangeRaw(uint16_t port, std::string_view request, int limit_ms = 20'000) {
    RawClient client(port);
    if (!client.connected()) return {};
    client.SetReceiveTimeout(limit_ms);
    client.Send(request);
    return client.ReadAll();
}

std::string GenesisHashHex() {
    return util::HexEncode(consensus::GetChainParameters(config::NetworkId::regtest).genesis_hash);
}

std::size_t OpenDescriptors(pid_t pid) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        ++count;
    }
    return count;
}

class RpcEndToEndTest : public ::testing::Test {
protected:
    std::string Authorized() const { return std::string(kJsonType) + BasicAuthorization(node_.CookieCredentials()); }

    std::string PostRaw(std::string_view body) const {
        return ExchangeRaw(node_.rpc_port(), test::Post(body, Authorized()));
    }

    // One call; the reply object (status 200 expected).
    nlohmann::json Call(const std::string& method, const nlohmann::json& params = nullptr) {
        nlohmann::json request = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}};
        if (!params.is_null()) request["params"] = params;
        const ParsedReply reply = ParseReply(PostRaw(request.dump()));
        EXPECT_EQ(reply.status, 200) << method << " " << params.dump() << "\n" << reply.head;
        return nlohmann::json::parse(reply.body, nullptr, false);
    }

    nlohmann::json Result(const std::string& method, const nlohmann::json& params = nullptr) {
        const nlohmann::json reply = Call(method, params);
        EXPECT_TRUE(reply.contains("result")) << method << " " << params.dump() << " -> " << reply.dump();
        return reply.value("result", nlohmann::json());
    }

    // Without a wallet: these tests time how promptly the RPC side lets the node stop, and a
    // wallet's shutdown save (an Argon2id derivation) would be part of every such figure.
    RpcNode node_{{"--disable-wallet"}};
};

TEST_F(RpcEndToEndTest, GetBlockCountWithTheCookieRepliesWithExactBytes) {
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"getblockcount"})";
    EXPECT_EQ(PostRaw(body), ExpectedReply(200, R"({"id":1,"jsonrpc":"2.0","result":0})"));
    EXPECT_NE(node_.process().out().find("[brivod] brivane-node 0.1.0 (regtest) listening on 127.0.0.1:" +
                                         std::to_string(node_.rpc_port()) + "\n"),
              std::string::npos)
        << node_.process().out();
}

TEST_F(RpcEndToEndTest, EnvelopeErrorsEchoTheIdOrNull) {
    EXPECT_EQ(ParseReply(PostRaw(R"({"jsonrpc":"2.0","id":"q7","method":"nosuch"})")).body,
              R"({"error":{"code":-32601,"message":"unknown method"},"id":"q7","jsonrpc":"2.0"})");
    EXPECT_EQ(ParseReply(PostRaw(R"({"id":[1,2],"method":"GetBlockCount"})")).body,
              R"({"error":{"code":-32601,"message":"unknown method"},"id":[1,2],"jsonrpc":"2.0"})");

    const ParsedReply missing = ParseReply(PostRaw("{}"));
    EXPECT_EQ(missing.status, 200);
    const auto reply = nlohmann::json::parse(missing.body);
    EXPECT_TRUE(reply["id"].is_null());
    EXPECT_EQ(reply["error"]["code"], -32603);
    EXPECT_NE(reply["error"]["message"].get<std::string>().find("'method'"), std::string::npos) << missing.body;
    EXPECT_FALSE(reply.contains("result"));
}

TEST_F(RpcEndToEndTest, TransportFailuresGetTheirStatusAndFixedBody) {
    const std::string getblockcount = R"({"jsonrpc":"2.0","id":1,"method":"getblockcount"})";
    const std::string auth = BasicAuthorization(node_.CookieCredentials());
    const struct {
        const char* name;
        std::string request;
        int status;
        std::string_view body;
    } cases[] = {
        {"GET", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "\r\n", 405, kParseErrorBody},
        {"wrong password", test::Post(getblockcount, std::string(kJsonType) + BasicAuthorization("brivocookie:wrong")),
         401, kUnauthorizedBody},
        {"no credentials", test::Post(getblockcount, kJsonType), 401, kUnauthorizedBody},
        {"text/plain", test::Post(getblockcount, "Content-Type: text/plain\r\n" + auth), 415, kMediaTypeBody},
        {"declared 2,097,153 bytes",
         "POST / HTTP/1.1\r\nContent-Type: application/json\r\n" + auth + "Content-Length: 2097153\r\n\r\n", 413,
         kTooLargeBody},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ExchangeRaw(node_.rpc_port(), c.request), ExpectedReply(c.status, c.body)) << c.name;
    }
}

TEST_F(RpcEndToEndTest, ChainQueriesDescribeTheGenesisChain) {
    const auto& params = consensus::GetChainParameters(config::NetworkId::regtest);
    const std::string genesis = GenesisHashHex();

    EXPECT_EQ(Result("getblockhash", {{"height", 0}}), nlohmann::json(genesis));
    EXPECT_EQ(Call("getblockhash", {{"height", 1}})["error"],
              nlohmann::json({{"code", -32603}, {"message", "block not found"}}));
    EXPECT_EQ(Result("getbestblockhash"), nlohmann::json(genesis));

    const nlohmann::json block = Result("getblock", {{"hash", genesis}});
    EXPECT_EQ(block["hash"], nlohmann::json(genesis));
    EXPECT_EQ(block["height"], 0);
    ASSERT_TRUE(block["tx"].is_array());
    ASSERT_EQ(block["tx"].size(), params.genesis_block.vtx.size());
    EXPECT_EQ(block["tx"][0], TransactionToJson(params.genesis_block.vtx[0], nullptr));
    EXPECT_EQ(block["tx"][0]["is_coinbase"], true);
    EXPECT_FALSE(Result("getblock", {{"height", 0}, {"verbosity", 0}}).contains("tx"));

    const nlohmann::json info = Result("getblockchaininfo");
    EXPECT_EQ(info["chain"], "regtest");
    EXPECT_EQ(info["blocks"], 0);
    EXPECT_EQ(info["bestblockhash"], nlohmann::json(genesis));
    // The node runs a block sync manager, so its counters are part of the answer.
    ASSERT_TRUE(info.contains("block_sync"));
    EXPECT_EQ(info["block_sync"]["blocks_connected"], 0);
    EXPECT_EQ(info["block_sync"]["stalls_detected"], 0);

    EXPECT_EQ(Result("getchaintips"), nlohmann::json::parse(R"([{"branch_length":0,"hash":")" + genesis +
                                                            R"(","height":0,"in_active_chain":true,"status":"active"}])"));

    const nlohmann::json tip = {{"hash", genesis}, {"height", 0}};
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Result("waitfornewblock", {{"timeout_ms", 1}}), tip);
    EXPECT_EQ(Result("waitforblockheight", nlohmann::json::object()), tip);
    EXPECT_EQ(Result("waitforblockheight", {{"height", 1}, {"timeout_ms", 300}}), tip);
    EXPECT_EQ(Result("waitforblock", nlohmann::json::array({genesis})),
              nlohmann::json({{"found", true}, {"hash", genesis}, {"height", 0}}));
    EXPECT_EQ(Result("waitforblock", {{"hash", "00"}, {"timeout", 300}}),
              nlohmann::json({{"found", false}, {"hash", "00"}, {"height", 0}}));
    EXPECT_TRUE(brivane::test::WithinStated(std::chrono::steady_clock::now() - started, 5s));

    EXPECT_EQ(Call("waitforblockheight", "x")["error"]["message"], "waitforblockheight expects params.height");
    EXPECT_EQ(Call("waitforblock", nlohmann::json::object())["error"]["message"], "waitforblock expects params.hash");
}

// Requests that must not harm the node: each gets the status and body its failure calls for,
// the node answers afterwards and holds no descriptor more than before.
TEST_F(RpcEndToEndTest, MalformedRequestsGetTheirReplyAndLeakNothing) {
    ASSERT_EQ(Result("getblockcount"), 0);
    const pid_t pid = node_.process().pid();
    const std::size_t descriptors_before = OpenDescriptors(pid);

    const std::string auth = std::string(kJsonType) + BasicAuthorization(node_.CookieCredentials());
    const std::string getblockcount = R"({"jsonrpc":"2.0","id":1,"method":"getblockcount"})";
    const std::string count_reply = R"({"id":1,"jsonrpc":"2.0","result":0})";
    const auto with_length = [&](const std::string& length, const std::string& body) {
        return "POST / HTTP/1.1\r\n" + auth + "Content-Length: " + length + "\r\n\r\n" + body;
    };
    const struct {
        const char* name;
        std::string request;
        bool close_write;  // the client ends its side after the bytes
        int status;
        std::string body;
    } cases[] = {
        {"truncated header block", "POST / HTTP/1.1\r\nContent-Type: appl", true, 400, std::string(kParseErrorBody)},
        {"only a request line", "POST / HTTP/1.1\r\n\r\n", false, 400, std::string(kParseErrorBody)},
        {"body shorter than declared", with_length("100", "{\"id\":1"), true, 400, std::string(kParseErrorBody)},
        {"declared length beyond int", with_length("2147483647", ""), false, 413, std::string(kTooLargeBody)},
        // Not a number that fits an int: no declared length, the body is what came with the headers.
        {"declared length of 20 digits", with_length("99999999999999999999", getblockcount), false, 200, count_reply},
        {"negative declared length", with_length("-5", getblockcount), false, 200, count_reply},
        {"non-UTF-8 body", test::Post("{\"id\":1,\"method\":\"\xff\xfe\"}", auth), false, 400,
         std::string(kInvalidJsonBody)},
        {"1,000,000 nested arrays", test::Post(std::string(1'000'000, '['), auth), false, 400,
         std::string(kInvalidJsonBody)},
        {"trailing text after the value", test::Post(getblockcount + " x", auth), false, 400,
         std::string(kInvalidJsonBody)},
    };
    for (const auto& c : cases) {
        RawClient client(node_.rpc_port());
        ASSERT_TRUE(client.connected()) << c.name;
        client.SetReceiveTimeout(20'000);
        client.Send(c.request);
        if (c.close_write) client.CloseWrite();
        EXPECT_EQ(client.ReadAll(), ExpectedReply(c.status, c.body)) << c.name;
    }

    // Every parameter of the served methods with a value of the wrong JSON type: the library's
    // type error as an internal error, never a dropped connection.
    const struct {
        const char* method;
        nlohmann::json params;
    } wrong_types[] = {
        {"getblockhash", {{"height", "0"}}},
        {"getblockhash", {{"height", nullptr}}},
        {"getblock", {{"height", "0"}}},
        {"getblock", {{"hash", 5}}},
        {"getblock", {{"height", 0}, {"verbosity", "1"}}},
        {"waitfornewblock", {{"timeout_ms", "1"}}},
        {"waitfornewblock", {{"timeout", nlohmann::json::array()}}},
        {"waitfornewblock", nlohmann::json::array({"1"})},
        {"waitforblockheight", {{"height", "1"}}},
        {"waitforblockheight", {{"height", 0}, {"timeout_ms", "1"}}},
        {"waitforblockheight", nlohmann::json::array({0, "1"})},
        {"waitforblock", {{"hash", 5}}},
        {"waitforblock", {{"hash", "00"}, {"timeout", "1"}}},
        {"waitforblock", nlohmann::json::array({5})},
    };
    for (const auto& call : wrong_types) {
        const nlohmann::json reply = Call(call.method, call.params);
        EXPECT_EQ(reply["error"]["code"], -32603) << call.method << call.params.dump() << " -> " << reply.dump();
        EXPECT_NE(reply["error"]["message"].get<std::string>().find("type_error"), std::string::npos)
            << call.method << call.params.dump() << " -> " << reply.dump();
        EXPECT_EQ(reply["id"], 1);
    }

    EXPECT_EQ(Result("getblockcount"), 0);
    // The last connection may still be closing on the server's side for a moment.
    std::size_t descriptors_after = OpenDescriptors(pid);
    for (int i = 0; i < 50 && descriptors_after > descriptors_before; ++i) {
        std::this_thread::sleep_for(20ms);
        descriptors_after = OpenDescriptors(pid);
    }
    EXPECT_LE(descriptors_after, descriptors_before);
}

// A wait without a time-out holds the server thread; SIGTERM ends it with the current tip and
// the node exits as usual.
TEST_F(RpcEndToEndTest, SigtermEndsAWaitWithoutTimeoutAndTheNodeExitsZero) {
    std::atomic<bool> answered{false};
    std::string reply;
    std::thread waiter([&] {
        reply = ExchangeRaw(node_.rpc_port(), test::Post(R"({"id":3,"method":"waitfornewblock"})", Authorized()));
        answered = true;
    });
    std::this_thread::sleep_for(700ms);
    EXPECT_FALSE(answered.load()) << "the wait ended without a new block";

    const auto sent = std::chrono::steady_clock::now();
    node_.process().Signal(SIGTERM);
    // The wait has no time-out: a node it held would not exit at all.
    const bool exited = node_.process().WaitForExit(brivane::test::Scaled(2s));
    const auto took = std::chrono::steady_clock::now() - sent;
    waiter.join();
    ASSERT_TRUE(exited) << "still running after SIGTERM";
    EXPECT_TRUE(brivane::test::WithinStated(took, 2s));
    EXPECT_EQ(node_.process().exit_code(), 0) << node_.process().err();
    EXPECT_EQ(ParseReply(reply).body,
              R"({"id":3,"jsonrpc":"2.0","result":{"hash":")" + GenesisHashHex() + R"(","height":0}})");
}

// Sends one header byte every 4 s (inside the per-read time-out) until the server answers;
// returns the reply and how long the connection was held.
struct Trickle {
    std::string reply;
    std::chrono::steady_clock::duration held{};
};

Trickle TrickleHeader(uint16_t port, std::chrono::seconds give_up) {
    Trickle result;
    RawClient client(port);
    const auto start = std::chrono::steady_clock::now();
    const std::string header = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
    for (std::size_t i = 0; i < header.size() && std::chrono::steady_clock::now() - start < give_up; ++i) {
        if (!client.Send(header.substr(i, 1))) break;
        pollfd ready{client.fd(), POLLIN, 0};
        if (::poll(&ready, 1, 4'000) > 0) break;
    }
    client.SetReceiveTimeout(5'000);
    result.reply = client.ReadAll();
    result.held = std::chrono::steady_clock::now() - start;
    return result;
}

TEST_F(RpcEndToEndTest, ATricklingClientHoldsOthersNoLongerThanTheDeadline) {
    const auto started = std::chrono::steady_clock::now();
    Trickle slow;
    std::thread trickler([&] { slow = TrickleHeader(node_.rpc_port(), 40s); });
    std::this_thread::sleep_for(1s);
    // Served only once the trickling connection has met its 30 s deadline.
    const std::string reply = ExchangeRaw(node_.rpc_port(), test::Post(R"({"id":1,"method":"getblockcount"})",
                                                                        Authorized()),
                                          40'000);
    const auto waited = std::chrono::steady_clock::now() - started;
    trickler.join();
    EXPECT_EQ(ParseReply(reply).body, R"({"id":1,"jsonrpc":"2.0","result":0})");
    EXPECT_TRUE(brivane::test::WithinStated(waited, 30s + 3s));
    EXPECT_GE(slow.held, 29s);
    EXPECT_EQ(slow.reply, ExpectedReply(400, kParseErrorBody));

    // SIGTERM while another client trickles: the node ends promptly all the same.
    std::thread second([&] { TrickleHeader(node_.rpc_port(), 10s); });
    std::this_thread::sleep_for(1500ms);
    const auto sent = std::chrono::steady_clock::now();
    node_.process().Signal(SIGTERM);
    // Held by the trickler, the node would end only when that client gives up, 10 s after it began.
    const bool exited = node_.process().WaitForExit(brivane::test::ScaledBelow(2s, 5s));
    const auto took = std::chrono::steady_clock::now() - sent;
    second.join();
    ASSERT_TRUE(exited) << "still running after SIGTERM";
    EXPECT_TRUE(brivane::test::WithinStated(took, 2s, /*ceiling=*/5s));
    EXPECT_EQ(node_.process().exit_code(), 0) << node_.process().err();
}

// An RPC port that another socket holds ends start-up as a fatal error after the components
// that were running have stopped.
TEST(RpcBindFailureTest, ATakenRpcPortIsFatal) {
    brivane::test::TempDir dir;
    net::Socket holder;
    ASSERT_TRUE(holder.Listen("127.0.0.1", 0, 1));
    const std::vector<std::string> arguments = {
        "--network",  "regtest", "--data-dir", (dir.path() / "node").string(), "--rpc-port",
        std::to_string(holder.GetLocalPort()), "--p2p-port", std::to_string(brivane::test::FreeLoopbackPort())};
    brivane::test::BrivodProcess process(arguments, {}, dir.path());
    // Start-up creates the wallet (an Argon2id derivation) before it binds the RPC port.
    ASSERT_TRUE(process.WaitForExit(brivane::test::kStartLimit));
    EXPECT_EQ(process.exit_code(), 1);
    const std::string err = process.err();
    EXPECT_NE(err.find("[brivod] fatal: failed to bind RPC port\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("[brivod] fatal:"), err.rfind("[brivod] fatal:")) << err;
}

}  // namespace
}  // namespace brivane::rpc
