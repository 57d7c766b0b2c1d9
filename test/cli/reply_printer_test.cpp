#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/reply_printer.h"
#include "cli_process.h"
#include "daemon/test_support.h"
#include "cli_stub_fixture.h"
#include "stub_rpc_server.h"

namespace brivane::test {
namespace {

using nlohmann::json;

struct Printed {
    std::string out;
    std::string err;
    cli::ReplyOutcome outcome;
};

Printed Print(const std::vector<std::string>& args, bool raw, const json& reply) {
    cli::CliOptions options;
    options.args = args;
    options.raw = raw;
    std::ostringstream out;
    std::ostringstream err;
    const cli::ReplyOutcome outcome = cli::PrintRpcReply(options, reply, out, err);
    return {out.str(), err.str(), outcome};
}

TEST(ReplyPrinterTest, ResultErrorAndRawForms) {
    const json success = json::parse(R"({"id":"cli-1","jsonrpc":"2.0","result":{"b":[1,2],"a":"x"}})");
    EXPECT_EQ(Print({"getblock"}, false, success).out, "{\n  \"a\": \"x\",\n  \"b\": [\n    1,\n    2\n  ]\n}\n");
    EXPECT_EQ(Print({"getbestblockhash"}, false, json::parse(R"({"result":"00ff"})")).out, "\"00ff\"\n");
    EXPECT_EQ(Print({}, false, json::parse(R"({"result":null})")).out, "null\n");

    EXPECT_EQ(Print({"getblock"}, false, success).outcome, cli::ReplyOutcome::kResult);

    const json failure = json::parse(R"({"error":{"message":"unauthorized","code":-32651},"id":null,"jsonrpc":"2.0"})");
    const Printed error = Print({"getblockcount"}, false, failure);
    EXPECT_EQ(error.out, "");
    EXPECT_EQ(error.err, "error: {\"code\":-32651,\"message\":\"unauthorized\"}\n");
    EXPECT_EQ(error.outcome, cli::ReplyOutcome::kError);
    // Whatever the error member holds, and even for "health".
    const Printed null_error = Print({"health"}, false, json::parse(R"({"error":null,"result":1})"));
    EXPECT_EQ(null_error.err, "error: null\n");
    EXPECT_EQ(null_error.outcome, cli::ReplyOutcome::kError);

    // "--raw" prints every reply whole; only one that carries a result (and no error) succeeds.
    const struct {
        json reply;
        cli::ReplyOutcome outcome;
    } raw_cases[] = {
        {success, cli::ReplyOutcome::kResult},
        {json::parse(R"({"result":null})"), cli::ReplyOutcome::kResult},
        {failure, cli::ReplyOutcome::kError},
        {json::parse(R"({"error":null,"result":1})"), cli::ReplyOutcome::kError},
        {json::parse(R"({"id":"cli-1"})"), cli::ReplyOutcome::kError},
        {json(5), cli::ReplyOutcome::kError},
    };
    for (const auto& c : raw_cases) {
        const Printed raw = Print({"health"}, true, c.reply);
        EXPECT_EQ(raw.out, c.reply.dump(2) + "\n");
        EXPECT_EQ(raw.err, "");
        EXPECT_EQ(raw.outcome, c.outcome) << c.reply.dump();
    }
    EXPECT_EQ(cli::ExitStatusFor(cli::ReplyOutcome::kResult), 0);
    EXPECT_EQ(cli::ExitStatusFor(cli::ReplyOutcome::kError), 1);
}

TEST(ReplyPrinterTest, MalformedRepliesThrowInsteadOfPrinting) {
    EXPECT_THROW(Print({"getblockcount"}, false, json(5)), json::type_error);
    EXPECT_THROW(Print({"getblockcount"}, false, json::parse(R"({"id":"cli-1"})")), json::out_of_range);
    EXPECT_THROW(Print({"health"}, false, json::array()), json::type_error);
}

TEST(ReplyPrinterTest, HealthSummaryLines) {
    const json full = json::parse(R"({"result":{
        "chain":{"chain":"regtest","blocks":12,"headers":14,"tip_age_seconds":30,"initial_block_download":true},
        "peers":{"total":3,"inbound":1,"outbound":2},
        "mempool":{"size":4,"bytes":900,"mempoolminfee":0.25},
        "ok":false,
        "warnings":["no peers","stale tip"]}})");
    EXPECT_EQ(Print({"health"}, false, full).out,
              "chain: regtest height=12 headers=14 tip_age_s=30 ibd=true\n"
              "peers: total=3 inbound=1 outbound=2\n"
              "mempool: size=4 bytes=900 minfee=0.25\n"
              "status: WARN\n"
              "warnings:\n"
              "  - no peers\n"
              "  - stale tip\n");

