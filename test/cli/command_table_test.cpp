// Every command of the table, run through the real program against a stub RPC server: the
// method and params that reach the server, or the usage error, its exit status and that nothing
// was sent.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/cli_options.h"
#include "cli/command_table.h"
#include "cli_process.h"
#include "daemon/test_support.h"
#include "stub_rpc_server.h"

namespace brivane::test {
namespace {

using nlohmann::json;

// A reply every command prints without error, "health" included.
const std::string kHealthLikeReply =
    HttpReply(R"({"id":"cli-1","jsonrpc":"2.0","result":{"chain":{},"mempool":{},"peers":{},"warnings":[]}})");

// Fixture for both tables: one stub server answers every run of the client with the same canned
// reply and records what it was sent. Google Test builds a new fixture object for each test, so a
// test starts with an empty request list and a directory of its own, while the rows inside one
// test share them. That is why the good rows compare request counts and the bad rows can ask for
// an empty list at the very end.
class CommandTableTest : public ::testing::Test {
protected:
    CommandTableTest() : server_(kHealthLikeReply) {
        // Two lines, the first ending in a carriage return and a newline: rows that pass this file
        // expect the secret "file-secret", so the client has to take the first line alone and drop
        // both line-end characters.
        WriteFileText(dir_.path() / "secret.txt", "file-secret\r\nsecond line\n");
    }

    // Runs the client once against the stub and waits for it to end. An absent stdin_text gives
    // the client /dev/null, while a present but empty one gives it an empty file. Neither is a
    // terminal, so a row cannot hang on a prompt waiting for a typed answer.
    CliResult Run(const std::vector<std::string>& words, const std::optional<std::string>& stdin_text) {
        CliRun run;
        // The fixture's options come first and the row's words after them, so a row may add or
        // repeat an option and the later value wins. The scratch --data-dir keeps the client away
        // from the default data directory of the machine running the test.
        run.words = {"--network", "regtest", "--rpc-port", std::to_string(server_.port()), "--data-dir",
                     dir_.path().string()};
        run.words.insert(run.words.end(), words.begin(), words.end());
        run.stdin_text = stdin_text;
        return RunCli(run);
    }

    std::string SecretFile() const { return (dir_.path() / "secret.txt").string(); }

