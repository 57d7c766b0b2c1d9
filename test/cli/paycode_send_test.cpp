// "sendto": the settings of the command line, where a resolver may be, the bounded reply reader,
// and the whole exchange of the real brivo-cli with a small fake resolver and a stub node.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/paycode_resolver.h"
#include "cli/paycode_send.h"
#include "cli/resolver_policy.h"
#include "cli_process.h"
#include "config/network_config.h"
#include "config/network_id.h"
#include "crypto/address.h"
#include "crypto/destination.h"
#include "daemon/brivod_process.h"
#include "stub_rpc_server.h"
#include "wallet/payment_code.h"
#include "test_util/time_bound.h"

namespace brivane::test {
namespace {

using nlohmann::json;

// Turns the outcome of a call into one string, so that a table can hold an expected refusal and an
// expected success in the same column. A call that returns gives "no error", which no refusal text
// here equals. Only exceptions derived from std::exception are caught; anything else leaves the
// function and fails the test.
template <typename F>
std::string ErrorOf(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

TEST(ResolverPolicyTest, HostClasses) {
    using enum cli::ResolverHostClass;
    struct Case {
        const char* host;
        cli::ResolverHostClass expected;
    };
    const Case cases[] = {
        {"127.0.0.1", kLocal},        {"127.255.0.9", kLocal},       {"localhost", kLocal},
        {"LocalHost", kLocal},        {"::1", kLocal},               {"10.0.0.1", kPrivateNetwork},
        {"172.16.0.1", kPrivateNetwork}, {"172.31.255.255", kPrivateNetwork}, {"192.168.1.5", kPrivateNetwork},
        {"172.15.0.1", kRemote},      {"172.32.0.1", kRemote},       {"192.169.0.1", kRemote},
        {"8.8.8.8", kRemote},         {"::2", kRemote},              {"example.com", kRemote},
        // Only an exact dotted quad is an address; anything else is a name, hence remote.
        {"127.0.0.1.example.com", kRemote}, {"10.0.0.1.", kRemote},  {"010.0.0.1", kRemote},
        {"127.1", kRemote},           {"127.0.0.256", kRemote},      {"127..0.1", kRemote},
        {"+127.0.0.1", kRemote},      {" 127.0.0.1", kRemote},       {"", kRemote},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cli::ClassifyResolverHost(c.host), c.expected) << c.host;
    }
}

// The port follows the last colon, not the first: "::1:8545" splits into host "::1" and port 8545
// without brackets. Text() gives the host back in the case it was written in, even though
// classification ignores case.
TEST(ResolverPolicyTest, EndpointTexts) {
    const cli::ResolverEndpoint v6 = cli::ParseResolverEndpoint("::1:8545");
    EXPECT_EQ(v6.host, "::1");
    EXPECT_EQ(v6.port, 8545);
    EXPECT_EQ(cli::ParseResolverEndpoint("LOCALHOST:65535").Text(), "LOCALHOST:65535");
    EXPECT_EQ(cli::ParseResolverEndpoint("h:1").port, 1);

    struct Case {
        const char* text;
        const char* error;
    };
    // The port must be 1 to 65535. "-1" is reported as out of range and not as malformed, because
    // std::stoul accepts a minus sign and wraps the value to a huge unsigned one. The bare "stoul"
    // for "host:x" is the what() text of the standard library's own exception, so that row depends
    // on the library's wording.
    const Case cases[] = {
        {"host", "resolver must be in host:port form"},  {":8545", "resolver must be in host:port form"},
        {"host:", "resolver must be in host:port form"}, {"host:0", "resolver port out of range"},
        {"host:65536", "resolver port out of range"},    {"host:-1", "resolver port out of range"},
        {"host:x", "stoul"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ErrorOf([&] { (void)cli::ParseResolverEndpoint(c.text); }), c.error) << c.text;
    }
}

// The admission of a resolver host under the words of a "sendto" line.
TEST(ResolverPolicyTest, AdmissionByPolicyAndFlags) {
    const std::string lan_refusal = "refusing resolver outside localhost; use --allow-lan-resolver or --resolver-policy=lan-ok";
    const std::string remote_refusal =
        "refusing insecure remote resolver; use --allow-insecure-resolver or --resolver-policy=insecure-ok";
    // Gives the exact line expected on the error stream, newline included. The endpoint appears in
    // it as the user wrote it.
    const auto warning = [](const std::string& endpoint) {
        return "warning: resolver " + endpoint +
               " is unauthenticated HTTP and can redirect payments; prefer localhost or an authenticated secure channel\n";
    };
    struct Case {
        std::string resolver;
        std::vector<std::string> flags;
        std::string error;  // empty: admitted
        std::string err;    // what was written when admitted
    };
    // The two flags are independent: --allow-lan-resolver does not admit a remote host, and
    // --allow-insecure-resolver does not admit a private one. The policies are ordered instead:
    // lan-ok admits private hosts only, while insecure-ok admits private and remote ones. Local
    // hosts need neither and bring no warning; every other admitted host brings one.
    const Case cases[] = {
        {"127.0.0.1:8545", {}, "", ""},
        {"LOCALHOST:8545", {}, "", ""},
        {"::1:8545", {}, "", ""},
        {"127.0.0.1.evil.example:8545", {}, remote_refusal, ""},
        {"192.168.1.5:8545", {}, lan_refusal, ""},
        {"192.168.1.5:8545", {"--allow-lan-resolver"}, "", warning("192.168.1.5:8545")},
        {"192.168.1.5:8545", {"--allow-insecure-resolver"}, lan_refusal, ""},
        {"192.168.1.5:8545", {"--resolver-policy=lan-ok"}, "", warning("192.168.1.5:8545")},
        {"192.168.1.5:8545", {"--resolver-policy=insecure-ok"}, "", warning("192.168.1.5:8545")},
        {"172.32.0.1:8545", {"--allow-lan-resolver"}, remote_refusal, ""},
        {"172.32.0.1:8545", {"--resolver-policy=lan-ok"}, remote_refusal, ""},
        {"172.32.0.1:8545", {"--allow-insecure-resolver"}, "", warning("172.32.0.1:8545")},
        {"resolver.example:80", {"--resolver-policy=insecure-ok"}, "", warning("resolver.example:80")},
    };
    for (const Case& c : cases) {
        // The permissions come from a parsed command line and are not filled in by hand, so each
        // row checks both how a flag becomes a permission and how the permission decides. "code"
        // and "1" only fill the two required places.
        std::vector<std::string> args = {"sendto", "code", "1", "--resolver=" + c.resolver};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        const cli::SendToSettings settings = cli::ReadSendToSettings(args);
        std::ostringstream err;
        const std::string error =
            ErrorOf([&] { cli::AdmitResolver(cli::ParseResolverEndpoint(*settings.resolver), settings.permissions, err); });
        EXPECT_EQ(error, c.error.empty() ? "no error" : c.error) << c.resolver;
        // Refused rows expect an empty stream: the warning is written only for a resolver that is
        // then used.
        EXPECT_EQ(err.str(), c.err) << c.resolver;
    }
}

// The defaults matter for safety: without flags, neither private nor remote resolvers are
// permitted, and an absent resolver or fee rate stays nullopt, so later code can tell "not given"
// from any given value.
TEST(SendToSettingsTest, DefaultsAndFlags) {
    const cli::SendToSettings plain = cli::ReadSendToSettings({"sendto", "dest", "1.5"});
    EXPECT_EQ(plain.destination, "dest");
    EXPECT_EQ(plain.amount, "1.5");
    EXPECT_EQ(plain.fee_rate, std::nullopt);
    EXPECT_EQ(plain.policy, "local-only");
    EXPECT_FALSE(plain.permissions.private_network);
    EXPECT_FALSE(plain.permissions.insecure_remote);
    EXPECT_EQ(plain.limits.timeout, std::chrono::milliseconds(5000));
    EXPECT_EQ(plain.limits.max_retries, 1U);
    EXPECT_EQ(plain.resolver, std::nullopt);

    // Repeated flags are resolved differently by kind: --fee-rate=3 followed by --fee-rate=9 gives
    // 9, while --resolver=h:1 followed by --resolver=second:2 keeps h:1.
    const cli::SendToSettings set = cli::ReadSendToSettings(
        {"sendto", "dest", "2", "--fee-rate=3", "--resolver=h:1", "--resolver-timeout-ms=100", "--fee-rate=9",
         "--resolver-max-retries=0", "--resolver=second:2"});
    EXPECT_EQ(set.fee_rate, 9U);  // the last fee rate, the first of every other flag
    EXPECT_EQ(set.resolver, "h:1");
    EXPECT_EQ(set.limits.timeout, std::chrono::milliseconds(100));
    EXPECT_EQ(set.limits.max_retries, 0U);
    // Both ends of the timeout range are inclusive: 100 is accepted above and 600000 here, and the
    // refusals test takes 99 and 600001. The same holds for retries, with 0 and 10 accepted and -1
    // and 11 refused.
    EXPECT_EQ(cli::ReadSendToSettings({"sendto", "d", "1", "--resolver-timeout-ms=600000"}).limits.timeout,
              std::chrono::milliseconds(600000));
    EXPECT_EQ(cli::ReadSendToSettings({"sendto", "d", "1", "--resolver-max-retries=10"}).limits.max_retries, 10U);
}

TEST(SendToSettingsTest, Refusals) {
    struct Case {
        std::vector<std::string> args;
        const char* error;
    };
    // Rows with "stol" or "stoull" show a standard conversion exception passing through unchanged,
    // as when --fee-rate= leaves no digits to read. Rows with several bad flags fix which error
    // the user sees first; they list the flags in another order than the checks run, so the result
    // cannot come from the order of the words.
    const Case cases[] = {
        {{"sendto"}, "sendto requires <paycode-or-address> <amount>"},
        {{"sendto", "dest"}, "sendto requires <paycode-or-address> <amount>"},
        // Checked for plain addresses too, although no resolver is needed.
        {{"sendto", "d", "1", "--resolver-policy=anything"},
         "invalid --resolver-policy (use local-only, lan-ok, or insecure-ok)"},
        {{"sendto", "d", "1", "--resolver-timeout-ms=99"}, "--resolver-timeout-ms out of range (100..600000)"},
        {{"sendto", "d", "1", "--resolver-timeout-ms=600001"}, "--resolver-timeout-ms out of range (100..600000)"},
        {{"sendto", "d", "1", "--resolver-timeout-ms=x"}, "stol"},
        {{"sendto", "d", "1", "--resolver-max-retries=11"}, "--resolver-max-retries out of range (0..10)"},
        {{"sendto", "d", "1", "--resolver-max-retries=-1"}, "--resolver-max-retries out of range (0..10)"},
        {{"sendto", "d", "1", "--fee-rate="}, "stoull"},
        // The order of the checks: fee rate before policy, timeout before retries before policy.
        {{"sendto", "d", "1", "--resolver-policy=x", "--fee-rate=z"}, "stoull"},
        {{"sendto", "d", "1", "--resolver-policy=x", "--resolver-max-retries=99", "--resolver-timeout-ms=1"},
         "--resolver-timeout-ms out of range (100..600000)"},
        {{"sendto", "d", "1", "--resolver-policy=x", "--resolver-max-retries=99"},
         "--resolver-max-retries out of range (0..10)"},
    };
    for (const Case& c : cases) {
        // The last word labels a failing row. Each row holds at least "sendto", so back() has an
        // element to return.
        EXPECT_EQ(ErrorOf([&] { (void)cli::ReadSendToSettings(c.args); }), c.error) << c.args.back();
    }
}

// Chunks as a resolver might send them, and what the reader makes of them.
TEST(ResolverReplyReaderTest, BoundsAndFraming) {
    // This body is 13 bytes long, and several rows below write that number by hand in
    // Content-Length. Changing the text means changing those numbers too.
    const std::string body = R"({"result":{}})";
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: ";
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::string outcome;  // the body, or the error text
    };
    // The bound of 16384 bytes applies to the body apart from the headers: the largest reply has
    // 42 header bytes before its 16384 and passes. A body that ends early is returned as received,
    // leaving it to the JSON parser. "split headers" cuts both the header name and the blank line,
    // so the reader must search across pieces. In "headers too large", 17 + 3 + 16380 = 16400
    // bytes arrive with no header end.
    const Case cases[] = {
        {"whole", {HttpReply(body)}, body},
        {"split headers", {"HTTP/1.1 200 OK\r\nContent-Len", "gth: 13\r\n\r", "\n" + body}, body},
        {"extra bytes ignored", {head + "13\r\n\r\n" + body + "trailing"}, body},
        {"cut short", {head + "20\r\n\r\n" + body}, body},
        {"no header end", {"HTTP/1.1 200 OK\r\n"}, "invalid resolver response"},
        {"missing length", {"HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 13\r\n\r\n" + body}, "missing resolver Content-Length"},
        {"negative length", {head + "-1\r\n\r\n"}, "invalid resolver Content-Length"},
        {"announced too large", {head + "16385\r\n\r\n"}, "resolver response too large"},
        {"largest announced", {head + "16384\r\n\r\n" + std::string(16384, ' ')}, std::string(16384, ' ')},
        {"headers too large", {"HTTP/1.1 200 OK\r\nX: " + std::string(16380, 'a')}, "resolver response headers too large"},
        {"more than the bound follows", {head + "16384\r\n\r\n" + std::string(16385, ' ')}, "resolver response too large"},
    };
    for (const Case& c : cases) {
        cli::ResolverReplyReader reader;
        // The lambda is called at once, so that a returned body and a thrown error end up in the
        // same string. Add() returning true means the announced body is complete and reading
        // stops; when the chunks run out first, Body() is asked as it would be after the peer
        // closed the connection.
        const std::string outcome = [&]() -> std::string {
            try {
                // Received at most 2048 bytes at a time, as the client reads.
                for (const std::string& chunk : c.chunks) {
                    // Cutting starts afresh with each chunk, so the chunk borders of a row
                    // survive. In the row with 16385 body bytes, 42 + 16385 = 16427 bytes leave a
                    // ninth piece of 43 bytes. It raises the body from 16342 to 16385 in one step,
                    // so the reader meets the excess before it can report a complete reply.
                    for (std::size_t at = 0; at < chunk.size(); at += 2048) {
                        if (reader.Add(std::string_view(chunk).substr(at, 2048))) return reader.Body();
                    }
                }
                return reader.Body();
            } catch (const std::exception& e) {
                return e.what();
            }
        }();
        EXPECT_EQ(outcome, c.outcome) << c.name;
    }
}

// The real brivo-cli paying a payment code: a fake resolver on loopback answers each request
// through a function of the request, and a stub node answers "getblockcount" and "sendtoaddress".
class SendToExchangeTest : public ::testing::Test {
protected:
    using Answer = std::function<std::string(const json& request)>;

