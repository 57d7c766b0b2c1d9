#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/cli_options.h"
#include "cli/rpc_call.h"
#include "daemon/brivod_process.h"
#include "daemon/test_support.h"
#include "stub_rpc_server.h"

namespace brivane::test {
namespace {

using nlohmann::json;

class RpcCallTest : public ::testing::Test {
protected:
    RpcCallTest() {
        options_.rpc_port = server_.port();
        options_.data_dir = dir_.path().string();
    }

    std::string CallError() {
        try {
            (void)cli::CallRpc(options_, request_);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no error";
    }

    TempDir dir_;
    StubRpcServer server_;
    cli::CliOptions options_;
    json request_ = {{"jsonrpc", "2.0"}, {"id", "cli-1"}, {"method", "getblockcount"}, {"params", json::object()}};
};

TEST_F(RpcCallTest, OnePostWithTheCookieAndTheParsedReply) {
    WriteFileText(dir_.path() / "rpc.cookie", "brivocookie:abc\r\n");
    server_.SetReply(HttpReply(R"({"id":"cli-1","jsonrpc":"2.0","result":{"blocks":3}})"));
    EXPECT_EQ(cli::CallRpc(options_, request_), json::parse(R"({"id":"cli-1","jsonrpc":"2.0","result":{"blocks":3}})"));

    const RecordedRequest sent = server_.OnlyRequest();
    EXPECT_EQ(sent.request_line, "POST / HTTP/1.1");
    EXPECT_EQ(sent.headers,
              (std::vector<std::string>{"Host: 127.0.0.1:" + std::to_string(server_.port()),
                                        "Authorization: Basic YnJpdm9jb29raWU6YWJj", "Content-Type: application/json",
                                        "Content-Length: " + std::to_string(sent.body.size()), "Connection: close"}));
    EXPECT_EQ(sent.body, R"({"id":"cli-1","jsonrpc":"2.0","method":"getblockcount","params":{}})");
}

TEST_F(RpcCallTest, MissingCookieSendsNoCredential) {
    (void)cli::CallRpc(options_, request_);
    EXPECT_EQ(server_.OnlyRequest().Header("Authorization"), std::nullopt);
}

TEST_F(RpcCallTest, CredentialErrorsComeAfterTheConnection) {
    options_.rpc_user = "u";
    EXPECT_EQ(CallError(), "--rpc-user and --rpc-pass must be set together");
    EXPECT_TRUE(server_.Requests().empty());
    options_.rpc_port = FreeLoopbackPort();
    options_.rpc_wait = true;
    options_.rpc_wait_seconds = 0;
    EXPECT_EQ(CallError(), "failed to connect to RPC server");
}

TEST_F(RpcCallTest, LargeRequestIsSentWhole) {
    request_["params"] = {{"hex", std::string(3 * 1024 * 1024, 'a')}};
    (void)cli::CallRpc(options_, request_);
    EXPECT_EQ(json::parse(server_.OnlyRequest().body), request_);
}

TEST_F(RpcCallTest, ReplyFramingCases) {
    const std::string body = R"({"result":1})";
    const std::string head = "HTTP/1.1 200 OK\r\n";
    struct Case {
        std::string reply;
        std::string error;  // empty: the reply parses to {"result":1}
    };
    const std::vector<Case> cases = {
        {head + "content-length: 12\r\n\r\n" + body, ""},
        // Bytes beyond the length are ignored; status and other headers do not matter.
        {"HTTP/1.1 401 Unauthorized\r\nX: y\r\nContent-Length: 12\r\n\r\n" + body + "trailing junk", ""},
        {head + "CONTENT-LENGTH: 12\r\n\r\n" + body, "missing Content-Length"},
        {head + "Content-Length: x\r\n\r\n" + body, "missing Content-Length"},
        {head + "Content-Length: -1\r\n\r\n" + body, "invalid RPC response"},
        {head + "Content-Length: 12\r\n", "invalid RPC response"},
        {"", "invalid RPC response"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        server_.SetReply(c.reply);
        if (c.error.empty()) {
            EXPECT_EQ(cli::CallRpc(options_, request_), json::parse(body));
        } else {
            EXPECT_EQ(CallError(), c.error);
        }
    }
    // A body cut short by the server closing is handed to the parser as it is.
    server_.SetReply(head + "Content-Length: 40\r\n\r\n" + body.substr(0, 5));
    EXPECT_THROW((void)cli::CallRpc(options_, request_), json::parse_error);
    server_.SetReply(HttpReply("not json"));
    EXPECT_THROW((void)cli::CallRpc(options_, request_), json::parse_error);
}

}  // namespace
}  // namespace brivane::test
