// brivod given a network name it does not know: it must stop before it writes anything, whichever
// source the name came from, instead of starting a node on another network.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "daemon/brivod_process.h"
#include "daemon/test_support.h"

namespace brivane::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(NetworkNameEndToEndTest, UnknownNameStopsStartUpBeforeAnyFileIsWritten) {
    const TempDir dir;
    const fs::path data_dir = dir.path() / "node";
    const fs::path log = dir.path() / "debug.log";
    WriteFileText(dir.path() / "typo.conf", "network regtset\n");
    // Reserved ports, so that a node that wrongly starts never touches a network's own ports.
    const std::vector<std::string> base = {"--data-dir",   data_dir.string(), "--debug-log", log.string(),
                                           "--rpc-port",   std::to_string(FreeLoopbackPort()),
                                           "--p2p-port",   std::to_string(FreeLoopbackPort())};
    const struct {
        std::vector<std::string> arguments;
        std::vector<std::string> env;
        std::string name;
    } cases[] = {
        {{"--network", "regtset"}, {}, "regtset"},
        {{}, {"BRV_NETWORK=moonnet"}, "moonnet"},
        {{"--conf", (dir.path() / "typo.conf").string()}, {}, "regtset"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments = base;
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        BrivodProcess process(arguments, c.env, dir.path());
        ASSERT_TRUE(process.WaitForExit(30s)) << "brivod started with network " << c.name;
        EXPECT_EQ(process.exit_code(), 1);
        EXPECT_EQ(process.err(), "[brivod] fatal: unknown network: " + c.name + "\n");
        EXPECT_EQ(process.out(), "");
        EXPECT_FALSE(fs::exists(data_dir)) << c.name;
        EXPECT_FALSE(fs::exists(log)) << c.name;
    }
}

}  // namespace
}  // namespace brivane::test
