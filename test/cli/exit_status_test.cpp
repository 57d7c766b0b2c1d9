// The exit status of the real brivo-cli against a stub node: 0 only when the node's reply carries
// a result.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli_process.h"
#include "daemon/e2e_util.h"
#include "daemon/test_support.h"
#include "cli_stub_fixture.h"
#include "stub_rpc_server.h"

namespace brivane::test {
namespace {

using nlohmann::json;

using CliExitStatusTest = CliStubFixture;

// A script must be able to tell a refused command from a done one: every error reply, on every
// path of the client, is printed as before and ends the run with status 1.
TEST_F(CliExitStatusTest, ErrorRepliesExitWithStatusOneOnEveryCommandPath) {
    const std::string address = RegtestAddress(7);
    const std::filesystem::path passphrase_file = dir_.path() / "passphrase";
    WriteFileText(passphrase_file, "pw\n");
    const std::vector<std::vector<std::string>> commands = {
        {"getblockcount"},
        {"health"},
        {"sendtoaddress", address, "5"},
        {"sendto", address, "5"},  // a plain address: paid without a resolver
        {"walletpassphrase", "--passphrase-file=" + passphrase_file.string()},
    };
    const std::vector<json> errors = {
        {{"code", -32651}, {"message", "unauthorized"}},
        {{"code", -32603}, {"message", "insufficient funds"}},
        {{"code", -32603}, {"message", "invalid amount"}},
        {{"code", -32603}, {"message", "wallet is locked"}},
    };
    for (const json& error : errors) {
        const json reply = {{"error", error}, {"id", "cli-1"}, {"jsonrpc", "2.0"}};
        server_.SetReply(HttpReply(reply.dump()));
        for (const std::vector<std::string>& words : commands) {
            SCOPED_TRACE(words.front() + " " + error.dump());
            const CliResult printed = Run(words);
            EXPECT_EQ(printed.exit_code, 1);
            EXPECT_EQ(printed.out, "");
            EXPECT_EQ(printed.err, "error: " + error.dump() + "\n");

            std::vector<std::string> raw_words = {"--raw"};
            raw_words.insert(raw_words.end(), words.begin(), words.end());
            const CliResult raw = Run(raw_words);
            EXPECT_EQ(raw.exit_code, 1);
            EXPECT_EQ(raw.out, reply.dump(2) + "\n");
            EXPECT_EQ(raw.err, "");
        }
    }

    // The same commands answered with a result succeed.
    server_.SetReply(HttpReply(R"({"id":"cli-1","jsonrpc":"2.0","result":{"chain":{},"mempool":{},"peers":{},
        "warnings":[]}})"));
    for (const std::vector<std::string>& words : commands) {
        EXPECT_EQ(Run(words).exit_code, 0) << words.front();
    }
}

// A payment the pool refused is a result, printed as before, but the run fails: no payment was
// made. Any other value of the member, or its absence, is a success.
TEST_F(CliExitStatusTest, APaymentThePoolRefusedExitsWithStatusOne) {
    const std::string address = RegtestAddress(7);
    const struct {
        json accepted;
        int exit_code;
    } rows[] = {{false, 1}, {true, 0}, {"false", 0}, {nullptr, 0}};
    for (const auto& row : rows) {
        json result = {{"hex", "00"}, {"rejection_reason", "consensus: coinbase maturity not reached"},
                       {"txid", std::string(64, 'a')}};
        if (!row.accepted.is_null()) result["accepted_to_mempool"] = row.accepted;
        const json reply = {{"id", "cli-1"}, {"jsonrpc", "2.0"}, {"result", result}};
        server_.SetReply(HttpReply(reply.dump()));
        for (const std::vector<std::string>& words :
             {std::vector<std::string>{"sendtoaddress", address, "5"}, std::vector<std::string>{"sendto", address, "5"}}) {
            SCOPED_TRACE(words.front() + " " + row.accepted.dump());
            const CliResult printed = Run(words);
            EXPECT_EQ(printed.exit_code, row.exit_code);
            EXPECT_EQ(printed.out, result.dump(2) + "\n");
            EXPECT_EQ(printed.err, "");

            std::vector<std::string> raw_words = {"--raw"};
            raw_words.insert(raw_words.end(), words.begin(), words.end());
            const CliResult raw = Run(raw_words);
            EXPECT_EQ(raw.exit_code, row.exit_code);
            EXPECT_EQ(raw.out, reply.dump(2) + "\n");
            EXPECT_EQ(raw.err, "");
        }
    }
}

// The summary's counts are unsigned 64-bit numbers: a real is shown truncated when that fits,
// anything beyond ends the run instead of printing a converted number.
TEST_F(CliExitStatusTest, HealthCountsOutsideTheirRangeEndTheRun) {
    const struct {
        const char* section;
        const char* member;
        std::string line_prefix;  // the summary line that shows the member
    } members[] = {
        {"chain", "blocks", "chain: ? height="},
        {"peers", "total", "peers: total="},
        {"mempool", "bytes", "mempool: size=0 bytes="},
    };
    for (const auto& m : members) {
        SCOPED_TRACE(m.member);
        for (const json& number : {json(2e19), json(1e300), json(-1.5)}) {
            json result = {{"chain", json::object()}, {"mempool", json::object()}, {"peers", json::object()},
                           {"warnings", json::array()}};
            result[m.section][m.member] = number;
            server_.SetReply(HttpReply(json{{"id", "cli-1"}, {"jsonrpc", "2.0"}, {"result", result}}.dump()));
            const CliResult refused = Run({"health"});
            EXPECT_EQ(refused.exit_code, 1) << number.dump();
            EXPECT_EQ(refused.out, "");
            EXPECT_EQ(refused.err, "brivo-cli: " + std::string(m.member) + " out of range\n");
        }
        json result = {{"chain", json::object()}, {"mempool", json::object()}, {"peers", json::object()},
                       {"warnings", json::array()}};
        result[m.section][m.member] = 1.9;
        server_.SetReply(HttpReply(json{{"id", "cli-1"}, {"jsonrpc", "2.0"}, {"result", result}}.dump()));
        const CliResult shown = Run({"health"});
        EXPECT_EQ(shown.exit_code, 0) << shown.err;
        EXPECT_NE(shown.out.find(m.line_prefix + "1 "), std::string::npos) << shown.out;
    }
}

}  // namespace
}  // namespace brivane::test