    // Fixed fill bytes make the code and the addresses the same in every run. The code carries
    // regtest's magic and prefix because Run selects regtest. The mainnet address encodes the same
    // destination under another prefix, so the network is the only reason for refusing it.
    void SetUp() override {
        const config::NetworkConfig& regtest = config::NetworkConfigFor(config::NetworkId::regtest);
        wallet::PaymentCode code;
        code.network_id = regtest.magic;
        code.scan_pubkey.fill(1);
        code.spend_root_commitment.fill(2);
        code_ = wallet::EncodePaymentCode(code, regtest.hrp);
        crypto::Destination destination;
        destination.commitment.bytes.fill(7);
        address_ = crypto::EncodeAddress(destination, regtest.hrp);
        mainnet_address_ =
            crypto::EncodeAddress(destination, config::NetworkConfigFor(config::NetworkId::mainnet).hrp);
    }

    // A well-behaved resolver's result for `request`: the challenge echoed, issued at 3, expiring at 15.
    json GoodResult(const json& request) const {
        return {{"address", address_},
                {"challenge_b64", request["params"]["challenge_b64"]},
                {"expiry_height", 15},
                {"issued_height", 3},
                {"payment_code", code_}};
    }
    // Builds a JSON-RPC reply that repeats the request's id. The member is "result" or "error",
    // which lets the resolver and the node share this helper for both kinds of answer.
    static std::string Envelope(const json& request, const char* member, const json& value) {
        return HttpReply(json{{"id", request["id"]}, {"jsonrpc", "2.0"}, {member, value}}.dump());
    }
    std::string GoodAnswer(const json& request) const { return Envelope(request, "result", GoodResult(request)); }

