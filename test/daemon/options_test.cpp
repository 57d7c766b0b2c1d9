/*
 * Checks how ParseOptionArguments builds an Options from built-in defaults, a configuration file,
 * BRV_* variables and the command line, each source overriding the ones before it. A test writes
 * files into the fixture's directory, sets variables, then parses and compares either the fields
 * or the exact exception text. The chosen network decides the ports, the data directory and the
 * transport default. Parsing also selects that network globally, outside the Options object, so
 * that state carries over from one parse to the next.
 */
#include "daemon/options.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/current_network.h"
#include "config/network_config.h"
#include "config/network_id.h"
#include "daemon/option_env.h"
#include "test_support.h"

namespace brivane::daemon {
namespace {

using config::NetworkConfigFor;
using config::NetworkId;
namespace fs = std::filesystem;

// Every test runs in an empty working directory (so no stray brivane.conf is read) with no
// BRV_* variable set.
class OptionsTest : public ::testing::Test {
protected:
    OptionsTest() : cwd_(dir_.path()) {}

    // Each call starts from a new Options, so two parses in one test share only the files, the
    // variables and the selected network. A false return is the help case and counts as a failure
    // here; an exception leaves the helper and fails the test.
    Options Parse(const std::vector<std::string>& arguments) {
        Options options;
        EXPECT_TRUE(ParseOptionArguments(arguments, options));
        return options;
    }

    // The exception text of a parse that must fail.
    std::string ParseError(const std::vector<std::string>& arguments) {
        Options options;
        try {
            // The result is ignored, so a help request, which returns false without throwing, also
            // ends in the failure below. Catching std::exception covers both the parser's own
            // errors and those of the standard number conversions.
            ParseOptionArguments(arguments, options);
        } catch (const std::exception& e) {
            return e.what();
        }
        ADD_FAILURE() << "parse succeeded";
        return {};
    }

    // Returns the full path under the temporary directory. Tests pass it to --conf and expect the
    // same text as the prefix of error messages.
    fs::path Write(const std::string& name, const std::string& text) {
        const fs::path path = dir_.path() / name;
        test::WriteFileText(path, text);
        return path;
    }