    const json sparse = json::parse(R"({"result":{"chain":{},"peers":{},"mempool":{"mempoolminfee":1.0},"warnings":[]}})");
    EXPECT_EQ(Print({"health"}, false, sparse).out,
              "chain: ? height=0 headers=0 tip_age_s=0 ibd=false\n"
              "peers: total=0 inbound=0 outbound=0\n"
              "mempool: size=0 bytes=0 minfee=1\n"
              "status: OK\n");

    struct WarningCase {
        std::string warnings;
        std::string tail;
    };
    const std::vector<WarningCase> warning_cases = {
        {"null", ""},
        {"{}", ""},
        {R"({"k":"object member"})", "warnings:\n  - object member\n"},
        {R"("single text")", "warnings:\n  - single text\n"},
    };
    for (const WarningCase& c : warning_cases) {
        json reply = sparse;
        reply["result"]["warnings"] = json::parse(c.warnings);
        const std::string out = Print({"health"}, false, reply).out;
        EXPECT_TRUE(out.ends_with("status: OK\n" + c.tail)) << out;
    }
}

TEST(ReplyPrinterTest, HealthSummaryShapeErrorsPrintNothing) {
    const json base = json::parse(R"({"result":{"chain":{},"peers":{},"mempool":{},"warnings":[]}})");
    for (const char* member : {"chain", "peers", "mempool", "warnings"}) {
        json reply = base;
        reply["result"].erase(member);
        cli::CliOptions options;
        options.args = {"health"};
        std::ostringstream out;
        std::ostringstream err;
        try {
            (void)cli::PrintRpcReply(options, reply, out, err);
            ADD_FAILURE() << member;
        } catch (const json::out_of_range& e) {
            EXPECT_NE(std::string(e.what()).find("key '" + std::string(member) + "' not found"), std::string::npos);
        }
        EXPECT_EQ(out.str(), "");
    }
    json wrong_kind = base;
    wrong_kind["result"]["chain"]["blocks"] = "12";
    EXPECT_THROW(Print({"health"}, false, wrong_kind), json::type_error);
    json bad_warning = base;
    bad_warning["result"]["warnings"] = {"ok", 3};
    EXPECT_THROW(Print({"health"}, false, bad_warning), json::type_error);
}

// ---- the real program against a stub node ----

using CliPrintingTest = CliStubFixture;

TEST_F(CliPrintingTest, ResultAndRawEnvelope) {
    const CliResult plain = Run({"getblockcount"});
    EXPECT_EQ(plain.exit_code, 0);
    EXPECT_EQ(plain.out, "0\n");
    EXPECT_EQ(plain.err, "");

    const CliResult raw = Run({"--raw", "getblockcount"});
    EXPECT_EQ(raw.exit_code, 0);
    EXPECT_EQ(raw.out, "{\n  \"id\": \"cli-1\",\n  \"jsonrpc\": \"2.0\",\n  \"result\": 0\n}\n");
}

TEST_F(CliPrintingTest, UnauthorizedReplyWithoutCookieGoesToStandardErrorWithStatusOne) {
    server_.SetReply(HttpReply(R"({"error":{"code":-32651,"message":"unauthorized"},"id":null,"jsonrpc":"2.0"})",
                               "401 Unauthorized"));
    const CliResult result = Run({"getblockcount"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "error: {\"code\":-32651,\"message\":\"unauthorized\"}\n");
    EXPECT_EQ(server_.OnlyRequest().Header("Authorization"), std::nullopt);
}

TEST_F(CliPrintingTest, HealthSendsGethealthAndPrintsTheSummary) {
    server_.SetReply(HttpReply(R"({"id":"cli-1","jsonrpc":"2.0","result":{"ok":true,"warnings":["low peers"],
        "chain":{"chain":"regtest","blocks":0,"headers":0,"tip_age_seconds":12,"initial_block_download":false},
        "peers":{"total":0,"inbound":0,"outbound":0},"mempool":{"size":0,"bytes":0,"mempoolminfee":0.00001}}})"));
    const CliResult result = Run({"health"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out,
              "chain: regtest height=0 headers=0 tip_age_s=12 ibd=false\n"
              "peers: total=0 inbound=0 outbound=0\n"
              "mempool: size=0 bytes=0 minfee=1e-05\n"
              "status: OK\n"
              "warnings:\n"
              "  - low peers\n");
    EXPECT_EQ(server_.OnlyRequest().Json().at("method"), "gethealth");
}

TEST_F(CliPrintingTest, HealthAndProtocolFailuresExitWithStatusOne) {
    server_.SetReply(HttpReply(R"({"result":{"chain":{"blocks":5},"peers":{},"mempool":{}}})"));
    const CliResult missing = Run({"health"});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "brivo-cli: [json.exception.out_of_range.403] key 'warnings' not found\n");

    server_.SetReply("HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n{}");
    const CliResult invalid = Run({"getblockcount"});
    EXPECT_EQ(invalid.exit_code, 1);
    EXPECT_EQ(invalid.err, "brivo-cli: invalid RPC response\n");
}

}  // namespace
}  // namespace brivane::test
