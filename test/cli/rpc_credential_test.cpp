#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/http_message.h"
#include "cli/rpc_call.h"
#include "cli/rpc_credential.h"
#include "daemon/test_support.h"
#include "net/loopback_host.h"

namespace brivane::test {
namespace {

using cli::CliOptions;

std::string CredentialError(const CliOptions& options) {
    try {
        (void)cli::SelectRpcCredential(options);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

TEST(RpcCredentialTest, LoopbackHostsFollowTheNodesRule) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"localhost", true},   {"LocalHost", true},     {"::1", true},
        {"127.0.0.1", true},   {"127.255.1.2", true},   {"128.0.0.1", false},
        {"0.0.0.0", false},    {"192.0.2.1", false},    {"127.0.0.1.example.com", false},
        {"127.1", false},      {"::ffff:127.0.0.1", false}, {"[::1]", false},
        {"example.com", false}, {"", false},
    };
    for (const auto& [host, loopback] : cases) {
        EXPECT_EQ(net::IsLoopbackHost(host), loopback) << host;
    }
}

class CookieTest : public ::testing::Test {
protected:
    CookieTest() { options_.data_dir = dir_.path().string(); }
    void WriteCookie(const std::string& text) { WriteFileText(dir_.path() / "rpc.cookie", text); }