    // The order of these members matters: cwd_ is built from the path of dir_, so dir_ has to come
    // first, and it is destroyed last, after cwd_ has gone.
    test::TempDir dir_;
    test::CleanEnvironment env_;
    test::ScopedWorkingDirectory cwd_;
};

TEST_F(OptionsTest, DefaultsFollowMainnet) {
    const Options options = Parse({});
    const auto& mainnet = NetworkConfigFor(NetworkId::mainnet);
    EXPECT_EQ(options.network, "mainnet");
    // Parsing with no arguments still selects a network, so this holds whatever an earlier test
    // left selected.
    EXPECT_EQ(config::CurrentNetworkConfig().network_id, NetworkId::mainnet);
    EXPECT_TRUE(options.require_authenticated_transport);
    EXPECT_EQ(options.rpc_port, mainnet.rpc_port);
    EXPECT_EQ(options.p2p_port, mainnet.p2p_port);
    // The port has a value although no source gave one; the flag is what tells a default from a
    // choice.
    EXPECT_FALSE(options.rpc_port_set);
    // The default directory is relative, so it depends on the working directory of the process.
    // The wallet, block, snapshot and pool paths are all built from it.
    const fs::path data("data/mainnet");
    EXPECT_EQ(options.data_dir, data.string());
    EXPECT_EQ(options.wallet_path, (data / "wallet.dat").string());
    EXPECT_EQ(options.blocks_path, (data / "blocks.dat").string());
    EXPECT_EQ(options.utxo_path, (data / "utxo.dat").string());
    EXPECT_EQ(options.mempool_persist_path, (data / "mempool.json").string());
    EXPECT_EQ(options.rpc_bind, "127.0.0.1");
    EXPECT_TRUE(options.rpc_require_auth);
    EXPECT_EQ(options.log_level, "debug");
    EXPECT_EQ(options.mempool_limit_mb, 300u);
    // In days this is 14, at 86,400 seconds each.
    EXPECT_EQ(options.mempool_expiry_seconds, 1209600u);
    EXPECT_EQ(options.mempool_rebroadcast_seconds, 1800u);
    EXPECT_TRUE(options.mempool_persist);
    EXPECT_EQ(options.mempool_persist_interval_seconds, 60u);
    EXPECT_DOUBLE_EQ(options.fee_estimator_decay, 0.95);
    EXPECT_EQ(options.fee_estimator_samples, 512u);
    EXPECT_EQ(options.rpc_gbt_rate, 5u);
    EXPECT_EQ(options.rpc_submit_rate, 10u);
}

TEST_F(OptionsTest, NetworkSelectsPortsDataDirectoryAndTransportDefault) {
    const Options regtest = Parse({"--network", "regtest"});
    EXPECT_EQ(config::CurrentNetworkConfig().network_id, NetworkId::regtest);
    // The default differs by network: on for mainnet, off for regtest. That is why it can only be
    // settled once the network is known.
    EXPECT_FALSE(regtest.require_authenticated_transport);
    EXPECT_EQ(regtest.rpc_port, NetworkConfigFor(NetworkId::regtest).rpc_port);
    EXPECT_EQ(regtest.p2p_port, NetworkConfigFor(NetworkId::regtest).p2p_port);
    EXPECT_EQ(regtest.data_dir, (fs::path("data") / "regtest").string());

    // An explicit flag beats the network's default in both directions: on for regtest here, off
    // for mainnet in the next check.
    EXPECT_TRUE(Parse({"--network=regtest", "--require-authenticated-transport"}).require_authenticated_transport);
    EXPECT_FALSE(Parse({"--no-require-authenticated-transport"}).require_authenticated_transport);

    // The alias keeps its text but the directory uses the canonical name.
    const Options alias = Parse({"--network", "test"});
    EXPECT_EQ(alias.network, "test");
    EXPECT_EQ(alias.data_dir, (fs::path("data") / "testnet").string());

}

// A mistyped name is refused from whichever source it comes, before any network is selected;
// the text is the same for every source (no file and line prefix).
TEST_F(OptionsTest, UnknownNetworkNamesAreRefusedFromEverySource) {
    // Signet serves as a marker. It is neither the default nor named by a row, so finding it still
    // selected after a refusal proves that the failed parse selected nothing.
    config::SelectNetwork(NetworkId::signet);
    const fs::path conf = Write("typo.conf", "network = regtset\n");
    // A null variable leaves BRV_NETWORK alone, and an empty expected text marks the row that must
    // succeed. Network names are matched by case, unlike the boolean words: "Regtest" is refused.
    const struct {
        std::vector<std::string> arguments;
        const char* variable;
        std::string expected;
    } cases[] = {
        {{"--network", "regtset"}, nullptr, "unknown network: regtset"},
        {{"--network="}, nullptr, "unknown network: "},
        {{"--network", "Regtest"}, nullptr, "unknown network: Regtest"},
        {{}, "moonnet", "unknown network: moonnet"},
        {{"--conf", conf.string()}, nullptr, "unknown network: regtset"},
        // The command line wins over a bad variable and a bad file, as for every other option.
        {{"--conf", conf.string(), "--network", "reg"}, "moonnet", ""},
    };
    for (const auto& c : cases) {
        if (c.variable != nullptr) env_.Set("BRV_NETWORK", c.variable);
        if (c.expected.empty()) {
            // In this row the variable and the file both hold bad names, yet neither is reported,
            // because "reg" from the command line replaces them before the name is checked. "reg"
            // is an alias, so the directory is data/regtest.
            EXPECT_EQ(Parse(c.arguments).data_dir, (fs::path("data") / "regtest").string());
        } else {
            EXPECT_EQ(ParseError(c.arguments), c.expected);
            EXPECT_EQ(config::CurrentNetworkConfig().network_id, NetworkId::signet) << c.expected;
        }
        env_.Set("BRV_NETWORK", "");  // an empty variable counts as unset
        // The successful row leaves regtest selected, so the marker is set again before the next
        // row.
        config::SelectNetwork(NetworkId::signet);
    }
    // The selection is not part of the fixture and would otherwise stay on signet after this test.
    config::SelectNetwork(NetworkId::mainnet);
}

TEST_F(OptionsTest, WalletAndMempoolPathDerivation) {
    // With autoload off and no path given, the wallet path stays empty instead of becoming
    // wallet.dat under /srv/n. Code that reads the path has to expect an empty one.
    const Options skipped = Parse({"--no-wallet-autoload", "--data-dir", "/srv/n"});
    EXPECT_EQ(skipped.wallet_path, "");
    EXPECT_FALSE(skipped.wallet_path_set);

    // Switching autoload off removes only the derived path; one given by name is kept. The flag is
    // also accepted without its inner hyphens.
    const Options explicit_wallet = Parse({"--nowalletautoload", "--wallet", "/srv/w.dat"});
    EXPECT_EQ(explicit_wallet.wallet_path, "/srv/w.dat");
    EXPECT_TRUE(explicit_wallet.wallet_path_set);

    // Switching persistence off clears even a path that was given explicitly, so an empty path
    // stands for no persistence.
    EXPECT_EQ(Parse({"--no-mempool-persist", "--mempool-persist-path", "/x.json"}).mempool_persist_path, "");
    EXPECT_EQ(Parse({"--mempool-persist-path", "/x.json"}).mempool_persist_path, "/x.json");

    // The block store and snapshot follow the data directory whatever the environment says.
    env_.Set("BRV_BLOCKS_PATH", "/elsewhere/blocks.dat");
    const Options options = Parse({"--data-dir", "/srv/n"});
    EXPECT_EQ(options.blocks_path, (fs::path("/srv/n") / "blocks.dat").string());
    EXPECT_EQ(options.mempool_persist_path, (fs::path("/srv/n") / "mempool.json").string());
}

TEST_F(OptionsTest, LaterSourcesWin) {
    // Each source gets its own port (1111, 2222, 3333), so the result shows which one won. The
    // user name is only in the file and survives the other sources: overriding works per option,
    // not per source. A key may be separated from its value by a blank or by "=".
    const fs::path conf = Write("node.conf", "rpcport 1111\nrpcuser from-file\n");
    env_.Set("BRV_RPC_PORT", "2222");
    Options options = Parse({"--conf", conf.string(), "--rpc-port", "3333"});
    EXPECT_EQ(options.rpc_port, 3333);
    EXPECT_EQ(options.rpc_user, "from-file");

    options = Parse({"--conf", conf.string()});
    EXPECT_EQ(options.rpc_port, 2222);
    // A port from a variable counts as set, just like one from the command line.
    EXPECT_TRUE(options.rpc_port_set);

    env_.Set("BRV_RPC_PORT", "");  // empty counts as unset
    env_.Set("BRV_RPC_USER", "from-env");
    options = Parse({"--conf", conf.string()});
    EXPECT_EQ(options.rpc_port, 1111);
    EXPECT_EQ(options.rpc_user, "from-env");
    EXPECT_EQ(Parse({"--conf", conf.string(), "--rpc-user", "cli"}).rpc_user, "cli");
}

TEST_F(OptionsTest, ListsAccumulateOverSources) {
    // Both "connect" and "connectpeer" add to the same list, in file order.
    const fs::path conf = Write("node.conf", "connect file1:1\nrpcallowip 10.0.0.1\nconnectpeer file2:2\n");
    env_.Set("BRV_CONNECT_PEER", " \tenv0:3\n");
    // The plural variable is split at commas, each part is trimmed and blank parts are dropped, so
    // this text gives two peers, envA:4 and envB:5.
    env_.Set("BRV_CONNECT_PEERS", " envA:4 , ,envB:5 ,");
    // --conf stands after the first --connect-peer, yet the file's peers come first in the result.
    // The order follows the sources (file, singular variable, plural variable, command line), not
    // the position of --conf.
    const Options options = Parse({"--connect-peer", "cli:6", "--conf", conf.string(), "--rpc-allow-ip",
                                   "10.0.0.2", "--connect-peer=cli:7"});
    EXPECT_EQ(options.connect_peers,
              (std::vector<std::string>{"file1:1", "file2:2", "env0:3", "envA:4", "envB:5", "cli:6", "cli:7"}));
    EXPECT_EQ(options.rpc_allow_ips, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
}

TEST_F(OptionsTest, EnvironmentValues) {
    env_.Set("BRV_NETWORK", "regtest");
    env_.Set("BRV_DISABLE_WALLET", "Yes");
    env_.Set("BRV_RPC_REQUIRE_AUTH", "0");
    env_.Set("BRV_P2P_PORT", "4444");
    env_.Set("BRV_WALLET_PATH", "/w.dat");
    // The companion flag below becomes true even though the value is "off". It records that a
    // source spoke, which lets "off" hold against a network whose default is on.
    env_.Set("BRV_REQUIRE_AUTHENTICATED_TRANSPORT", "off");
    env_.Set("BRV_MEMPOOL_EXPIRY_SECONDS", "99");
    env_.Set("BRV_LOG_MAX_FILES", "3");
    const Options options = Parse({});
    EXPECT_EQ(options.network, "regtest");
    EXPECT_TRUE(options.disable_wallet);
    EXPECT_FALSE(options.rpc_require_auth);
    EXPECT_EQ(options.p2p_port, 4444);
    EXPECT_TRUE(options.p2p_port_set);
    EXPECT_EQ(options.wallet_path, "/w.dat");
    EXPECT_TRUE(options.wallet_path_set);
    EXPECT_TRUE(options.require_authenticated_transport_set);
    EXPECT_EQ(options.mempool_expiry_seconds, 99u);
    EXPECT_EQ(options.log_max_files, 3u);

    // On mainnet a variable that says "off" keeps authenticated transport off.
    env_.Set("BRV_NETWORK", "mainnet");
    EXPECT_FALSE(Parse({}).require_authenticated_transport);
}

TEST_F(OptionsTest, EnvironmentPortErrors) {
    // Port variables have messages of their own that name the variable, where the command line
    // gives "stoi" or quotes the number. 70000 and -1 convert and then fail the range; "port" does
    // not convert at all.
    const struct {
        const char* value;
        const char* expected;
    } cases[] = {
        {"70000", "invalid BRV_RPC_PORT (out of range)"},
        {"-1", "invalid BRV_RPC_PORT (out of range)"},
        {"port", "invalid BRV_RPC_PORT (expected 0-65535)"},
    };
    for (const auto& c : cases) {
        env_.Set("BRV_RPC_PORT", c.value);
        EXPECT_EQ(ParseError({}), c.expected) << c.value;
    }
}

TEST_F(OptionsTest, EnvironmentFirstFailureEndsParsing) {
    // BRV_SEED_NODE is read before BRV_MEMPOOL_LIMIT_MB.
    env_.Set("BRV_MEMPOOL_LIMIT_MB", "lots");
    // Both variables are now bad, so the message shows which one is read first.
    env_.Set("BRV_SEED_NODE", "maybe");
    EXPECT_EQ(ParseError({}), "invalid boolean value: maybe");
    // With a valid word here, parsing gets as far as the pool limit and reports that instead.
    env_.Set("BRV_SEED_NODE", "1");
    EXPECT_EQ(ParseError({}), "stoul");
    env_.Set("BRV_MEMPOOL_LIMIT_MB", "-5");
    EXPECT_EQ(ParseError({}), "stoul");
}

TEST_F(OptionsTest, CommandLineSpellingsAndValues) {
    // A token after an option that takes a value is never looked at as an option, so --wallet-pass
    // swallows "--not-an-option". Flags that contradict each other are applied from left to right.
    const Options options = Parse({"--disablewallet", "--no-wallet-load", "--rpc-read-only", "--allow-generate",
                                   "--enable-upnp", "--seed-node", "--require-encryption", "--allow-private-peers",
                                   "--unsafe-allow-remote", "--rpc-require-auth", "--no-mempool-persist",
                                   "--mempool-persist", "--wallet-pass", "--not-an-option", "--rpc-gbt-rate", "0",
                                   "--rpc-submit-rate=4294967295", "--fee-estimator-samples", "7",
                                   "--log-max-size-mb", "2", "--mining-address", "brv1xyz"});
    EXPECT_TRUE(options.disable_wallet);
    EXPECT_TRUE(options.no_wallet_autoload);
    EXPECT_TRUE(options.rpc_read_only);
    EXPECT_TRUE(options.allow_generate);
    EXPECT_TRUE(options.enable_upnp);
    EXPECT_TRUE(options.seed_node);
    EXPECT_TRUE(options.require_encryption);
    EXPECT_TRUE(options.allow_private_peers);
    EXPECT_TRUE(options.unsafe_allow_remote);
    EXPECT_TRUE(options.rpc_require_auth);
    EXPECT_TRUE(options.mempool_persist);  // the later flag wins
    EXPECT_EQ(options.wallet_pass, "--not-an-option");
    // Zero is a valid rate, whereas the same number is refused for --mempool-limit-mb.
    EXPECT_EQ(options.rpc_gbt_rate, 0u);
    // The largest 32-bit value is still taken; one more, 4294967296, is refused as "stoul".
    EXPECT_EQ(options.rpc_submit_rate, 4294967295u);
    EXPECT_EQ(options.fee_estimator_samples, 7u);
    EXPECT_EQ(options.log_max_size_mb, 2u);
    EXPECT_EQ(options.mining_address, "brv1xyz");
}

TEST_F(OptionsTest, CommandLineErrors) {
    // A token that starts with two hyphens is split at "=" before it is looked up. So
    // "--disable-wallet=1" sets a flag that takes no value, and the leftover "1" is then reported
    // as an unknown option. "-network=regtest" has a single hyphen and is reported whole.
    const struct {
        std::vector<std::string> arguments;
        const char* expected;
    } cases[] = {
        {{"--bogus"}, "unknown option: --bogus"},
        {{"-x"}, "unknown option: -x"},
        {{"regtest"}, "unknown option: regtest"},
        {{"--disable-wallet=1"}, "unknown option: 1"},
        {{"-network=regtest"}, "unknown option: -network=regtest"},
        {{"--network"}, "missing value for argument"},
        {{"--conf"}, "missing value for argument"},
        {{"--rpc-port", "abc"}, "stoi"},
        {{"--rpc-port", "70000"}, "port out of range: 70000 (expected 0-65535)"},
        {{"--p2p-port=-5"}, "port out of range: -5 (expected 0-65535)"},
        {{"--mempool-limit-mb", "big"}, "stoul"},
        {{"--mempool-limit-mb", "-5"}, "stoul"},
        {{"--mempool-limit-mb=0"}, "stoul"},
        {{"--mempool-rebroadcast-seconds", "x"}, "stoull"},
        {{"--fee-estimator-decay", "x"}, "stod"},
        {{"--rpc-gbt-rate", "4294967296"}, "stoul"},
    };
    for (const auto& c : cases) {
        // The first argument labels a failing row, so each row needs at least one.
        EXPECT_EQ(ParseError(c.arguments), c.expected) << c.arguments.front();
    }
}

// Values that convert but lie outside what the setting can honour stop start-up, naming the
// setting as the source spelled it, the value and the rule, whichever source gave it.
TEST_F(OptionsTest, ValuesOutsideTheirRangeAreRefusedFromEverySource) {
    const std::string kCount = "0 or more";
    const std::string kDecay = "0<r<1";
    const std::string kAddress =
        "one numeric IPv4 or IPv6 address in canonical form, such as 192.168.1.20 or ::1; no ranges or names";
    const std::string kPath = "a file path; --no-mempool-persist turns persistence off";
    // The values are picked at the edges of each rule. The decay excludes both 0 and 1, and "nan"
    // and "inf" convert as numbers but are still refused. "-60s" and " -1" show that the sign
    // counts despite trailing text or a leading blank. A range is refused whether its prefix
    // length is possible (/8) or not (/33).
    const struct {
        const char* option;
        // The file accepts keys with or without hyphens, and the message repeats the spelling
        // used, which is why the first row is hyphenated.
        const char* key;  // as written in the configuration file
        const char* env;  // empty: the environment cannot set it
        std::string value;
        // This refers to one of the strings above, so they have to stay declared before the table.
        const std::string& rule;
    } cases[] = {
        {"--fee-estimator-decay", "fee-estimator-decay", "", "0", kDecay},
        {"--fee-estimator-decay", "feeestimatordecay", "", "1", kDecay},
        {"--fee-estimator-decay", "feeestimatordecay", "", "2", kDecay},
        {"--fee-estimator-decay", "feeestimatordecay", "", "-0.5", kDecay},
        {"--fee-estimator-decay", "feeestimatordecay", "", "nan", kDecay},
        {"--fee-estimator-decay", "feeestimatordecay", "", "inf", kDecay},
        {"--mempool-expiry-seconds", "mempoolexpiryseconds", "BRV_MEMPOOL_EXPIRY_SECONDS", "-1", kCount},
        {"--mempool-rebroadcast-seconds", "mempoolrebroadcastseconds", "BRV_MEMPOOL_REBROADCAST_SECONDS", " -1",
         kCount},
        {"--mempool-persist-interval-seconds", "mempoolpersistintervalseconds",
         "BRV_MEMPOOL_PERSIST_INTERVAL_SECONDS", "-60s", kCount},
        {"--log-max-size-mb", "logmaxsizemb", "BRV_LOG_MAX_SIZE_MB", "-1", kCount},
        {"--log-max-files", "logmaxfiles", "BRV_LOG_MAX_FILES", "-1", kCount},
        {"--fee-estimator-samples", "feeestimatorsamples", "", "-1", kCount},
        {"--rpc-allow-ip", "rpcallowip", "", "garbage", kAddress},
        {"--rpc-allow-ip", "rpcallowip", "", "999.0.0.0/8", kAddress},
        {"--rpc-allow-ip", "rpcallowip", "", "10.0.0.1/33", kAddress},
        {"--rpc-allow-ip", "rpcallowip", "", "10.0.0.0/8", kAddress},
        {"--rpc-allow-ip", "rpcallowip", "", "010.0.0.1", kAddress},
        {"--rpc-allow-ip", "rpcallowip", "", "0:0:0:0:0:0:0:1", kAddress},
        {"--rpc-allow-ip", "rpcallowip", "", "::FFFF:127.0.0.1", kAddress},
        {"--rpc-allow-ip", "rpcallowip", "", "localhost", kAddress},
        {"--rpc-allow-ip", "rpcallowip", "", "fe80::1%", kAddress},
        {"--mempool-persist-path", "", "", "", kPath},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.option) + " '" + c.value + "'");
        // Builds the full message for one source. For --log-max-files and "-1" it reads: invalid
        // value for --log-max-files: '-1' (expected 0 or more).
        const auto error = [&](const std::string& name) {
            return "invalid value for " + name + ": '" + c.value + "' (expected " + c.rule + ")";
        };
        EXPECT_EQ(ParseError({c.option, c.value}), error(c.option));
        // An empty value in the file means "1" and an empty variable means unset, so only a
        // value with text reaches the rule from there.
        if (!c.value.empty() && c.value.front() != ' ') {
            // The file is written anew for each row and holds a single line, hence the ":1:" in
            // the expected text. A value with a leading blank is left out because that blank could
            // not be told from the one after "=".
            const fs::path conf = Write("bad.conf", std::string(c.key) + " = " + c.value + "\n");
            EXPECT_EQ(ParseError({"--conf", conf.string()}), conf.string() + ":1: " + error(c.key));
        }
        // An empty name marks a setting without a variable. The value " -1" does run here, and the
        // message has to quote it with its blank.
        if (*c.env != '\0' && !c.value.empty()) {
            env_.Set(c.env, c.value);
            EXPECT_EQ(ParseError({}), error(c.env));
            // Left set, the bad value would be read again by the later parses of this test,
            // including the one at the end that must succeed.
            env_.Set(c.env, "");
        }
    }

