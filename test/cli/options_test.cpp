/*
 * Checks how command-line words become client settings, first by calling the functions in-process
 * and then by running the real binary. ScanCliWords sorts the words into options and remaining
 * args, and ApplyNetworkDefaults afterwards fills in the port and data directory that were not
 * given, which the has_ flags tell apart from given ones. The lookup helpers then search the args
 * of a command. The program tests watch exit status and both output streams, using a stub server
 * to prove that nothing was sent, or a port without a listener to exercise the connection failure
 * and the waiting options.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/cli_options.h"
#include "cli/secret_input.h"
#include "cli_process.h"
#include "daemon/brivod_process.h"
#include "daemon/test_support.h"
#include "stub_rpc_server.h"
#include "test_util/time_bound.h"

namespace brivane::test {
namespace {

using cli::CliOptions;
using cli::ScanCliWords;

// Turns a failed scan into its message, so a test can check it with one comparison. A scan that
// succeeds gives "no error", which differs from every message expected here and so fails the test.
std::string ScanError(const std::vector<std::string>& words) {
    try {
        (void)ScanCliWords(words);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

TEST(CliOptionsTest, DefaultsAndEveryOptionAnywhereOnTheLine) {
    const CliOptions defaults = ScanCliWords({}).options;
    EXPECT_EQ(defaults.rpc_host, "127.0.0.1");
    // Zero stands for a port not chosen yet; the number that fits the network is filled in later
    // by ApplyNetworkDefaults.
    EXPECT_EQ(defaults.rpc_port, 0);
    EXPECT_FALSE(defaults.has_rpc_port);
    EXPECT_FALSE(defaults.has_data_dir);
    EXPECT_EQ(defaults.network, "mainnet");
    EXPECT_FALSE(defaults.rpc_wait);
    EXPECT_EQ(defaults.rpc_wait_seconds, 30u);
    EXPECT_FALSE(defaults.raw);
    EXPECT_TRUE(defaults.args.empty());

    // Options and plain words are mixed on purpose. After --rpc-user the first --rpc-pass is
    // consumed as the user name, so the second one is the option and takes "pw".
    const CliOptions o = ScanCliWords({"--raw", "getblock", "--network", "reg", "5", "--rpc-host", "h", "--rpc-port",
                                       "1234", "--data-dir", "d", "--rpc-user", "--rpc-pass", "--rpc-pass", "pw",
                                       "--verbosity=2", "--rpc-wait"})
                             .options;
    EXPECT_TRUE(o.raw);
    // The name is kept as typed; the scan does not turn the short form into "regtest".
    EXPECT_EQ(o.network, "reg");
    EXPECT_EQ(o.rpc_host, "h");
    EXPECT_EQ(o.rpc_port, 1234);
    EXPECT_TRUE(o.has_rpc_port);
    EXPECT_EQ(o.data_dir, "d");
    EXPECT_TRUE(o.has_data_dir);
    // A value is the next word whatever it looks like.
    EXPECT_EQ(o.rpc_user, "--rpc-pass");
    EXPECT_EQ(o.rpc_pass, "pw");
    EXPECT_TRUE(o.rpc_wait);
    // What the scan did not use keeps its order, including --verbosity=2, which belongs to the
    // command and is left for it to read.
    EXPECT_EQ(o.args, (std::vector<std::string>{"getblock", "5", "--verbosity=2"}));

    // A later occurrence wins; the equals form is no option.
    const CliOptions later = ScanCliWords({"--rpc-host", "a", "--rpc-host", "b", "--network=testnet"}).options;
    EXPECT_EQ(later.rpc_host, "b");
    EXPECT_EQ(later.args, (std::vector<std::string>{"--network=testnet"}));
}

TEST(CliOptionsTest, NumberOptionsAndTheirErrors) {
    struct PortCase {
        std::string text;
        int port;  // -1: error
        std::string error;
    };
    // The text goes through stoi before the range check, which decides the error. "18445abc" gives
    // 18445 because reading stops at the first letter. "0", "65536" and "-1" convert but lie
    // outside 1 to 65535, whereas 99999999999 does not fit an int, so the conversion itself fails
    // with "stoi".
    const std::vector<PortCase> ports = {
        {"1", 1, ""},         {"65535", 65535, ""},  {"18445abc", 18445, ""},
        {" +80", 80, ""},     {"0", -1, "--rpc-port out of range"},
        {"65536", -1, "--rpc-port out of range"},    {"70000", -1, "--rpc-port out of range"},
        {"-1", -1, "--rpc-port out of range"},       {"abc", -1, "stoi"},
        {"99999999999", -1, "stoi"},
    };
    for (const PortCase& c : ports) {
        SCOPED_TRACE(c.text);
        if (c.port < 0) {
            EXPECT_EQ(ScanError({"--rpc-port", c.text}), c.error);
        } else {
            EXPECT_EQ(ScanCliWords({"--rpc-port", c.text}).options.rpc_port, c.port);
        }
    }

    // Giving a number of seconds switches waiting on by itself, without --rpc-wait, and zero is no
    // exception.
    const CliOptions zero = ScanCliWords({"--rpc-wait-seconds", "0"}).options;
    EXPECT_TRUE(zero.rpc_wait);
    EXPECT_EQ(zero.rpc_wait_seconds, 0u);
    EXPECT_EQ(ScanCliWords({"--rpc-wait-seconds", "3600"}).options.rpc_wait_seconds, 3600u);
    EXPECT_EQ(ScanError({"--rpc-wait-seconds", "3601"}), "--rpc-wait-seconds out of range (max 3600)");
    // The conversion is unsigned, so -1 wraps to a huge number and ends in the same error as 3601.
    EXPECT_EQ(ScanError({"--rpc-wait-seconds", "-1"}), "--rpc-wait-seconds out of range (max 3600)");
    EXPECT_EQ(ScanError({"--rpc-wait-seconds", "x"}), "stoul");
    EXPECT_EQ(ScanError({"getblockcount", "--rpc-user"}), "missing value for --rpc-user");
    EXPECT_EQ(ScanError({"--network"}), "missing value for --network");
}

// The scan runs from left to right and stops at the help word, so the --rpc-port after it may lack
// a value or have a bad one. In the last check the bad port comes first and its error is raised
// before --help is seen.
TEST(CliOptionsTest, HelpStopsTheScanButEarlierErrorsWin) {
    EXPECT_TRUE(ScanCliWords({"getblockcount", "-h", "--rpc-port"}).help);
    EXPECT_TRUE(ScanCliWords({"--help", "--rpc-port", "x"}).help);
    EXPECT_EQ(ScanError({"--rpc-port", "x", "--help"}), "stoi");
}

TEST(CliOptionsTest, NetworkDefaultsForPortAndDataDirectory) {
    // If BRV_DATA_DIR were set, DefaultDataDir would return that one directory for every name and
    // the comparison below could not tell the networks apart.
    const CleanEnvironment env;
    struct Case {
        std::string network;
        uint16_t port;
        std::string data_name;
    };
    const std::vector<Case> cases = {
        {"mainnet", 19735, "mainnet"}, {"test", 29735, "testnet"}, {"reg", 18445, "regtest"},
        {"sig", 49735, "signet"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.network);
        CliOptions options;
        options.network = c.network;
        cli::ApplyNetworkDefaults(options);
        EXPECT_EQ(options.rpc_port, c.port);
        EXPECT_EQ(options.data_dir, cli::DefaultDataDir(c.data_name));
    }
    // The flags decide, not the values: the empty data_dir stays empty because has_data_dir says
    // it was given.
    CliOptions explicit_values;
    explicit_values.network = "regtest";
    explicit_values.rpc_port = 5;
    explicit_values.has_rpc_port = true;
    explicit_values.data_dir = "";
    explicit_values.has_data_dir = true;
    cli::ApplyNetworkDefaults(explicit_values);
    EXPECT_EQ(explicit_values.rpc_port, 5);
    EXPECT_EQ(explicit_values.data_dir, "");

    // A name that is not one of the accepted ones is refused, not read as mainnet, and leaves
    // the options as they were.
    for (const std::string name : {"bogus", "REGTEST", "regtset", ""}) {
        CliOptions unknown;
        unknown.network = name;
        try {
            cli::ApplyNetworkDefaults(unknown);
            ADD_FAILURE() << "accepted '" << name << "'";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), "unknown network: " + name);
        }
        // Both fields still hold their initial values, so the name must be judged before either is
        // written.
        EXPECT_EQ(unknown.rpc_port, 0);
        EXPECT_EQ(unknown.data_dir, "");
    }
}

TEST(CliOptionsTest, DefaultDataDirPrefersTheEnvironment) {
    CleanEnvironment env;
    std::error_code ec;
    // A host that has this directory may get another answer, so the fallback is checked just where
    // it is absent. The error_code form reports a failed lookup as false instead of throwing.
    if (!std::filesystem::is_directory("/var/lib/brivane/regtest", ec)) {
        EXPECT_EQ(cli::DefaultDataDir("regtest"), "data/regtest");
    }
    // A variable that is set but empty counts as not set.
    env.Set("BRV_DATA_DIR", "");
    if (!std::filesystem::is_directory("/var/lib/brivane/regtest", ec)) {
        EXPECT_EQ(cli::DefaultDataDir("regtest"), "data/regtest");
    }
    env.Set("BRV_DATA_DIR", "/some/where");
    // The directory is used as given; the network name is not appended to it.
    EXPECT_EQ(cli::DefaultDataDir("regtest"), "/some/where");
}

TEST(CliOptionsTest, ArgumentLookups) {
    const std::vector<std::string> args = {"--path=cmd", "a", "--path=", "--path=second"};
    // The search begins after the first word, which is the command, so "--path=cmd" is passed
    // over. The first match then wins: the empty "--path=" is returned, not "second".
    EXPECT_EQ(cli::FindPrefixedArg(args, "--path="), std::optional<std::string>(""));
    EXPECT_EQ(cli::FindPrefixedArg(args, "--none="), std::nullopt);
    EXPECT_EQ(cli::FindPrefixedArg({"--path=x"}, "--path="), std::nullopt);
    // Unlike the prefix search, this one does look at the first word, and it needs the whole word
    // to match.
    EXPECT_TRUE(cli::HasExactArg(args, "--path=cmd"));
    EXPECT_FALSE(cli::HasExactArg(args, "--path"));

    // Carriage returns and newlines are removed from the end in whatever mix they come, while the
    // pair inside the text and a trailing space stay.
    EXPECT_EQ(cli::StripTrailingNewlines("a\r\nb\r\n\n\r"), "a\r\nb");
    EXPECT_EQ(cli::StripTrailingNewlines("\r\n"), "");
    EXPECT_EQ(cli::StripTrailingNewlines("x "), "x ");
}

// ---- the real program ----

TEST(CliProgramTest, HelpPrintsTheUsageTextAndContactsNobody) {
    std::ostringstream usage;
    cli::WriteCliUsage(usage);
    const std::string text = usage.str();
    // Pins the length of the text, so adding or removing a usage line means changing this number
    // too.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 62);
    EXPECT_EQ(text.rfind("Usage: brivo-cli [options] <command> [params]\nCommands:\n", 0), 0u);
    EXPECT_NE(text.find("\n  --raw               Print raw JSON response\n"), std::string::npos);

    StubRpcServer server;
    // The second command line has a complete, working setup before -h and an option without its
    // value after it: the help must win over both the request and the missing value.
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"--help"},
          {"--rpc-port", std::to_string(server.port()), "getblockcount", "-h", "--rpc-port"}}) {
        const CliResult result = RunCli(words);
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.out, text);
        EXPECT_EQ(result.err, "");
    }
    EXPECT_TRUE(server.Requests().empty());
}

// These runs are not pointed at a stub. Comparing the whole of standard error also shows that no
// connection was tried and failed, since that would add a "[socket]" line.
TEST(CliProgramTest, OptionErrorsExitWithStatusOne) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "brivo-cli: missing command\n"},
        {{"--rpc-port", "70000", "getblockcount"}, "brivo-cli: --rpc-port out of range\n"},
        {{"--rpc-wait-seconds", "3601", "getblockcount"}, "brivo-cli: --rpc-wait-seconds out of range (max 3600)\n"},
        {{"getblockcount", "--rpc-user"}, "brivo-cli: missing value for --rpc-user\n"},
    };
    for (const auto& [words, err] : cases) {
        const CliResult result = RunCli(words);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.err, err);
        EXPECT_EQ(result.out, "");
    }
}

TEST(CliProgramTest, UnknownNetworkIsRefusedBeforeAnythingIsSent) {
    // A stub node on the given port would see any request a wrongly accepted name let through.
    StubRpcServer server;
    const TempDir dir;
    // The port and directory are both given, so no default is needed from the network name, and it
    // still has to be checked.
    const CliResult result = RunCli({"--network", "regtset", "--rpc-port", std::to_string(server.port()),
                                     "--data-dir", dir.path().string(), "getblockcount"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "brivo-cli: unknown network: regtset\n");
    EXPECT_TRUE(server.Requests().empty());
}

TEST(CliProgramTest, StoppedNodeFailsAfterOneLoudAttemptOrAQuietWait) {
    const std::string port = std::to_string(FreeLoopbackPort());
    const TempDir dir;
    const std::vector<std::string> base = {"--network", "regtest", "--data-dir", dir.path().string(), "--rpc-port",
                                           port, "getblockcount"};

    const CliResult once = RunCli(base);
    EXPECT_EQ(once.exit_code, 1);
    EXPECT_EQ(once.err.rfind("[socket] connect(127.0.0.1:" + port + ") ", 0), 0u) << once.err;
    // Two lines: the socket error of the single attempt and the closing message. While waiting,
    // the first of them is left out.
    EXPECT_EQ(std::count(once.err.begin(), once.err.end(), '\n'), 2);
    EXPECT_TRUE(once.err.ends_with("\nbrivo-cli: failed to connect to RPC server\n")) << once.err;

    std::vector<std::string> waiting = base;
    // The seconds go last so that back() can replace them for the zero case further down.
    waiting.insert(waiting.end(), {"--rpc-wait-seconds", "2"});
    const auto start = std::chrono::steady_clock::now();
    const CliResult waited = RunCli(waiting);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(waited.exit_code, 1);
    EXPECT_EQ(waited.err, "brivo-cli: failed to connect to RPC server\n");
    // Slightly under the two seconds asked for, to allow for timer rounding; the upper bound
    // leaves three more for starting the process and a slow machine.
    EXPECT_GE(elapsed, std::chrono::milliseconds(1900));
    EXPECT_TRUE(WithinStated(elapsed, std::chrono::seconds(2) + std::chrono::seconds(3)));

    // A zero budget is one quiet attempt.
    waiting.back() = "0";
    const CliResult zero = RunCli(waiting);
    EXPECT_EQ(zero.exit_code, 1);
    EXPECT_EQ(zero.err, "brivo-cli: failed to connect to RPC server\n");
}

TEST(CliProgramTest, WaitingClientConnectsOnceTheServerComesUp) {
    const TempDir dir;
    // Find a free port, let the client start waiting on it, then bring the server up there.
    const uint16_t port = FreeLoopbackPort();
    CliRun run;
    run.words = {"--network", "regtest", "--data-dir", dir.path().string(), "--rpc-port", std::to_string(port),
                 "--rpc-wait", "getblockcount"};
    // Constructed directly because RunCli would block until the client ended, and the server has
    // to come up while it is still running.
    CliProcess client(run);
    // Long enough for the first attempt to find nobody listening, so the result below comes from a
    // retry.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    const StubRpcServer server(HttpReply(R"({"id":"cli-1","jsonrpc":"2.0","result":7})"), port);
    // The default wait of 30 seconds is longer than the 20 second limit of CliRun, so a client
    // that did not notice the server would make this throw.
    const CliResult result = client.Wait();
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "7\n");
    EXPECT_EQ(result.err, "");
    // The failed attempts reached no server and the request was not repeated after the answer.
    EXPECT_EQ(server.Requests().size(), 1u);
}

}  // namespace
}  // namespace brivane::test