    TempDir dir_;
    CliOptions options_;
};

TEST_F(CookieTest, CookieLineIsSentUnchangedWithoutLineEnds) {
    WriteCookie("brivocookie:0123abcd\r\nsecond line ignored\n");
    // base64("brivocookie:0123abcd")
    EXPECT_EQ(cli::SelectRpcCredential(options_), std::optional<std::string>("YnJpdm9jb29raWU6MDEyM2FiY2Q="));
    for (const std::string host : {"localhost", "::1", "127.0.0.2"}) {
        options_.rpc_host = host;
        EXPECT_TRUE(cli::SelectRpcCredential(options_).has_value()) << host;
    }
}

TEST_F(CookieTest, NoCredentialWithoutACookieLineOrDirectory) {
    EXPECT_EQ(cli::SelectRpcCredential(options_), std::nullopt);
    WriteCookie("\r\n");
    EXPECT_EQ(cli::SelectRpcCredential(options_), std::nullopt);
    WriteCookie("");
    EXPECT_EQ(cli::SelectRpcCredential(options_), std::nullopt);
    WriteCookie("u:p\n");
    options_.data_dir.clear();
    EXPECT_EQ(cli::SelectRpcCredential(options_), std::nullopt);
}

TEST_F(CookieTest, CookieIsNeverSentToAnotherHost) {
    WriteCookie("brivocookie:secret\n");
    for (const std::string host : {"192.0.2.1", "node.example", "127.0.0.1.example.com"}) {
        options_.rpc_host = host;
        EXPECT_EQ(cli::SelectRpcCredential(options_), std::nullopt) << host;
        const std::string request = cli::BuildRpcHttpRequest(options_, nlohmann::json::object());
        EXPECT_EQ(request.find("Authorization"), std::string::npos) << request;
    }
    // Explicit credentials go wherever the user sends them.
    options_.rpc_user = "u";
    options_.rpc_pass = "p";
    EXPECT_NE(cli::BuildRpcHttpRequest(options_, nlohmann::json::object()).find("Authorization: Basic dTpw\r\n"),
              std::string::npos);
}

TEST_F(CookieTest, UserAndPasswordComeTogetherAndWinOverTheCookie) {
    WriteCookie("brivocookie:secret\n");
    options_.rpc_user = "alice";
    options_.rpc_pass = "pa:ss";
    EXPECT_EQ(cli::SelectRpcCredential(options_), std::optional<std::string>("YWxpY2U6cGE6c3M="));
    options_.rpc_pass.clear();
    EXPECT_EQ(CredentialError(options_), "--rpc-user and --rpc-pass must be set together");
    options_.rpc_user.clear();
    options_.rpc_pass = "p";
    EXPECT_EQ(CredentialError(options_), "--rpc-user and --rpc-pass must be set together");
}

TEST_F(CookieTest, UnreadableCookieNamesItsPath) {
    // A cookie path that exists but cannot be opened for reading, whoever runs the test: a
    // Unix-domain socket (opening one fails with ENXIO, also for root).
    const std::filesystem::path path = dir_.path() / "rpc.cookie";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.string().size(), sizeof(address.sun_path));
    std::memcpy(address.sun_path, path.c_str(), path.string().size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(CredentialError(options_), "unable to read RPC auth cookie at " + path.string() +
                                             " (run brivo-cli as the brivane user or pass --rpc-user/--rpc-pass)");
    ::close(fd);
}

TEST_F(CookieTest, RequestTextByteForByte) {
    WriteCookie("brivocookie:0123abcd\n");
    options_.rpc_port = 18445;
    const nlohmann::json request = {{"jsonrpc", "2.0"}, {"id", "cli-9"}, {"method", "getblockcount"},
                                    {"params", nlohmann::json::object()}};
    const std::string body = R"({"id":"cli-9","jsonrpc":"2.0","method":"getblockcount","params":{}})";
    EXPECT_EQ(cli::BuildRpcHttpRequest(options_, request),
              "POST / HTTP/1.1\r\nHost: 127.0.0.1:18445\r\nAuthorization: Basic YnJpdm9jb29raWU6MDEyM2FiY2Q=\r\n"
              "Content-Type: application/json\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    EXPECT_EQ(cli::BuildHttpPost("h", 1, "", std::string()),
              "POST / HTTP/1.1\r\nHost: h:1\r\nContent-Type: application/json\r\nContent-Length: 0\r\n"
              "Connection: close\r\n\r\n");
    // Text that is not valid UTF-8 is refused by the serialiser, never sent garbled.
    EXPECT_THROW(cli::BuildRpcHttpRequest(options_, nlohmann::json{{"x", std::string("\xff")}}),
                 nlohmann::json::type_error);
}

TEST(HttpMessageTest, HeaderEndAndContentLength) {
    EXPECT_EQ(cli::FindHeaderEnd("HTTP/1.1 200 OK\r\nA: b\r\n\r\nbody"), std::optional<std::size_t>(25));
    EXPECT_EQ(cli::FindHeaderEnd("\r\n\r"), std::nullopt);
    EXPECT_EQ(cli::FindHeaderEnd("\r\n\n\r\n"), std::nullopt);

    const std::vector<std::pair<std::string, std::optional<int>>> cases = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n", 12},
        {"HTTP/1.1 200 OK\r\ncontent-length:\t 7", 7},
        {"Content-Length: 12abc\r\n", 12},
        {"Content-Length: -4\r\n", -4},
        {"Content-Length: +4\r\n", 4},
        {"CONTENT-LENGTH: 12\r\n", std::nullopt},
        {"Content-length: 12\r\n", std::nullopt},
        {"Content-Length : 12\r\n", std::nullopt},
        {"X: 1\r\n\r\nContent-Length: 3\r\nContent-Length: 9\r\n", 3},
        // The first matching line decides even when its value is no number.
        {"Content-Length: x\r\nContent-Length: 9\r\n", std::nullopt},
        {"Content-Length: 99999999999\r\n", std::nullopt},
        {"Content-Length 5\r\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [headers, expected] : cases) {
        EXPECT_EQ(cli::ParseContentLength(headers), expected) << headers;
    }
}

TEST(HttpMessageTest, RequestIdsCountUp) {
    const std::string first = cli::NextRequestId();
    const std::string second = cli::NextRequestId();
    ASSERT_EQ(first.rfind("cli-", 0), 0u);
    EXPECT_EQ(second, "cli-" + std::to_string(std::stol(first.substr(4)) + 1));
}

}  // namespace
}  // namespace brivane::test