    // The edges that hold, and the reading of numbers the conversions keep.
    const Options options =
        Parse({"--fee-estimator-decay", "0.999", "--log-level", "WARNING", "--mempool-expiry-seconds", "+5",
               "--log-max-files", " 3 files", "--mempool-rebroadcast-seconds", "0",
               "--rpc-allow-ip", "10.0.0.1", "--rpc-allow-ip", "::1", "--rpc-allow-ip", "::ffff:127.0.0.1",
               "--rpc-allow-ip", "fe80::1%eth0", "--mempool-persist-path", "pool.json"});
    EXPECT_DOUBLE_EQ(options.fee_estimator_decay, 0.999);
    EXPECT_EQ(options.log_level, "WARNING");
    EXPECT_EQ(options.mempool_expiry_seconds, 5u);
    EXPECT_EQ(options.log_max_files, 3u);
    EXPECT_EQ(options.mempool_rebroadcast_seconds, 0u);
    // Addresses are stored as the text that was given, in the order of the options.
    EXPECT_EQ(options.rpc_allow_ips, (std::vector<std::string>{"10.0.0.1", "::1", "::ffff:127.0.0.1", "fe80::1%eth0"}));
    // A relative path given explicitly is kept as it is and not placed under the data directory.
    EXPECT_EQ(options.mempool_persist_path, "pool.json");
    // Persistence switched off still refuses an empty path rather than guessing what was meant.
    EXPECT_EQ(ParseError({"--no-mempool-persist", "--mempool-persist-path="}),
              "invalid value for --mempool-persist-path: '' (expected " + kPath + ")");
}

// The log level is taken as written from every source: a word that is not a level name is the
// debug log's business (it warns and logs at debug when a log is opened), never a start-up error.
TEST_F(OptionsTest, AnyLogLevelTextIsKeptFromEverySource) {
    // The key is written with an underscore here and without one in the second file; both set the
    // same option.
    const fs::path conf = Write("level.conf", "log_level = bogus\n");
    const fs::path bare = Write("bare.conf", "loglevel\n");
    const struct {
        std::vector<std::string> arguments;
        const char* env;  // BRV_LOG_LEVEL, or nullptr
        std::string expected;
    } cases[] = {
        {{"--log-level", "bogus"}, nullptr, "bogus"},
        {{"--log-level", ""}, nullptr, ""},
        {{"--log-level="}, nullptr, ""},
        {{"--conf", conf.string()}, nullptr, "bogus"},
        {{"--conf", bare.string()}, nullptr, "1"},  // a bare key reads as "1"
        {{}, "bogus", "bogus"},
        {{}, "", "debug"},  // an empty variable counts as unset
        {{"--log-level", "Info"}, "bogus", "Info"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        // Setting the variable in each row also wipes the value of the row before. Null and empty
        // both come out as unset.
        env_.Set("BRV_LOG_LEVEL", c.env == nullptr ? "" : c.env);
        // Empty text from the command line is kept as an empty level, while an empty variable
        // leaves the default, "debug".
        EXPECT_EQ(Parse(c.arguments).log_level, c.expected);
    }
}

TEST_F(OptionsTest, ConfigurationFileSelection) {
    // The default file in the working directory is read...
    Write("brivane.conf", "rpcuser default-file\n");
    // The default file is looked up by its bare name, so it is found only because the fixture made
    // its directory the working directory.
    EXPECT_EQ(Parse({}).rpc_user, "default-file");
    // ...unless --no-conf, wherever it appears, or --conf names another one.
    EXPECT_EQ(Parse({"--rpc-port", "1", "--no-conf"}).rpc_user, "");
    // The file names signet so that the regtest check below shows the command line winning over a
    // named file too. brivane.conf still exists from here on: when the missing file is named
    // further down, the empty user name shows that the default file is not used as a fallback.
    const fs::path other = Write("other.conf", "rpcuser other-file\nnetwork signet\n");
    const Options options = Parse({"--conf", other.string(), "--network", "regtest"});
    EXPECT_EQ(options.rpc_user, "other-file");
    EXPECT_EQ(options.network, "regtest");
    // A missing file, default or named, is skipped silently.
    EXPECT_EQ(Parse({"--conf", (dir_.path() / "missing.conf").string()}).rpc_user, "");
    // A file that exists but cannot be read is an error (root reads it regardless).
    if (::geteuid() != 0) {
        // Without its permissions the file exists but does not open, which separates this case
        // from the missing file that is skipped.
        const fs::path locked = Write("locked.conf", "rpcuser hidden\n");
        fs::permissions(locked, fs::perms::none);
        EXPECT_EQ(ParseError({"--conf", locked.string()}), "failed to open config file: " + locked.string());
    }
}

TEST_F(OptionsTest, ConfigurationFileErrorsNameTheFileAndLine) {
    Write("brivane.conf", "# node\nrpcuser x\n\nseednode perhaps\n");
    EXPECT_EQ(ParseError({}), "brivane.conf:4: invalid boolean value: perhaps");
}

TEST_F(OptionsTest, SecretsFromNamedVariables) {
    env_.Set("MY_RPC_SECRET", "from-variable");
    env_.Set("MY_WALLET_SECRET", "wallet-variable");
    // The option carries the name of a variable and not the secret, so the secret itself does not
    // appear among the arguments.
    Options options = Parse({"--rpc-pass-env", "MY_RPC_SECRET", "--wallet-pass-env", "MY_WALLET_SECRET"});
    EXPECT_EQ(options.rpc_pass, "from-variable");
    EXPECT_EQ(options.wallet_pass, "wallet-variable");

    // The direct option follows the named variable here and replaces what it supplied.
    options = Parse({"--rpc-pass-env", "MY_RPC_SECRET", "--rpc-pass", "explicit"});
    EXPECT_EQ(options.rpc_pass, "explicit");

    // A name that is not set is no error; the password just stays empty, so a misspelt name passes
    // without a message.
    EXPECT_EQ(Parse({"--rpc-pass-env", "UNSET_VARIABLE_FOR_TEST"}).rpc_pass, "");
}

TEST_F(OptionsTest, HelpStopsParsingWhereverItAppears) {
    // The last two rows would fail if they were parsed in order: one has an unknown option and a
    // bad port before --help, the other ends with a --conf that lacks its value. A plain false
    // return therefore proves that help is looked for first.
    const struct {
        std::vector<std::string> arguments;
    } cases[] = {
        {{"--help"}},
        {{"-h"}},
        {{"--bogus", "--rpc-port", "x", "--help"}},
        {{"--conf", "missing.conf", "-h", "--conf"}},
    };
    env_.Set("BRV_RPC_PORT", "not-a-port");  // never read: help comes first
    for (const auto& c : cases) {
        Options options;
        // This calls the parser directly because the fixture's Parse treats a false return as a
        // failure. An exception would fail the test as well.
        EXPECT_FALSE(ParseOptionArguments(c.arguments, options));
    }
}

TEST(UsageTextTest, HasFortyFourLines) {
    const std::string& text = UsageText();
    // Newlines are counted, so the last line needs one too. Adding or removing a line of the usage
    // text means changing this number.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 44);
    // Searching backwards from position 0 can only match at the very start, so this is a test for
    // the prefix.
    EXPECT_EQ(text.rfind("brivod options:\n", 0), 0u);
    // The leading newline ties the option to the start of a line, and the run of blanks fixes the
    // column where its description begins.
    EXPECT_NE(text.find("\n  --rpc-read-only           Restrict RPC"), std::string::npos);
}

}  // namespace
}  // namespace brivane::daemon
