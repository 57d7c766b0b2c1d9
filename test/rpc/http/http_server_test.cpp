// The HTTP server over real loopback connections, with a stub handler. Every server binds port
// 0 (the kernel's choice), so parallel runs never collide.
#include "rpc/http/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/socket.h"
#include "rpc/http/http_reply.h"
#include "rpc/http_test_util.h"
#include "test_util/time_scale.h"

namespace brivane::rpc {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using test::Exchange;
using test::ParsedReply;
using test::Post;
using test::RawClient;

const std::string kUser = "user";
const std::string kPassword = "pa:ss";
// Spells out kUser and kPassword joined by a colon, so a change to either has to be repeated here.
// The colon inside the password checks that the server does not cut it short there.
const std::string kAuth = test::BasicAuthorization("user:pa:ss");
const std::string kJsonType = "Content-Type: application/json\r\n";
// Has to stay below the two strings it joins: objects at namespace scope in one file are
// initialized in the order of their definitions.
const std::string kGoodHeaders = kJsonType + kAuth;

// How long a client of an 8 MiB reply waits for its first byte before giving up. Only a limit
// on a hung server: building and serializing that reply takes well under a second in Release,
// but over 20 s under ThreadSanitizer on a busy machine, and no time bound of the server's own
// starts before its first send.
constexpr int kBigReplyWaitMs = 300'000;

// As the daemon's start-up fills it, but on a kernel-chosen loopback port.
HttpServerConfig LoopbackConfig(int32_t io_timeout_ms = 5'000) {
    HttpServerConfig config;
    config.bind_address = "127.0.0.1";
    config.port = 0;
    config.rpc_user = kUser;
    config.rpc_password = kPassword;
    config.require_auth = true;
    // The malformed request test declares 2097153 bytes, one more than this, to get a 413. Change
    // both together.
    config.max_body_bytes = 2'097'152;
    // Limits a single read or send. A whole request or a whole reply gets six times this value,
    // which the deadline tests below count on.
    config.io_timeout_ms = io_timeout_ms;
    return config;
}

// Echoes the request under "echo"; a few requests make it misbehave on purpose.
nlohmann::json StubHandler(const nlohmann::json& request) {
    // A request that is not an object, or has no "do" member, falls through to the echo, so arrays
    // and plain numbers can be sent as well.
    if (request.is_object() && request.contains("do")) {
        const std::string what = request["do"];
        if (what == "throw") throw std::runtime_error("boom");
        if (what == "throw-bad-utf8") throw std::runtime_error("bad \xff text");
        // Not derived from std::exception, so the server needs a catch-all handler to survive it
        // and has no message text to report.
        if (what == "throw-int") throw 42;
        // The byte c3 opens a two-byte UTF-8 sequence and 28 cannot continue it. The JSON value
        // holds such a string without complaint; the error comes when the server serializes the
        // reply, after the handler has returned.
        if (what == "bad-utf8") return nlohmann::json{{"text", "\xc3\x28"}};
        if (what == "big") return nlohmann::json{{"big", std::string(request["size"].get<std::size_t>(), 'x')}};
    }
    return nlohmann::json{{"echo", request}};
}

// Starts the server in its constructor and owns it until the end of the scope, so a test can
// connect as soon as the object exists. A failed bind throws out of the constructor and fails the
// test.
class RunningServer {
public:
    explicit RunningServer(HttpServerConfig config = LoopbackConfig(),
                           HttpServer::Handler handler = StubHandler)
        : server_(std::make_unique<HttpServer>(std::move(config), std::move(handler))) {
        server_->Start();
        // The configured port is 0, so the real number is known only once Start has bound the
        // listener.
        port_ = HttpServerTestAccess::Port(*server_);
    }
    HttpServer& server() { return *server_; }
    [[nodiscard]] uint16_t port() const { return port_; }

private:
    std::unique_ptr<HttpServer> server_;
    uint16_t port_ = 0;
};

// The length is counted in bytes, not characters: an "é" in the body adds 2.
std::string Reply200(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// A full round trip that shows the server is still able to work. It fits servers that run
// StubHandler, take kUser with kPassword and let loopback clients in.
void ExpectServes(uint16_t port) {
    const ParsedReply reply = Exchange(port, Post(R"({"id":1})", kGoodHeaders));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"echo":{"id":1}})");
}