    // Runs "sendto <destination> 1.5 --resolver=<r>" against the fake resolver and the stub node at
    // `node_height`; the destination is the code and r the fake resolver unless given.
    CliResult Run(const Answer& answer, uint64_t node_height, std::vector<std::string> more = {},
                  std::optional<std::string> resolver = std::nullopt,
                  std::optional<std::string> destination = std::nullopt) {
        // Each Run replaces both servers, so recorded requests belong to the latest run only and
        // must be examined before the next one. The servers have to exist before the command line
        // is put together, since their ports go into it.
        resolver_ = std::make_unique<StubRpcServer>([answer](const RecordedRequest& r) { return answer(r.Json()); });
        // Captures this because payment_error_ is read when a request arrives. A test therefore
        // sets it before calling Run.
        node_ = std::make_unique<StubRpcServer>([this, node_height](const RecordedRequest& r) {
            const json request = r.Json();
            // Any method other than "getblockcount" gets the payment answer, so tests check the
            // method names through NodeMethods and do not rely on the stub to reject a wrong one.
            if (request["method"] == "getblockcount") return Envelope(request, "result", node_height);
            if (payment_error_) return Envelope(request, "error", *payment_error_);
            return Envelope(request, "result", {{"accepted_to_mempool", true}, {"txid", "ab"}});
        });
        std::vector<std::string> words = {"--network",  "regtest", "--rpc-port", std::to_string(node_->port()),
                                          "--rpc-user", "u",       "--rpc-pass", "p",
                                          "sendto",     destination.value_or(code_), "1.5",
                                          "--resolver=" + resolver.value_or(Resolver())};
        // Extra flags come after --resolver. As the first --resolver wins, a second one in `more`
        // would have no effect; use the `resolver` parameter to change it.
        words.insert(words.end(), more.begin(), more.end());
        return RunCli(words);
    }
    // Valid only once Run has created the resolver, and it names the one of the latest run. The
    // loopback address is admitted by the default policy, so ordinary tests need no permission
    // flag.
    std::string Resolver() const { return "127.0.0.1:" + std::to_string(resolver_->port()); }

