// brivod given a setting it cannot honour: it must stop with the one fatal line before it writes
// anything, whichever source gave the value, instead of starting on something else.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "daemon/brivod_process.h"
#include "daemon/test_support.h"

namespace brivane::test {
namespace {

namespace fs = std::filesystem;

TEST(OptionRulesEndToEndTest, ARefusedValueStopsStartUpBeforeAnyFileIsWritten) {
    const TempDir dir;
    // An existing, empty data directory: the lock file, the cookie, the wallet and the chain
    // files would all land here.
    const fs::path data_dir = dir.path() / "node";
    fs::create_directories(data_dir);
    const fs::path log = dir.path() / "debug.log";
    WriteFileText(dir.path() / "decay.conf", "fee-estimator-decay = 1\n");
    const std::vector<std::string> base = {"--network",  "regtest",
                                           "--data-dir", data_dir.string(),
                                           "--debug-log", log.string(),
                                           "--rpc-port", std::to_string(FreeLoopbackPort()),
                                           "--p2p-port", std::to_string(FreeLoopbackPort())};
    const struct {
        std::vector<std::string> arguments;
        std::vector<std::string> env;
        std::string error;
    } cases[] = {
        {{"--mempool-expiry-seconds", "-1"},
         {},
         "invalid value for --mempool-expiry-seconds: '-1' (expected 0 or more)"},
        {{"--rpc-allow-ip", "999.0.0.0/8"},
         {},
         "invalid value for --rpc-allow-ip: '999.0.0.0/8' (expected one numeric IPv4 or IPv6 address in canonical "
         "form, such as 192.168.1.20 or ::1; no ranges or names)"},
        {{"--mempool-persist-path="},
         {},
         "invalid value for --mempool-persist-path: '' (expected a file path; --no-mempool-persist turns "
         "persistence off)"},
        {{}, {"BRV_LOG_MAX_FILES=-1"}, "invalid value for BRV_LOG_MAX_FILES: '-1' (expected 0 or more)"},
        {{"--conf", (dir.path() / "decay.conf").string()},
         {},
         (dir.path() / "decay.conf").string() + ":1: invalid value for fee-estimator-decay: '1' (expected 0<r<1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        std::vector<std::string> arguments = base;
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        BrivodProcess process(arguments, c.env, dir.path());
        ASSERT_TRUE(process.WaitForExit(kStartLimit)) << "brivod started";
        EXPECT_EQ(process.exit_code(), 1);
        EXPECT_EQ(process.err(), "[brivod] fatal: " + c.error + "\n");
        EXPECT_EQ(process.out(), "");
        EXPECT_TRUE(fs::is_empty(data_dir));
        EXPECT_FALSE(fs::exists(log));
    }
}

// A log level that is not a level name is no reason to refuse a start: with a debug log it warns
// once and logs at debug; without one the level is never looked at.
TEST(OptionRulesEndToEndTest, AnUnknownLogLevelStartsTheNodeAtDebug) {
    const std::string kWarning = "[brivod] warn: invalid log level: ";
    {
        const TempDir dir;
        const fs::path log = dir.path() / "logs" / "debug.log";
        RpcNode node({"--disable-wallet", "--debug-log", log.string()}, {"BRV_LOG_LEVEL=Bogus"});
        EXPECT_NE(node.process().err().find(kWarning + "Bogus (falling back to debug level)\n"), std::string::npos)
            << node.process().err();
        const std::string text = ReadFileText(log);
        EXPECT_NE(text.find("] [DEBUG] Debug log enabled at " + log.string() + "\n"), std::string::npos) << text;
        EXPECT_EQ(node.Stop(), 0);
    }
    {
        RpcNode node({"--disable-wallet", "--log-level", "bogus"});
        EXPECT_EQ(node.process().err().find(kWarning), std::string::npos) << node.process().err();
        EXPECT_EQ(node.Stop(), 0);
        EXPECT_EQ(node.process().err().find(kWarning), std::string::npos) << node.process().err();
    }
}

}  // namespace
}  // namespace brivane::test