// Compares the whole stream with the expected bytes instead of a parsed reply, so header order,
// spacing and any stray byte after the body count too.
TEST(HttpServerTest, ServesARequestByteForByte) {
    RunningServer server;
    RawClient client(server.port());
    ASSERT_TRUE(client.connected());
    client.Send(Post(R"({"method":"getblockcount","id":1,"params":["é"]})", kGoodHeaders));
    // Members sorted by key, compact, UTF-8 unescaped; no challenge header on success.
    EXPECT_EQ(client.ReadAll(), Reply200(R"({"echo":{"id":1,"method":"getblockcount","params":["é"]}})"));
}

// One server takes all the cases in turn, so a request that left it stuck or broken would show up
// in the round trip after that case.
TEST(HttpServerTest, MalformedRequestsGetTheirFixedReplies) {
    RunningServer server;
    const std::string parse_error(kParseErrorBody);
    const std::string invalid_json(kInvalidJsonBody);
    const std::string too_large(kRequestTooLargeBody);
    const std::string unauthorized(kUnauthorizedBody);
    const std::string media(kUnsupportedMediaTypeBody);
    struct Case {
        std::string name;
        std::string request;
        bool close_write;  // end the stream after the request
        int status;
        std::string body;
    };
    // The over-limit lengths come without a body, so 413 has to be decided from the header block
    // alone. The million brackets stay below the body limit of 2'097'152 bytes and are refused for
    // their depth, with 400. A throwing handler still gives status 200 with an error object,
    // unless its message cannot be serialized, which gives 400.
    const std::vector<Case> cases = {
        {"get", "GET / HTTP/1.1\r\n" + kGoodHeaders + "\r\n", false, 405, parse_error},
        {"lower-case post", Post("{}", kGoodHeaders).replace(0, 4, "post"), false, 405, parse_error},
        {"request line only", "POST / HTTP/1.1\r\n\r\n", false, 400, parse_error},
        {"truncated headers", "POST / HTTP/1.1\r\nContent-Type: appl", true, 400, parse_error},
        {"nothing sent", "", true, 400, parse_error},
        {"truncated body", "POST / HTTP/1.1\r\n" + kGoodHeaders + "Content-Length: 10\r\n\r\n{\"a\"", true, 400,
         parse_error},
        {"no content type", Post("{}", kAuth), false, 415, media},
        {"text/plain", Post("{}", "Content-Type: text/plain\r\n" + kAuth), false, 415, media},
        {"json-rpc type", Post("{}", "Content-Type: application/json-rpc\r\n" + kAuth), false, 415, media},
        {"Content-type spelling", Post("{}", "Content-type: application/json\r\n" + kAuth), false, 415, media},
        {"no credentials", Post("{}", kJsonType), false, 401, unauthorized},
        {"wrong password", Post("{}", kJsonType + test::BasicAuthorization("user:pa:sX")), false, 401,
         unauthorized},
        {"password prefix", Post("{}", kJsonType + test::BasicAuthorization("user:pa")), false, 401, unauthorized},
        {"lower-case scheme", Post("{}", kJsonType + "Authorization: basic dXNlcjpwYTpzcw==\r\n"), false, 401,
         unauthorized},
        {"no space after colon", Post("{}", kJsonType + "Authorization:Basic dXNlcjpwYTpzcw==\r\n"), false, 401,
         unauthorized},
        {"bad base64", Post("{}", kJsonType + "Authorization: Basic dXNlcjpw!YTpzcw==\r\n"), false, 401,
         unauthorized},
        {"declared length over the limit",
         "POST / HTTP/1.1\r\n" + kGoodHeaders + "Content-Length: 2097153\r\n\r\n", false, 413, too_large},
        {"huge declared length", "POST / HTTP/1.1\r\n" + kGoodHeaders + "Content-Length: 2147483647\r\n\r\n", false,
         413, too_large},
        {"header block too large",
         "POST / HTTP/1.1\r\n" + kGoodHeaders + "X: " + std::string(66'000, 'a'), false, 413, too_large},
        {"not UTF-8", Post("[\"\xff\xfe\"]", kGoodHeaders), false, 400, invalid_json},
        {"overlong UTF-8", Post("[\"\xc0\xaf\"]", kGoodHeaders), false, 400, invalid_json},
        {"trailing text", Post("{} x", kGoodHeaders), false, 400, invalid_json},
        {"comment", Post("{} /* c */", kGoodHeaders), false, 400, invalid_json},
        {"no body", Post("", kGoodHeaders), false, 400, invalid_json},
        {"nested 513 deep", Post(std::string(513, '[') + std::string(513, ']'), kGoodHeaders), false, 400,
         invalid_json},
        {"a million [", Post(std::string(1'000'000, '['), kGoodHeaders), false, 400, invalid_json},
        {"handler reply not UTF-8", Post(R"({"do":"bad-utf8"})", kGoodHeaders), false, 400, invalid_json},
        {"handler throws", Post(R"({"do":"throw"})", kGoodHeaders), false, 200,
         R"({"error":{"code":-32603,"message":"boom"},"jsonrpc":"2.0"})"},
        {"handler throws non-UTF-8 text", Post(R"({"do":"throw-bad-utf8"})", kGoodHeaders), false, 400,
         invalid_json},
        {"handler throws a non-exception", Post(R"({"do":"throw-int"})", kGoodHeaders), false, 200,
         R"({"error":{"code":-32603,"message":"unknown error"},"jsonrpc":"2.0"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(server.port());
        ASSERT_TRUE(client.connected());
        // Longer than the server's 5 s read limit, yet finite, so that a server that does not
        // answer fails the case instead of blocking the run.
        client.SetReceiveTimeout(20'000);
        client.Send(c.request);
        // The truncated requests and the empty one need the end of the stream; without it the
        // server would go on waiting for the missing bytes.
        if (c.close_write) client.CloseWrite();
        const ParsedReply reply = test::ParseReply(client.ReadAll());
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
        EXPECT_EQ(reply.head.find("Content-Length: " + std::to_string(c.body.size()) + "\r\n") != std::string::npos,
                  true);
        // Checks both directions: the challenge must be there on a 401 and must be absent on every
        // other status.
        EXPECT_EQ(reply.head.find("WWW-Authenticate: Basic realm=\"brivane\"") != std::string::npos,
                  c.status == 401);
        // "HTTP/1.1 " takes 9 characters, the status 3 and the blank 1, which makes 13. The next
        // check starts at that blank, index 12, and reads the first letters of the reason phrase.
        EXPECT_EQ(reply.head.substr(0, 13), "HTTP/1.1 " + std::to_string(c.status) + " ");
        EXPECT_EQ(reply.head.substr(12, 4), c.status == 200 ? " OK\r" : " Err");
        // The server keeps answering after every failure.
        ExpectServes(server.port());
    }
}

TEST(HttpServerTest, AcceptedRequestShapes) {
    RunningServer server;
    struct Case {
        std::string name;
        std::string request;
        std::string body;
    };
    const std::string head = "POST / HTTP/1.1\r\n" + kGoodHeaders;
    // In the cut case the declared 5 bytes are exactly [1,2], and xy is left over. The length
    // 99999999999 does not fit an int and counts as no length, unlike 2147483647 in the test
    // above, which fits and is refused as too large. The depth limit applies to the request: the
    // echo wraps 512 levels in one more and is still sent.
    const std::vector<Case> cases = {
        {"charset parameter", Post("[1]", "Content-Type: Application/JSON; charset=utf-8\r\n" + kAuth),
         R"({"echo":[1]})"},
        {"lower-case header names",
         Post("[1]", "content-type: application/json\r\nauthorization: Basic dXNlcjpwYTpzcw==\r\n"),
         R"({"echo":[1]})"},
        {"padding then junk", Post("[1]", kJsonType + "Authorization: Basic dXNlcjpwYTpzcw==#junk!\r\n"),
         R"({"echo":[1]})"},
        // Bytes beyond the declared length are dropped.
        {"cut to declared length", head + "Content-Length: 5\r\n\r\n[1,2]xy", R"({"echo":[1,2]})"},
        // Without a usable length the body is what came with the header block.
        {"no length", head + "\r\n[3]", R"({"echo":[3]})"},
        {"negative length", head + "Content-Length: -5\r\n\r\n[4]", R"({"echo":[4]})"},
        {"unconvertible length", head + "Content-Length: 99999999999\r\n\r\n[5]", R"({"echo":[5]})"},
        {"nested 512 deep", Post(std::string(512, '[') + std::string(512, ']'), kGoodHeaders),
         R"({"echo":)" + std::string(512, '[') + std::string(512, ']') + "}"},
        {"scalar body", Post(" 7 ", kGoodHeaders), R"({"echo":7})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ParsedReply reply = Exchange(server.port(), c.request);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, c.body);
    }
}

TEST(HttpServerTest, BodyArrivingInPiecesIsAssembled) {
    RunningServer server;
    RawClient client(server.port());
    ASSERT_TRUE(client.connected());
    const std::string body = R"({"params":")" + std::string(10'000, 'p') + R"("})";
    // The headers go out alone, so the server has to keep reading until the declared length is
    // there instead of taking what came with the header block.
    client.Send("POST / HTTP/1.1\r\n" + kGoodHeaders + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    // The body has 11 + 10'000 + 2 = 10'013 bytes and goes out in four pieces, the last of 1'013
    // bytes, since substr stops at the end of the string. The pauses make it likely that the
    // pieces arrive in separate reads.
    for (std::size_t at = 0; at < body.size(); at += 3'000) {
        std::this_thread::sleep_for(milliseconds(20));
        client.Send(body.substr(at, 3'000));
    }
    const ParsedReply reply = test::ParseReply(client.ReadAll());
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"echo":)" + body + "}");
}

// An empty std::function throws std::bad_function_call when it is called, so the server starts
// normally and the error shows up per request. The message is the what() text of the standard
// library, which differs between implementations.
TEST(HttpServerTest, EmptyHandlerAnswersInternalError) {
    RunningServer server(LoopbackConfig(), HttpServer::Handler{});
    const ParsedReply reply = Exchange(server.port(), Post("{}", kGoodHeaders));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"error":{"code":-32603,"message":"bad_function_call"},"jsonrpc":"2.0"})");
}

TEST(HttpServerTest, CredentialSettings) {
    {
        // Authentication off: no credentials needed.
        HttpServerConfig config = LoopbackConfig();
        config.require_auth = false;
        RunningServer server(std::move(config));
        EXPECT_EQ(Exchange(server.port(), Post("[]", kJsonType)).status, 200);
    }
    {
        // Authentication on with an empty password: nothing gets in.
        HttpServerConfig config = LoopbackConfig();
        config.rpc_password.clear();
        RunningServer server(std::move(config));
        // These credentials equal the configured user, a colon and the empty password, so a
        // comparison alone would let them in. The 401 shows that an empty password is refused as a
        // setting.
        EXPECT_EQ(Exchange(server.port(), Post("[]", kJsonType + test::BasicAuthorization("user:"))).status, 401);
        EXPECT_EQ(Exchange(server.port(), Post("[]", kJsonType)).status, 401);
    }
}

// Calls the checks directly on servers that are not started, because a loopback connection could
// not present the other addresses.
TEST(HttpServerTest, AllowList) {
    HttpServer defaults(LoopbackConfig(), StubHandler);
    for (const std::string address : {"127.0.0.1", "127.0.0.2", "127.255.1.9", "::1"}) {
        EXPECT_TRUE(HttpServerTestAccess::IsClientAllowed(defaults, address)) << address;
    }
    // With an empty list, 127.x.x.x and ::1 are allowed. The IPv4-mapped form of a loopback
    // address is not treated as one.
    for (const std::string address : {"", "10.0.0.1", "::ffff:127.0.0.1", "128.0.0.1", "::2"}) {
        EXPECT_FALSE(HttpServerTestAccess::IsClientAllowed(defaults, address)) << address;
    }
    HttpServerConfig listed = LoopbackConfig();
    listed.allowed_clients = {"10.0.0.1"};
    HttpServer only_listed(std::move(listed), StubHandler);
    EXPECT_TRUE(HttpServerTestAccess::IsClientAllowed(only_listed, "10.0.0.1"));
    EXPECT_FALSE(HttpServerTestAccess::IsClientAllowed(only_listed, "127.0.0.1"));
    EXPECT_FALSE(HttpServerTestAccess::IsClientAllowed(only_listed, "10.0.0.10"));

    const std::string block = "POST / HTTP/1.1\r\nAuthorization: Basic dXNlcjpwYTpzcw==";
    EXPECT_TRUE(HttpServerTestAccess::CheckAuthorization(defaults, block, "127.0.0.1"));
    // The same valid credentials fail from another address, so this check covers the client
    // address as well as the password.
    EXPECT_FALSE(HttpServerTestAccess::CheckAuthorization(defaults, block, "10.0.0.1"));
}

TEST(HttpServerTest, DisallowedClientIsRefusedBeforeItSendsAnything) {
    HttpServerConfig config = LoopbackConfig();
    config.allowed_clients = {"10.0.0.1"};
    RunningServer server(std::move(config));
    RawClient client(server.port());
    ASSERT_TRUE(client.connected());
    client.SetReceiveTimeout(10'000);
    const auto start = Clock::now();
    // Nothing has been sent at this point, so a reply can come only if the server checks the
    // address before it reads.
    const ParsedReply reply = test::ParseReply(client.ReadAll());
    // Before the server's 5 s read limit could have passed.
    EXPECT_LT(Clock::now() - start, brivane::test::ScaledBelow(milliseconds(2'000), milliseconds(4'000)));
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(reply.body, kUnauthorizedBody);
    EXPECT_NE(reply.head.find("WWW-Authenticate: Basic realm=\"brivane\""), std::string::npos);
    // Also with a complete, correctly authenticated request.
    EXPECT_EQ(Exchange(server.port(), Post("{}", kGoodHeaders)).status, 401);
}

// Sends one header byte every `gap` until `stop` is set or the server closes the connection.
void Trickle(RawClient& client, milliseconds gap, const std::atomic<bool>& stop) {
    // The header block has no closing blank line, so the request stays incomplete. At one byte per
    // 50 ms its 100'000 bytes of filler would last over an hour, far beyond the deadlines tested
    // here.
    const std::string request = "POST / HTTP/1.1\r\n" + kGoodHeaders + std::string(100'000, 'h');
    for (const char c : request) {
        if (stop) return;
        // A failed send means that the server has closed the connection, which ends the thread
        // even if nobody sets stop.
        if (!client.Send(std::string(1, c))) return;
        std::this_thread::sleep_for(gap);
    }
}

TEST(HttpServerTest, TricklingClientIsCutOffAtTheDeadline) {
    // 200 ms per read; the whole request must arrive within 6 x 200 ms.
    RunningServer server(LoopbackConfig(200));
    RawClient trickler(server.port());
    ASSERT_TRUE(trickler.connected());
    trickler.SetReceiveTimeout(20'000);
    std::atomic<bool> stop{false};
    const auto start = Clock::now();
    // The 50 ms gap is well below the 200 ms read limit, so no single read should time out and the
    // limit on the whole request has to end it. This thread only sends while the main thread reads
    // from the same client.
    std::thread sender([&] { Trickle(trickler, milliseconds(50), stop); });

    // A second client, waiting behind the trickler, is served once the deadline has passed.
    std::this_thread::sleep_for(milliseconds(100));
    // Written by the waiting thread and read after its join, so it needs no lock. It has to be
    // declared before the thread that refers to it.
    ParsedReply second;
    std::thread waiting([&] { second = Exchange(server.port(), Post(R"({"id":2})", kGoodHeaders)); });

    const ParsedReply cut = test::ParseReply(trickler.ReadAll());
    const auto cut_after = Clock::now() - start;
    stop = true;
    sender.join();
    waiting.join();
    const auto second_after = Clock::now() - start;

    // A request that runs out of time gets the same reply as a truncated one.
    EXPECT_EQ(cut.status, 400);
    EXPECT_EQ(cut.body, kParseErrorBody);
    // The server may begin its 1'200 ms before this test reads the clock, so the lower bound
    // leaves 100 ms of slack. It is still far above the 200 ms of a single read.
    EXPECT_GE(cut_after, milliseconds(1'100));
    EXPECT_LT(cut_after, milliseconds(1'200) + brivane::test::Scaled(milliseconds(2'800)));
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.body, R"({"echo":{"id":2}})");
    EXPECT_LT(second_after, milliseconds(1'200) + brivane::test::Scaled(milliseconds(3'800)));
}

TEST(HttpServerTest, StopIsPromptWhileAClientTrickles) {
    for (const int32_t io_timeout_ms : {5'000, 0}) {
        SCOPED_TRACE(io_timeout_ms);
        RunningServer server(LoopbackConfig(io_timeout_ms));
        RawClient trickler(server.port());
        ASSERT_TRUE(trickler.connected());
        std::atomic<bool> stop{false};
        std::thread sender([&] { Trickle(trickler, milliseconds(50), stop); });
        // Gives the server time to accept the client and start reading, so that Stop meets a
        // request in progress.
        std::this_thread::sleep_for(milliseconds(300));
        const auto start = Clock::now();
        server.server().Stop();
        // Both figures lie below the 5 s read limit, so a Stop that waited for that limit to pass
        // would fail.
        EXPECT_LT(Clock::now() - start, brivane::test::ScaledBelow(milliseconds(1'000), milliseconds(4'000)));
        stop = true;
        sender.join();
        // Stopped: nobody is accepted any more.
        RawClient late(server.port());
        EXPECT_FALSE(late.connected());
    }
}

TEST(HttpServerTest, LargeReplyArrivesWhole) {
    // Larger than the socket buffers take while the client does not read, so the first send
    // returns after its time-out with only part of the reply written.
    RunningServer server(LoopbackConfig(2'000));
    const std::size_t size = 8 * 1024 * 1024;
    RawClient client(server.port());
    ASSERT_TRUE(client.connected());
    client.SetReceiveTimeout(kBigReplyWaitMs);
    client.Send(Post(R"({"do":"big","size":)" + std::to_string(size) + "}", kGoodHeaders));
    // Longer than the 2 s send time-out, so the first send ends while nobody reads, but well
    // within the 6 x 2 s for the whole reply. The server then has to go on from the first unsent
    // byte.
    std::this_thread::sleep_for(milliseconds(2'500));
    const ParsedReply reply = test::ParseReply(client.ReadAll());
    EXPECT_EQ(reply.status, 200);
    const std::string expected = R"({"big":")" + std::string(size, 'x') + R"("})";
    EXPECT_EQ(reply.body.size(), expected.size());
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 8 MiB strings on a mismatch.
    EXPECT_TRUE(reply.body == expected);
}

TEST(HttpServerTest, SlowReaderIsCutOffAtTheWriteDeadline) {
    // Each send makes progress within its 100 ms time-out, but the whole reply has to be
    // written within 6 x 100 ms; at this client's pace it would take over 6 s.
    RunningServer server(LoopbackConfig(100));
    const std::size_t size = 8 * 1024 * 1024;
    RawClient client(server.port());
    ASSERT_TRUE(client.connected());
    client.SetReceiveTimeout(kBigReplyWaitMs);
    client.Send(Post(R"({"do":"big","size":)" + std::to_string(size) + "}", kGoodHeaders));
    std::atomic<bool> first_byte{false};
    std::atomic<bool> reader_done{false};
    // Not atomic: the reader thread alone writes it, and the main thread reads it after the join.
    std::size_t received = 0;
    std::thread reader([&] {
        std::vector<char> chunk(65'536);
        while (true) {
            const ssize_t n = ::recv(client.fd(), chunk.data(), chunk.size(), 0);
            // Covers the end of the stream, an error and the receive time-out alike; the reader
            // stops on all of them.
            if (n <= 0) break;
            first_byte = true;
            received += static_cast<std::size_t>(n);
            // One chunk of at most 65'536 bytes every 50 ms: 8 MiB is 128 chunks, or 6.4 s,
            // against the 600 ms the server allows.
            std::this_thread::sleep_for(milliseconds(50));
        }
        reader_done = true;
    });
    // A connection that ends before any byte of the reply came is a failure, not a wait forever.
    while (!first_byte && !reader_done) std::this_thread::sleep_for(milliseconds(5));
    if (!first_byte) {
        // FAIL returns from the test, and destroying a thread that has not been joined would
        // terminate the program.
        reader.join();
        FAIL() << "the connection ended before any byte of the reply";
    }
    // The server gives up on the slow reader and serves the next client while the slow one is
    // still draining what was already written.
    const auto start = Clock::now();
    ExpectServes(server.port());
    // Draining the whole reply at this pace would take over 6 s.
    EXPECT_LT(Clock::now() - start, brivane::test::ScaledBelow(milliseconds(3'000), milliseconds(5'000)));
    reader.join();
    // The count includes the reply's headers and still stays below the size of the filler text
    // alone, so the reply was cut off.
    EXPECT_LT(received, size);
}

TEST(HttpServerTest, LifecycleAndBindFailure) {
    HttpServer server(LoopbackConfig(), StubHandler);
    server.Stop();  // not running: nothing
    server.Start();
    const uint16_t port = HttpServerTestAccess::Port(server);
    server.Start();  // running already: nothing
    // An unchanged port shows that the second Start did not open a new listener.
    EXPECT_EQ(HttpServerTestAccess::Port(server), port);
    ExpectServes(port);

    HttpServerConfig same_port = LoopbackConfig();
    same_port.port = port;
    HttpServer second(std::move(same_port), StubHandler);
    // A busy port has to surface as an exception from Start, with exactly this text. The Stop that
    // follows must cope with a server whose Start failed.
    try {
        second.Start();
        FAIL() << "a second listener on a busy port";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "failed to bind RPC port");
    }
    second.Stop();

    server.Stop();
    server.Stop();
    // Restartable after a stop.
    server.Start();
    // The port is read again because the configured port is still 0, and a restart may be given a
    // different number.
    ExpectServes(HttpServerTestAccess::Port(server));
}

TEST(HttpServerTest, StartAndWaitReturnsAfterStop) {
    // A port the kernel handed out a moment ago: the listener must not be read while the
    // runner thread is opening it.
    net::Socket probe;
    ASSERT_TRUE(probe.Listen("127.0.0.1", 0, 1));
    HttpServerConfig config = LoopbackConfig();
    // Read while the probe still listens. The probe is closed before the server starts, since the
    // two cannot listen on the same port together.
    const uint16_t port = probe.GetLocalPort();
    config.port = port;
    probe.Close();

    HttpServer server(std::move(config), StubHandler);
    std::atomic<bool> returned{false};
    std::thread runner([&] {
        server.StartAndWait();
        returned = true;
    });
    ParsedReply reply;
    // Status 0 means that no reply came, which is expected until the runner thread has opened the
    // listener. The pauses add up to at most 100 x 20 ms = 2 s.
    for (int attempt = 0; attempt < 100 && reply.status == 0; ++attempt) {
        reply = Exchange(port, Post("[]", kGoodHeaders));
        if (reply.status == 0) std::this_thread::sleep_for(milliseconds(20));
    }
    EXPECT_EQ(reply.status, 200);
    // A request has been served by now, so the call is shown to block while the server runs and
    // not merely to be slow to start.
    EXPECT_FALSE(returned);
    server.Stop();
    // The flag is set before the thread ends, so after the join it can be checked without waiting.
    runner.join();
    EXPECT_TRUE(returned);
}

}  // namespace
}  // namespace brivane::rpc