    TempDir dir_;
    StubRpcServer server_;
};

// One accepted command line: the words after the fixture's options, the piped input if there is
// one, and the request the stub must have received. An optional parameter the user left out is
// absent from params, not null, so the comparison also catches a member nobody asked for.
struct GoodCase {
    std::vector<std::string> words;
    std::optional<std::string> stdin_text;
    std::string method;
    // Compared with the JSON library's ==, which treats signed and unsigned numbers of the same
    // value as equal: the literal 100 here matches the unsigned 100 that parsing the request
    // yields.
    json params;
};

// Several rows pin how a word becomes a value. getblock sends a word of digits as height and other
// text as hash: "100" becomes the number 100, while "00ff" and the empty word stay text. The word
// right after getblock is taken as it stands, so in "--verbosity=2 100" the option itself becomes
// the hash. Numbers follow the std::sto functions: " 3x" gives 3, since leading space is skipped
// and reading stops at x, and --fee-rate=-1 wraps round to 18446744073709551615.
TEST_F(CommandTableTest, EveryCommandSendsItsMethodAndParams) {
    const std::string file = SecretFile();
    // Repeated --verbosity and --fee-rate take the last value (1 then 2 sends 2), and --address=
    // or --id= wins over a positional word. Secrets on standard input take one line apiece: the
    // first createwallet row feeds "pass one", then "word list here" with a carriage return that
    // is dropped, then a last line that counts although no newline ends it. An option given with
    // an empty value, such as --wallet-path=, is sent as an empty string. createrawtransaction
    // passes on whatever JSON it can parse, even 3 or null.
    const std::vector<GoodCase> cases = {
        {{"getblockchaininfo"}, {}, "getblockchaininfo", json::object()},
        {{"getpqinfo"}, {}, "getpqinfo", json::object()},
        {{"getnetworkinfo"}, {}, "getnetworkinfo", json::object()},
        {{"getblockcount", "ignored"}, {}, "getblockcount", json::object()},
        {{"getbestblockhash"}, {}, "getbestblockhash", json::object()},
        {{"getmempoolinfo"}, {}, "getmempoolinfo", json::object()},
        {{"getrawmempool"}, {}, "getrawmempool", json::object()},
        {{"getmininginfo"}, {}, "getmininginfo", json::object()},
        {{"getpeerinfo"}, {}, "getpeerinfo", json::object()},
        {{"listutxos"}, {}, "listutxos", json::object()},
        {{"getaddednodeinfo"}, {}, "getaddednodeinfo", json::object()},
        {{"listdnsseeds"}, {}, "listdnsseeds", json::object()},
        {{"refreshdnsseeds"}, {}, "refreshdnsseeds", json::object()},
        {{"health"}, {}, "gethealth", json::object()},
        {{"getblock", "100"}, {}, "getblock", {{"height", 100}}},
        {{"getblock", "00ff"}, {}, "getblock", {{"hash", "00ff"}}},
        {{"getblock", ""}, {}, "getblock", {{"hash", ""}}},
        {{"getblock", "100", "--verbosity=1", "--verbosity=2"}, {}, "getblock", {{"height", 100}, {"verbosity", 2}}},
        {{"getblock", "--verbosity=2", "100"}, {}, "getblock", {{"hash", "--verbosity=2"}}},
        {{"getblock", "18446744073709551615"}, {}, "getblock", {{"height", 18446744073709551615ULL}}},
        {{"getmempoolentry", "ab"}, {}, "getmempoolentry", {{"txid", "ab"}}},
        {{"getnewaddress"}, {}, "getnewaddress", json::object()},
        {{"getpaymentcode"}, {}, "getpaymentcode", json::object()},
        {{"validatepaymentcode", "pc"}, {}, "validatepaymentcode", {{"payment_code", "pc"}}},
        {{"resolvepaymentcode", "pc"}, {}, "resolvepaymentcode", {{"payment_code", "pc"}}},
        {{"sendtoaddress", "addr", "1.5", "--fee-rate=3"},
         {},
         "sendtoaddress",
         {{"address", "addr"}, {"amount", "1.5"}, {"fee_rate", 3}}},
        {{"sendtoaddress", "addr", "x", "--fee-rate=1", "--fee-rate=4"},
         {},
         "sendtoaddress",
         {{"address", "addr"}, {"amount", "x"}, {"fee_rate", 4}}},
        {{"sendtoaddress", "addr", "1", "--fee-rate=-1"},
         {},
         "sendtoaddress",
         {{"address", "addr"}, {"amount", "1"}, {"fee_rate", 18446744073709551615ULL}}},
        // Options may stand between the command's words; they never reach the node.
        {{"sendtoaddress", "addr", "--rpc-host", "127.0.0.1", "2"},
         {},
         "sendtoaddress",
         {{"address", "addr"}, {"amount", "2"}}},
        {{"getwalletinfo"}, {}, "getwalletinfo", json::object()},
        {{"listaddresses"}, {}, "listaddresses", json::object()},
        {{"listwatchonly"}, {}, "listwatchonly", json::object()},
        {{"listtransactions"}, {}, "listtransactions", json::object()},
        {{"listtransactions", "-5"}, {}, "listtransactions", {{"count", -5}}},
        {{"createwallet", "--wallet-path=w.dat", "--passphrase-stdin", "--wallet-name=main", "--mnemonic-stdin",
          "--mnemonic-passphrase-stdin"},
         "pass one\nword list here\r\nmnemonic pass",
         "createwallet",
         {{"wallet_path", "w.dat"},
          {"passphrase", "pass one"},
          {"wallet_name", "main"},
          {"mnemonic", "word list here"},
          {"mnemonic_passphrase", "mnemonic pass"}}},
        {{"createwallet", "--wallet-path=", "--passphrase-file=" + file},
         {},
         "createwallet",
         {{"wallet_path", ""}, {"passphrase", "file-secret"}}},
        {{"createwallet", "--wallet-path=w", "--passphrase-stdin", "--mnemonic-passphrase="},
         "p\n",
         "createwallet",
         {{"wallet_path", "w"}, {"passphrase", "p"}, {"mnemonic_passphrase", ""}}},
        {{"loadwallet", "--path=p"}, {}, "loadwallet", {{"path", "p"}}},
        {{"loadwallet", "--path=p", "--passphrase-stdin"}, "\n", "loadwallet", {{"path", "p"}, {"passphrase", ""}}},
        {{"backupwallet", "--destination=d"}, {}, "backupwallet", {{"destination", "d"}}},
        {{"encryptwallet", "--passphrase-stdin"}, "s\n", "encryptwallet", {{"passphrase", "s"}}},
        {{"walletlock"}, {}, "walletlock", json::object()},
        {{"walletpassphrase", "--passphrase=inline"}, {}, "walletpassphrase", {{"passphrase", "inline"}}},
        {{"walletpassphrase", "--passphrase-file=" + file}, {}, "walletpassphrase", {{"passphrase", "file-secret"}}},
        {{"forgetaddresses", "a", "b", "--x"}, {}, "forgetaddresses", {{"addresses", {"a", "b", "--x"}}}},
        {{"importaddress", "addr"}, {}, "importaddress", {{"address", "addr"}, {"rescan", true}}},
        {{"importaddress", "addr", "x", "--no-rescan"}, {}, "importaddress", {{"address", "addr"}, {"rescan", false}}},
        {{"removewatchonly", "a"}, {}, "removewatchonly", {{"addresses", {"a"}}}},
        {{"generate"}, {}, "generate", {{"blocks", 1}}},
        {{"generate", "-1"}, {}, "generate", {{"blocks", -1}}},
        {{"generatetoaddress", " 3x", "addr"}, {}, "generatetoaddress", {{"blocks", 3}, {"address", "addr"}}},
        {{"getblocktemplate"}, {}, "getblocktemplate", json::object()},
        {{"getblocktemplate", "--address=a"}, {}, "getblocktemplate", {{"address", "a"}}},
        {{"submitblock", "00"}, {}, "submitblock", {{"hex", "00"}}},
        {{"estimatesmartfee", "6"}, {}, "estimatesmartfee", {{"target_blocks", 6}}},
        {{"decoderawtransaction", "ab"}, {}, "decoderawtransaction", {{"hex", "ab"}}},
        {{"sendrawtransaction", "cd"}, {}, "sendrawtransaction", {{"hex", "cd"}}},
        {{"addnode", "1.2.3.4:5"}, {}, "addnode", {{"address", "1.2.3.4:5"}}},
        {{"addnode", "--address=h:1", "x"}, {}, "addnode", {{"address", "h:1"}}},
        {{"disconnectnode", "9"}, {}, "disconnectnode", {{"id", 9}}},
        {{"disconnectnode", "--id=7", "9"}, {}, "disconnectnode", {{"id", 7}}},
        {{"createrawtransaction", "--inputs=[]", R"(--outputs={"a":1})", "--locktime=5"},
         {},
         "createrawtransaction",
         {{"inputs", json::array()}, {"outputs", {{"a", 1}}}, {"lock_time", 5}}},
        {{"createrawtransaction", "--inputs=3", "--outputs=null"},
         {},
         "createrawtransaction",
         {{"inputs", 3}, {"outputs", nullptr}}},
    };
    for (const GoodCase& c : cases) {
        // Names the row in a failure message. Written as a JSON array, the words keep empty ones
        // and leading spaces visible.
        SCOPED_TRACE(json(c.words).dump());
        // The stub still holds the requests of earlier rows, so a row is judged by growth: with 14
        // recorded before the run, 15 must be there after it.
        const std::size_t before = server_.Requests().size();
        const CliResult result = Run(c.words, c.stdin_text);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        const auto requests = server_.Requests();
        // Ends the test on a mismatch, because back() below would otherwise return the previous
        // row's request, or read an empty list on the first row. It also catches a client that
        // sends more than one request for a command.
        ASSERT_EQ(requests.size(), before + 1);
        const json request = requests.back().Json();
        EXPECT_EQ(request.at("method"), c.method);
        EXPECT_EQ(request.at("params"), c.params);
        // The id count lives in the client process and each row starts a new one, so it is cli-1
        // every time.
        EXPECT_EQ(request.at("id"), "cli-1");
        EXPECT_EQ(request.at("jsonrpc"), "2.0");
        // The members are id, jsonrpc, method and params. Without this count an additional one
        // would slip past the checks above.
        EXPECT_EQ(request.size(), 4u);
    }
}

// One refused command line. The message is the text between the "brivo-cli: " prefix and the
// closing newline, both of which the loop adds. Where a number cannot be converted it is just the
// name of the conversion function, such as "stoi", because the client prints the standard
// library's exception text.
struct BadCase {
    std::vector<std::string> words;
    std::optional<std::string> stdin_text;
    std::string message;
};

// Gets the JSON library's own wording for a failed parse, so the expected message does not depend
// on a copied text. For "[" the input ends inside an array and the parser throws. Text that does
// parse comes back behind "parsed: ", which makes the row that uses it fail visibly.
std::string JsonParseErrorText(const std::string& text) {
    try {
        const json parsed = json::parse(text);
        return "parsed: " + parsed.dump();
    } catch (const json::parse_error& e) {
        return e.what();
    }
    return "no error";
}

// Rows with two possible errors pin which one is reported. createwallet with a passphrase on
// standard input but no --wallet-path complains about the path. A mnemonic file that cannot be
// opened is reported even though --mnemonic=m is given too. An empty --address= or --id= is an
// error of its own and does not fall back to the positional word beside it.
TEST_F(CommandTableTest, UsageAndNumberErrorsEndTheRunBeforeAnythingIsSent) {
    // Nothing creates this file in the scratch directory, so opening it has to fail.
    const std::string missing_file = (dir_.path() / "no-such-file").string();
    // Number rows cover both ways to fail: "x" and the empty --fee-rate= hold no digits, while
    // 18446744073709551616 is one more than 64 unsigned bits can hold and 99999999999 is too large
    // for an int. Without a passphrase option the client wants a terminal, so walletpassphrase
    // refuses even with "piped" waiting on standard input. With "p" as the sole input line, the
    // passphrase uses it up and the mnemonic read that follows fails. An empty passphrase is
    // refused here for createwallet, though loadwallet sends one in the table above.
    const std::vector<BadCase> cases = {
        {{}, {}, "missing command"},
        {{"--network=testnet"}, {}, "unknown command: --network=testnet"},
        {{"gethealth"}, {}, "unknown command: gethealth"},
        {{"getblockhash", "1"}, {}, "unknown command: getblockhash"},
        {{"GETBLOCKCOUNT"}, {}, "unknown command: GETBLOCKCOUNT"},
        {{"getblock"}, {}, "getblock requires hash or height"},
        {{"getblock", "18446744073709551616"}, {}, "stoull"},
        {{"getblock", "1", "--verbosity=x"}, {}, "stoi"},
        {{"getmempoolentry"}, {}, "getmempoolentry requires <txid>"},
        {{"validatepaymentcode"}, {}, "validatepaymentcode requires <code>"},
        {{"resolvepaymentcode"}, {}, "resolvepaymentcode requires <code>"},
        {{"sendtoaddress", "addr"}, {}, "sendtoaddress requires <address> <amount>"},
        {{"sendtoaddress", "addr", "1", "--fee-rate="}, {}, "stoull"},
        {{"listtransactions", "abc"}, {}, "stoi"},
        {{"listtransactions", "99999999999"}, {}, "stoi"},
        {{"createwallet", "--passphrase-stdin"}, "p\n", "createwallet requires --wallet-path"},
        {{"createwallet", "--wallet-path=w"}, {}, "stdin is not interactive; use -stdin or -file options"},
        {{"createwallet", "--wallet-path=w", "--passphrase-stdin"}, "\n", "wallet passphrase must not be empty"},
        {{"createwallet", "--wallet-path=w", "--passphrase-stdin"}, "", "failed to read wallet passphrase from stdin"},
        {{"createwallet", "--wallet-path=w", "--passphrase-stdin", "--mnemonic-stdin"},
         "p\n",
         "failed to read mnemonic from stdin"},
        {{"createwallet", "--wallet-path=w", "--passphrase-stdin", "--mnemonic=m", "--mnemonic-file=" + missing_file},
         "p\n",
         "unable to read mnemonic file: " + missing_file},
        {{"createwallet", "--wallet-path=w", "--passphrase=a", "--passphrase-stdin"},
         "b\n",
         "specify only one of --passphrase=... , --passphrase-stdin, or --passphrase-file=<path>"},
        {{"createwallet", "--wallet-path=w", "--passphrase-stdin", "--mnemonic-passphrase=a",
          "--mnemonic-passphrase-file=" + SecretFile()},
         "p\n",
         "specify only one of --mnemonic-passphrase=... , --mnemonic-passphrase-stdin, or "
         "--mnemonic-passphrase-file=<path>"},
        {{"loadwallet", "--passphrase-stdin"}, "p\n", "loadwallet requires --path"},
        {{"loadwallet", "--path=p", "--passphrase-stdin"}, "", "failed to read wallet passphrase from stdin"},
        {{"backupwallet", "d"}, {}, "backupwallet requires --destination"},
        {{"encryptwallet"}, {}, "stdin is not interactive; use -stdin or -file options"},
        {{"walletpassphrase"}, "piped\n", "stdin is not interactive; use -stdin or -file options"},
        {{"walletpassphrase", "--passphrase="}, {}, "wallet passphrase must not be empty"},
        {{"walletpassphrase", "--passphrase-file=" + missing_file},
         {},
         "unable to read wallet passphrase file: " + missing_file},
        // The file is opened before the conflict is judged.
        {{"walletpassphrase", "--passphrase=x", "--passphrase-file=" + missing_file},
         {},
         "unable to read wallet passphrase file: " + missing_file},
        {{"walletpassphrase", "--passphrase=x", "--passphrase-file=" + SecretFile()},
         {},
         "specify only one of --passphrase=... , --passphrase-stdin, or --passphrase-file=<path>"},
        {{"forgetaddresses"}, {}, "forgetaddresses requires at least one address"},
        {{"removewatchonly"}, {}, "removewatchonly requires at least one address"},
        {{"importaddress"}, {}, "importaddress requires <address>"},
        {{"generate", "x"}, {}, "stoi"},
        {{"generatetoaddress", "1"}, {}, "generatetoaddress requires <blocks> <address>"},
        {{"generatetoaddress", "x", "addr"}, {}, "stoi"},
        {{"submitblock"}, {}, "submitblock requires <hex>"},
        {{"estimatesmartfee"}, {}, "estimatesmartfee requires <target_blocks>"},
        {{"estimatesmartfee", "x"}, {}, "stoul"},
        {{"decoderawtransaction"}, {}, "decoderawtransaction requires <hex>"},
        {{"sendrawtransaction"}, {}, "sendrawtransaction requires <hex>"},
        {{"addnode"}, {}, "addnode requires <address[:port]> or --address=<address[:port]>"},
        {{"addnode", "--address=", "1.2.3.4"}, {}, "addnode requires <address[:port]> or --address=<address[:port]>"},
        {{"disconnectnode"}, {}, "disconnectnode requires <id> or --id=<id>"},
        {{"disconnectnode", "--id=", "9"}, {}, "disconnectnode requires <id> or --id=<id>"},
        {{"disconnectnode", "x"}, {}, "stoull"},
        {{"createrawtransaction", "--inputs=[]"}, {}, "createrawtransaction requires --inputs=<json> and --outputs=<json>"},
        {{"createrawtransaction", "--inputs=[", "--outputs={}"},
         {},
         "failed to parse inputs/outputs JSON: " + JsonParseErrorText("[")},
        {{"createrawtransaction", "--inputs=[]", "--outputs={}", "--locktime=x"}, {}, "stoul"},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(json(c.words).dump());
        const CliResult result = Run(c.words, c.stdin_text);
        EXPECT_EQ(result.exit_code, 1);
        // Standard error is matched by its end, so a row does not depend on what the client may
        // have written there before its final message.
        const std::string last_line = "brivo-cli: " + c.message + "\n";
        // Guards the subtraction below: sizes are unsigned, so a shorter text would wrap round to
        // a huge start position and substr would throw, hiding what the client really printed.
        ASSERT_GE(result.err.size(), last_line.size()) << result.err;
        EXPECT_EQ(result.err.substr(result.err.size() - last_line.size()), last_line) << result.err;
        EXPECT_EQ(result.out, "");
    }
    // Checked once after the loop, which is enough because the stub keeps its requests: a single
    // one sent by any row leaves the list non-empty. The failure then does not say which row sent
    // it.
    EXPECT_TRUE(server_.Requests().empty());
}

// In-process: one id per request, counted through the run.
TEST(BuildRpcRequestTest, EachRequestTakesTheNextId) {
    cli::CliOptions options;
    // The scanner leaves the command as the first word of args, so this is the same input the
    // program builds its request from. getblockcount takes no parameters, so no secret has to be
    // read here.
    options.args = {"getblockcount"};
    const json first = cli::BuildRpcRequest(options);
    const json second = cli::BuildRpcRequest(options);
    // Takes the number out of an id: "cli-" is four characters, so "cli-12" gives 12. The prefix
    // is checked with EXPECT, since ASSERT would need a function that returns void.
    const auto number = [](const json& request) {
        const std::string id = request.at("id").get<std::string>();
        EXPECT_EQ(id.rfind("cli-", 0), 0u);
        return std::stol(id.substr(4));
    };
    // Compared with each other and not with 1 and 2: the count belongs to the process, so
    // repeating the test in the same process starts from a higher number.
    EXPECT_EQ(number(second), number(first) + 1);
    // The JSON library keeps object keys sorted, so id comes before jsonrpc, method and params in
    // the text.
    EXPECT_EQ(first.dump().rfind(R"({"id":"cli-)", 0), 0u);
}

}  // namespace
}  // namespace brivane::test