    // Lists the methods in the order the node recorded them, which lets a test show both that a
    // payment was not attempted and that the height was asked for before it.
    std::vector<std::string> NodeMethods() const {
        std::vector<std::string> methods;
        for (const RecordedRequest& r : node_->Requests()) methods.push_back(r.Json()["method"]);
        return methods;
    }

    std::string code_;
    std::string address_;
    std::string mainnet_address_;
    // Both servers are null until the first Run and stay available after it returns, so their
    // recorded requests can be inspected.
    std::unique_ptr<StubRpcServer> resolver_;
    std::unique_ptr<StubRpcServer> node_;
    // What the stub node answers "sendtoaddress" with instead of a result, when set.
    std::optional<json> payment_error_;
};

TEST_F(SendToExchangeTest, ResolvesThenPaysTheResolvedAddress) {
    const CliResult result = Run([this](const json& request) { return GoodAnswer(request); }, 16);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // The report of the resolution goes to the error stream, which leaves standard output holding
    // nothing but the node's result as JSON.
    EXPECT_EQ(result.err, "paycode_resolved paycode=" + code_ + " address=" + address_ +
                              " expiry_height=15 resolver_policy=local-only resolver=" + Resolver() + "\n");
    EXPECT_EQ(result.out, "{\n  \"accepted_to_mempool\": true,\n  \"txid\": \"ab\"\n}\n");

    // The resolver: one request, no credential of any kind, a fresh 16-byte challenge.
    const RecordedRequest asked = resolver_->OnlyRequest();
    EXPECT_EQ(asked.Header("Authorization"), std::nullopt);
    EXPECT_EQ(asked.Header("Host"), Resolver());
    const json params = asked.Json()["params"];
    // One counter numbers the requests to both servers: the resolver gets cli-1, then the node
    // gets cli-2 and cli-3. An added request anywhere in the exchange shifts the later ids.
    EXPECT_EQ(asked.Json()["id"], "cli-1");
    EXPECT_EQ(asked.Json()["method"], "resolvepaymentcode");
    EXPECT_EQ(params["payment_code"], code_);
    EXPECT_EQ(params["requested_expiry_delta_blocks"], 12);
    EXPECT_TRUE(params["client_time_unix"].is_number_unsigned());
    // Base64 writes each started group of 3 bytes as 4 characters: 16 bytes make 6 groups, hence
    // 24 characters with padding.
    EXPECT_EQ(params["challenge_b64"].get<std::string>().size(), 24U);
    // The exact count shows that nothing else is told to the resolver, in particular not the
    // amount.
    EXPECT_EQ(params.size(), 4U);

    // The node: the height, then the payment to the resolved address, both with credentials.
    const std::vector<RecordedRequest> node_requests = node_->Requests();
    ASSERT_EQ(node_requests.size(), 2U);
    EXPECT_EQ(node_requests[0].body, R"({"id":"cli-2","jsonrpc":"2.0","method":"getblockcount","params":{}})");
    EXPECT_EQ(node_requests[1].Json(), json({{"id", "cli-3"},
                                             {"jsonrpc", "2.0"},
                                             {"method", "sendtoaddress"},
                                             {"params", {{"address", address_}, {"amount", "1.5"}}}}));
    // The expected value follows from the --rpc-user and --rpc-pass words in Run, so changing
    // either there changes this text.
    for (const RecordedRequest& r : node_requests) EXPECT_EQ(r.Header("Authorization"), "Basic dTpw");
}

TEST_F(SendToExchangeTest, APaymentTheNodeRefusesEndsWithStatusOne) {
    payment_error_ = json{{"code", -32603}, {"message", "insufficient funds"}};
    const CliResult result = Run([this](const json& request) { return GoodAnswer(request); }, 16);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    // The resolution had succeeded, so its report is still printed. The node's refusal follows as
    // "error: " with the error object, unlike the program's own failures, which begin with
    // "brivo-cli: ".
    EXPECT_EQ(result.err, "paycode_resolved paycode=" + code_ + " address=" + address_ +
                              " expiry_height=15 resolver_policy=local-only resolver=" + Resolver() +
                              "\nerror: {\"code\":-32603,\"message\":\"insufficient funds\"}\n");
    // A single "sendtoaddress" shows that a refused payment is not sent again.
    EXPECT_EQ(NodeMethods(), (std::vector<std::string>{"getblockcount", "sendtoaddress"}));
}

TEST_F(SendToExchangeTest, RefusedAnswersNeverReachTheNodesPayment) {
    // Starts from a good result and lets `change` spoil it, so a row's refusal can be traced to
    // that one alteration. `change` is captured by value because the returned function is called
    // after this one has ended.
    const auto with_result = [this](std::function<void(json&)> change) -> Answer {
        return [this, change](const json& request) {
            json result = GoodResult(request);
            change(result);
            return Envelope(request, "result", result);
        };
    };
    struct Case {
        const char* name;
        Answer answer;
        uint64_t node_height;
        std::string error;
        std::size_t resolver_requests;
        std::vector<std::string> node_methods;
    };
    const std::vector<std::string> none;
    const std::vector<std::string> height_only = {"getblockcount"};
    // The counts show the order of the checks. Challenge, fields and heights are judged before the
    // node is asked anything; expiry needs the node's height, and the address is decoded after
    // that. Wrong content is final after one request, while an expired, oversized or unparsable
    // answer uses the one default retry, giving two. The number 2^64 is parsed from text because
    // it does not fit an unsigned 64-bit integer and so becomes a floating-point value, like 2e19
    // and 1e300.
    const Case cases[] = {
        {"changed challenge",
         with_result([](json& r) { r["challenge_b64"] = "AAAAAAAAAAAAAAAAAAAAAA=="; }), 3,
         "resolver response challenge mismatch", 1, none},
        {"challenge with a trailing blank",
         with_result([](json& r) { r["challenge_b64"] = r["challenge_b64"].get<std::string>() + " "; }), 3,
         "resolver response challenge mismatch", 1, none},
        {"expired on both attempts", with_result([](json&) {}), 17, "resolver response expired; retry resolution", 2,
         {"getblockcount", "getblockcount"}},
        {"address of another network", with_result([this](json& r) { r["address"] = mainnet_address_; }), 3,
         "resolver returned invalid address", 1, height_only},
        {"malformed address", with_result([](json& r) { r["address"] = "rbrv1notanaddress"; }), 3,
         "resolver returned invalid address", 1, height_only},
        {"resolver error object",
         [](const json& request) {
             return Envelope(request, "error", {{"code", -42001}, {"message", "unknown payment code"}});
         },
         3, R"(resolver error: {"code":-42001,"message":"unknown payment code"})", 1, none},
        {"no result", [](const json& request) { return Envelope(request, "result", "text"); }, 3,
         "resolver response missing result object", 1, none},
        {"no address", with_result([](json& r) { r.erase("address"); }), 3,
         "resolver response missing result.address", 1, none},
        {"challenge not a string", with_result([](json& r) { r["challenge_b64"] = 5; }), 3,
         "resolver response missing result.challenge_b64", 1, none},
        {"no expiry", with_result([](json& r) { r.erase("expiry_height"); }), 3,
         "resolver response missing issued/expiry height", 1, none},
        {"expiry below issued", with_result([](json& r) { r["expiry_height"] = 2; }), 3,
         "resolver response has invalid expiry_height", 1, none},
        // Heights are unsigned 64-bit numbers: one outside never becomes another height.
        {"issued beyond 64 bits", with_result([](json& r) { r["issued_height"] = 2e19; }), 3,
         "resolver response has invalid issued_height", 1, none},
        {"issued far beyond 64 bits", with_result([](json& r) { r["issued_height"] = 1e300; }), 3,
         "resolver response has invalid issued_height", 1, none},
        {"negative issued", with_result([](json& r) { r["issued_height"] = -1.5; }), 3,
         "resolver response has invalid issued_height", 1, none},
        {"expiry beyond 64 bits", with_result([](json& r) { r["expiry_height"] = 1e300; }), 3,
         "resolver response has invalid expiry_height", 1, none},
        {"expiry of 2^64", with_result([](json& r) { r["expiry_height"] = json::parse("18446744073709551616"); }), 3,
         "resolver response has invalid expiry_height", 1, none},
        {"negative expiry", with_result([](json& r) { r["expiry_height"] = -1.5; }), 3,
         "resolver response has invalid expiry_height", 1, none},
        {"oversized body on every attempt",
         [](const json&) { return HttpReply(std::string(17000, ' ')); }, 3, "resolver response too large", 2, none},
        {"no JSON on every attempt", [](const json&) { return HttpReply("{"); }, 3, "", 2, none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CliResult result = Run(c.answer, c.node_height);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out, "");
        // An empty expected text stands for a message that comes from the JSON parser, so only the
        // program's prefix is checked.
        if (c.error.empty()) {
            EXPECT_TRUE(result.err.starts_with("brivo-cli: ")) << result.err;
        } else {
            EXPECT_EQ(result.err, "brivo-cli: " + c.error + "\n");
        }
        EXPECT_EQ(resolver_->Requests().size(), c.resolver_requests);
        EXPECT_EQ(NodeMethods(), c.node_methods);
    }
}

// An answer is dropped once the node's height is more than one block past its expiry: with expiry
// 15, height 16 = 15 + 1 is still accepted and 17 is not.
TEST_F(SendToExchangeTest, ExpiryIsJudgedByTheNodesHeight) {
    // Expiry 15: a node at 16 still pays; at 17 the first answer is dropped and a second
    // resolution, with a new challenge, is asked for.
    const CliResult at_grace = Run([this](const json& request) { return GoodAnswer(request); }, 16);
    EXPECT_EQ(at_grace.exit_code, 0) << at_grace.err;

    // Counts the resolver's answers across the run. The first keeps expiry 15, too old for a node
    // at 17; later ones say 20, which is valid there.
    int answered = 0;
    const CliResult retried = Run(
        [this, &answered](const json& request) {
            json result = GoodResult(request);
            if (answered++ > 0) result["expiry_height"] = 20;
            return Envelope(request, "result", result);
        },
        17);
    EXPECT_EQ(retried.exit_code, 0) << retried.err;
    const std::vector<RecordedRequest> asked = resolver_->Requests();
    ASSERT_EQ(asked.size(), 2U);
    // A fresh challenge for each attempt means that an answer made for the first request cannot
    // satisfy the second.
    EXPECT_NE(asked[0].Json()["params"]["challenge_b64"], asked[1].Json()["params"]["challenge_b64"]);
    // The height query between the two resolutions took cli-2. The height is also asked for again
    // after the second answer and not reused, as the next check shows.
    EXPECT_EQ(asked[1].Json()["id"], "cli-3");
    EXPECT_EQ(NodeMethods(), (std::vector<std::string>{"getblockcount", "getblockcount", "sendtoaddress"}));
    // The blanks around the text keep a longer number that begins with 20 from matching.
    EXPECT_NE(retried.err.find(" expiry_height=20 "), std::string::npos) << retried.err;

    // Heights with a fraction count as their whole part: expiry 15.9 is 15, so a node at 16 pays
    // and one at 17 does not.
    const auto fractional = [this](const json& request) {
        json result = GoodResult(request);
        result["issued_height"] = 3.9;
        result["expiry_height"] = 15.9;
        return Envelope(request, "result", result);
    };
    const CliResult fraction_paid = Run(fractional, 16);
    EXPECT_EQ(fraction_paid.exit_code, 0) << fraction_paid.err;
    EXPECT_NE(fraction_paid.err.find(" expiry_height=15 "), std::string::npos) << fraction_paid.err;
    // The same fractional answer comes back on the retry, so both attempts expire and the run ends
    // with the refusal alone, without a resolution report.
    EXPECT_EQ(Run(fractional, 17).err, "brivo-cli: resolver response expired; retry resolution\n");

    // No retries left: the first expired answer ends the run.
    const CliResult single = Run([this](const json& request) { return GoodAnswer(request); }, 17,
                                 {"--resolver-max-retries=0"});
    EXPECT_EQ(single.err, "brivo-cli: resolver response expired; retry resolution\n");
    EXPECT_EQ(resolver_->Requests().size(), 1U);
}

TEST_F(SendToExchangeTest, RefusedResolverHostsAreNeverContacted) {
    using namespace std::chrono_literals;
    const std::string lan_refusal = "refusing resolver outside localhost; use --allow-lan-resolver or --resolver-policy=lan-ok";
    const std::string remote_refusal =
        "refusing insecure remote resolver; use --allow-insecure-resolver or --resolver-policy=insecure-ok";
    struct Case {
        std::string resolver;
        std::string error;
    };
    // 203.0.113.9 is a documentation address: dialling it would hang for the connect limit.
    const Case cases[] = {
        {"192.168.1.5:8545", lan_refusal},
        {"127.0.0.1.example:8545", remote_refusal},
        {"203.0.113.9:8545", remote_refusal},
    };
    for (const Case& c : cases) {
        // The clock covers the whole run, including the start of the stub servers and of the
        // program.
        const auto started = std::chrono::steady_clock::now();
        const CliResult result = Run([this](const json& request) { return GoodAnswer(request); }, 3, {}, c.resolver);
        EXPECT_TRUE(WithinStated(std::chrono::steady_clock::now() - started, 3s, /*ceiling=*/4s)) << c.resolver;
        EXPECT_EQ(result.exit_code, 1);
        // No "[socket]" line: nothing was resolved or dialled.
        EXPECT_EQ(result.err, "brivo-cli: " + c.error + "\n");
        // The refusal comes before any work with the node, so not even the height is asked for.
        EXPECT_TRUE(node_->Requests().empty());
    }
}

TEST_F(SendToExchangeTest, UnreachableResolverIsRetriedThenFails) {
    // A loopback port passes the host policy, so the failure has to come from the connection
    // attempt itself.
    const uint16_t closed = FreeLoopbackPort();
    const CliResult result =
        Run([this](const json& request) { return GoodAnswer(request); }, 3, {}, "127.0.0.1:" + std::to_string(closed));
    EXPECT_EQ(result.exit_code, 1);
    // Only the two ends of the output are compared: the socket lines come first and the program's
    // final error last, with the text between left open.
    EXPECT_TRUE(result.err.ends_with("\nbrivo-cli: failed to connect to resolver\n")) << result.err;
    EXPECT_TRUE(result.err.starts_with("[socket] ")) << result.err;
    EXPECT_TRUE(node_->Requests().empty());
}

TEST_F(SendToExchangeTest, PlainAddressesAndOtherDestinations) {
    const Answer unused = [this](const json& request) { return GoodAnswer(request); };

    // An address of the selected network is paid directly: no resolver, no height query.
    const CliResult direct = Run(unused, 3, {"--fee-rate=4"}, std::nullopt, address_);
    EXPECT_EQ(direct.exit_code, 0) << direct.err;
    EXPECT_EQ(direct.err, "");
    EXPECT_TRUE(resolver_->Requests().empty());
    const std::vector<RecordedRequest> paid = node_->Requests();
    ASSERT_EQ(paid.size(), 1U);
    // The fee rate is sent as a JSON number while the amount stays the string the user typed, so
    // it is not rounded on the way. The id is cli-1 because no other request came before the
    // payment.
    EXPECT_EQ(paid[0].body, R"({"id":"cli-1","jsonrpc":"2.0","method":"sendtoaddress","params":{"address":")" +
                                address_ + R"(","amount":"1.5","fee_rate":4}})");

    // Anything else is refused with the payment-code decoder's reason, before any request.
    struct Case {
        std::string destination;
        std::string err;
    };
    // The last row changes only the final character, to 'b' if it was 'a' and to 'a' otherwise, so
    // it differs from the real code whatever that ends in. Prefix and separator stay intact, which
    // leaves the checksum as the part that fails.
    const Case cases[] = {
        {mainnet_address_, "brivo-cli: invalid destination: network prefix mismatch\n"},
        {"nonsense-destination", "brivo-cli: invalid destination: missing separator\n"},
        {code_.substr(0, code_.size() - 1) + (code_.back() == 'a' ? "b" : "a"),
         "brivo-cli: invalid destination: checksum mismatch\n"},
    };
    for (const Case& c : cases) {
        const CliResult result = Run(unused, 3, {}, std::nullopt, c.destination);
        EXPECT_EQ(result.exit_code, 1) << c.destination;
        EXPECT_EQ(result.err, c.err) << c.destination;
        EXPECT_TRUE(node_->Requests().empty());
    }

    // A payment code needs a resolver.
    const CliResult no_resolver = RunCli({"--network", "regtest", "--rpc-port", std::to_string(node_->port()), "sendto",
                                          code_, "1"});
    EXPECT_EQ(no_resolver.exit_code, 1);
    EXPECT_EQ(no_resolver.err, "brivo-cli: sendto: --resolver=<host:port> is required for payment codes\n");
}

}  // namespace
}  // namespace brivane::test
