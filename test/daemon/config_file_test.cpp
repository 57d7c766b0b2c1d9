/*
 * Checks how configuration text turns into Options, from a single line up to a file on disk. The
 * first tests take the line splitter and the key normaliser on their own; the later ones go
 * through ApplyText, which feeds a string to ApplyConfigStream under the name node.conf. An
 * unknown key is expected to leave a warning and let reading go on, while a bad value is expected
 * to end it with a std::runtime_error carrying path and line. The last test alone goes through
 * ReadConfigFile.
 */
#include "daemon/config_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>

#include "daemon/options.h"
#include "test_support.h"

namespace brivane::daemon {
namespace {

TEST(ConfigLineTest, SplitsKeyAndValue) {
    const struct {
        const char* line;
        const char* key;
        const char* value;
    } cases[] = {
        {"rpcuser alice", "rpcuser", "alice"},
        {"rpc-user = bob", "rpc-user", "bob"},
        {"rpcuser=carol", "rpcuser", "carol"},
        {"  datadir =  /srv/node  # trailing comment", "datadir", "/srv/node"},
        {"walletpass=a b c", "walletpass", "a b c"},
        {"connect=1.2.3.4:5=6", "connect", "1.2.3.4:5=6"},
        {"disable_wallet", "disable_wallet", "1"},
        {"disablewallet=", "disablewallet", "1"},
        {"seednode =", "seednode", "1"},
        {"network regtest\r", "network", "regtest"},
    };
    for (const auto& c : cases) {
        const auto entry = SplitConfigLine(c.line);
        ASSERT_TRUE(entry.has_value()) << c.line;
        EXPECT_EQ(entry->first, c.key) << c.line;
        EXPECT_EQ(entry->second, c.value) << c.line;
    }
    // Lines with nothing to apply give no entry at all, rather than one with an empty key; a lone
    // carriage return counts as blank, as in a file with CRLF line ends.
    for (const char* blank : {"", "   ", "# only a comment", "  \t# indented comment", "\r"}) {
        EXPECT_FALSE(SplitConfigLine(blank).has_value()) << '"' << blank << '"';
    }
}

TEST(ConfigLineTest, NormalisesKeys) {
    EXPECT_EQ(NormalizeConfigKey("RPC_USER"), "rpcuser");
    EXPECT_EQ(NormalizeConfigKey("rpc-user"), "rpcuser");
    EXPECT_EQ(NormalizeConfigKey("Require-Auth_Transport"), "requireauthtransport");
}

// Starts from default Options, so a field the text does not mention keeps its default. A failure
// passes through as an exception, and *warnings is then left untouched.
Options ApplyText(const std::string& text, std::string* warnings = nullptr) {
    Options options;
    std::istringstream in(text);
    std::ostringstream warning_stream;
    ApplyConfigStream(in, "node.conf", options, warning_stream);
    if (warnings != nullptr) {
        *warnings = warning_stream.str();
    }
    return options;
}

TEST(ConfigFileTest, AppliesKeysAndAliases) {
    const Options options = ApplyText(
        "# settings\n"
        "network=regtest\n"
        "DataDirectory /srv/brivo\n"
        "rpcuser alice\n"
        "rpcpassword = s3cret\n"
        "port 4000\n"
        "rpc_port=4001\n"
        "disable_wallet\n"
        "encryptionrequired yes\n"
        "requireauthtransport off\n"
        "mempoollimitmb=50\n"
        "mempoolpersist=0\n"
        "feeestimatordecay=0.5\n"
        "rpcgbtrate 7\n"
        "connect a:1\n"
        "connectpeer b:2\n"
        "rpcallowip 10.0.0.1\n"
        "rpcallowip 10.0.0.2\n"
        "wallet=/srv/w.dat\n");
    EXPECT_EQ(options.network, "regtest");
    EXPECT_EQ(options.data_dir, "/srv/brivo");
    EXPECT_EQ(options.rpc_user, "alice");
    EXPECT_EQ(options.rpc_pass, "s3cret");
    EXPECT_EQ(options.p2p_port, 4000);
    // The _set flags are checked beside the values because a value alone cannot tell a configured
    // option from a default: "requireauthtransport off" must give false and still count as set.
    EXPECT_TRUE(options.p2p_port_set);
    EXPECT_EQ(options.rpc_port, 4001);
    EXPECT_TRUE(options.rpc_port_set);
    EXPECT_TRUE(options.disable_wallet);
    EXPECT_TRUE(options.require_encryption);
    EXPECT_FALSE(options.require_authenticated_transport);
    EXPECT_TRUE(options.require_authenticated_transport_set);
    EXPECT_EQ(options.mempool_limit_mb, 50u);
    EXPECT_FALSE(options.mempool_persist);
    EXPECT_DOUBLE_EQ(options.fee_estimator_decay, 0.5);
    EXPECT_EQ(options.rpc_gbt_rate, 7u);
    // Repeatable keys append in file order, and both spellings, connect and connectpeer, feed the
    // same list.
    EXPECT_EQ(options.connect_peers, (std::vector<std::string>{"a:1", "b:2"}));
    EXPECT_EQ(options.rpc_allow_ips, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
    EXPECT_EQ(options.wallet_path, "/srv/w.dat");
    EXPECT_TRUE(options.wallet_path_set);
}

TEST(ConfigFileTest, LaterLinesWinAndConfKeysOnlyStoreThePath) {
    // Nothing creates /elsewhere.conf, yet applying the text must succeed: the path is stored, not
    // read.
    const Options options = ApplyText("rpcport 1000\nrpcport 2000\nconf /elsewhere.conf\n");
    EXPECT_EQ(options.rpc_port, 2000);
    EXPECT_EQ(options.conf_path, "/elsewhere.conf");
}

TEST(ConfigFileTest, UnknownKeyWarnsWithTheKeyAsWrittenAndGoesOn) {
    std::string warnings;
    const Options options = ApplyText("Rpc-Colour blue\nrpcuser dave\n", &warnings);
    EXPECT_EQ(warnings, "[brivod] warn: unknown config key 'Rpc-Colour'\n");
    EXPECT_EQ(options.rpc_user, "dave");
}

TEST(ConfigFileTest, CommandLineOnlySettingsAreUnknownKeys) {
    std::string warnings;
    // Were these keys honoured, the bare enableupnp would read as "1" and rpcrequireauth would be
    // switched off; the two unchanged fields show that neither line took effect.
    const Options options = ApplyText("enableupnp\nrpcrequireauth 0\nnoconf\n", &warnings);
    EXPECT_FALSE(options.enable_upnp);
    EXPECT_TRUE(options.rpc_require_auth);
    EXPECT_EQ(warnings,
              "[brivod] warn: unknown config key 'enableupnp'\n"
              "[brivod] warn: unknown config key 'rpcrequireauth'\n"
              "[brivod] warn: unknown config key 'noconf'\n");
}

TEST(ConfigFileTest, FailuresNameThePathAndLine) {
    // Comments and empty lines count towards the line number, hence 3 in the first row. The stoi,
    // stoull, stod and stoul endings are the what() texts of libstdc++'s conversion exceptions.
    // std::stoul itself accepts both "-5", which it wraps round, and "0", so those rows need a
    // check beyond the conversion.
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"# first\n\nrpcport abc\n", "node.conf:3: stoi"},
        {"seednode maybe\n", "node.conf:1: invalid boolean value: maybe"},
        {"p2pport 70000\n", "node.conf:1: port out of range: 70000 (expected 0-65535)"},
        {"rpcuser x\r\nmempoolexpiryseconds soon\r\n", "node.conf:2: stoull"},
        {"feeestimatordecay slow\n", "node.conf:1: stod"},
        {"mempoollimitmb -5\n", "node.conf:1: stoul"},
        {"mempoollimitmb=0\n", "node.conf:1: stoul"},
    };
    for (const auto& c : cases) {
        // std::invalid_argument is not a std::runtime_error, so a conversion error that escaped
        // without being rethrown with its path and line would miss this handler and fail the test.
        try {
            ApplyText(c.text);
            ADD_FAILURE() << "accepted " << c.text;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.expected);
        }
    }
}

TEST(ConfigFileTest, DirectoryAtTheConfigPathCannotBeOpened) {
    test::TempDir dir;
    const std::string path = (dir.path() / "brivane.conf").string();
    // On Linux a directory can be opened for reading and only the reads fail, which would look
    // like an empty file.
    std::filesystem::create_directories(path);
    Options options;
    std::ostringstream warnings;
    try {
        ReadConfigFile(path, options, warnings);
        ADD_FAILURE() << "a directory was read as an empty configuration";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "failed to open config file: " + path);
    }
}

}  // namespace
}  // namespace brivane::daemon
