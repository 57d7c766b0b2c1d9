// End-to-end tests of what brivod does to its data directory before the node runs: one node per
// directory, leftovers of killed writes, a damaged peers-cache version, and the start-up lines of
// --enable-upnp and of a configuration path that is a directory.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "brivod_process.h"
#include "test_support.h"

namespace brivane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kEndOfStartUp = "[brivod] warn: no seed connections succeeded; waiting for inbound peers\n";

// Size, modification time and content of every entry below `root` (links not followed).
std::map<std::string, std::string> Snapshot(const fs::path& root) {
    std::map<std::string, std::string> state;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        struct stat st {};
        ::lstat(entry.path().c_str(), &st);
        std::string record = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                             std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
        if (S_ISREG(st.st_mode)) {
            record += " " + ReadFileText(entry.path());
        }
        state[fs::relative(entry.path(), root).string()] = record;
    }
    return state;
}

// The snapshot once the running node has stopped writing: its main loop goes on logging for a
// moment after the start-up banner, and those lines are its own, not the second node's.
std::map<std::string, std::string> SettledSnapshot(const fs::path& root) {
    auto state = Snapshot(root);
    for (int i = 0; i < 60; ++i) {
        std::this_thread::sleep_for(500ms);
        auto next = Snapshot(root);
        if (next == state) break;
        state = std::move(next);
    }
    return state;
}

std::size_t CountOf(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

class BrivodDataDirTest : public ::testing::Test {
protected:
    BrivodDataDirTest() : data_dir_(dir_.path() / "node"), log_path_(data_dir_ / "debug.log") {}

    // Regtest on ports of its own, with the debug log inside the data directory.
    std::vector<std::string> Arguments(std::vector<std::string> extra = {}) const {
        std::vector<std::string> arguments = {"--network",  "regtest",
                                              "--data-dir", data_dir_.string(),
                                              "--rpc-port", std::to_string(FreeLoopbackPort()),
                                              "--p2p-port", std::to_string(FreeLoopbackPort()),
                                              "--debug-log", log_path_.string()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return arguments;
    }

    // Starts a node in `cwd` and waits until its start-up is over and the main loop runs.
    std::unique_ptr<BrivodProcess> StartNode(const fs::path& cwd, std::vector<std::string> extra = {}) {
        fs::create_directories(cwd);
        auto process = std::make_unique<BrivodProcess>(Arguments(std::move(extra)), std::vector<std::string>{}, cwd);
        EXPECT_TRUE(process->WaitForText(cwd / "stdout.txt", kEndOfStartUp, kStartLimit))
            << process->out() << process->err();
        return process;
    }

    TempDir dir_;
    fs::path data_dir_;
    fs::path log_path_;
};

TEST_F(BrivodDataDirTest, SecondNodeOnTheSameDirectoryExitsAndChangesNothing) {
    auto first = StartNode(dir_.path() / "first");
    ASSERT_FALSE(first->WaitForExit(0ms)) << first->err();
    const auto before = SettledSnapshot(data_dir_);
    ASSERT_TRUE(before.count("blocks.dat")) << first->err();

    const fs::path second_cwd = dir_.path() / "second";
    fs::create_directories(second_cwd);
    BrivodProcess second(Arguments(), {}, second_cwd);
    ASSERT_TRUE(second.WaitForExit(kStartLimit));
    EXPECT_EQ(second.exit_code(), 1);
    EXPECT_EQ(second.err(), "[brivod] fatal: data directory " + data_dir_.string() + " is in use by another process\n");
    EXPECT_EQ(second.out(), "");
    // Not a byte of the directory changed, the debug log (which lives in it) included.
    EXPECT_EQ(Snapshot(data_dir_), before);
    EXPECT_EQ(CountOf(ReadFileText(log_path_), "---- brivod debug log started "), 1u);

    std::this_thread::sleep_for(300ms);
    ASSERT_FALSE(first->WaitForExit(0ms)) << "the first node ended: " << first->err();
    ExpectStopsOnSigterm(*first);

    // Once the first is gone the directory is free again.
    auto third = StartNode(dir_.path() / "third");
    ExpectStopsOnSigterm(*third);
}

TEST_F(BrivodDataDirTest, StaleTemporariesOfKilledWritesAreRemovedAndLookAlikesKept) {
    fs::create_directories(data_dir_);
    const std::vector<std::string> stale = {"utxo.dat.tmp.4194999.81234567890.0", "peers.json.tmp.12.34.56",
                                            "p2p_identity.dilithium.tmp.1.2.3"};
    const std::vector<std::string> kept = {"utxo.dat.tmp.1.2", "utxo.dat.tmp.1.2.3.4", "utxo.dat.tmp.1.2.x",
                                           "utxo.dat.tmp.-1.2.3", "backup.tmp", "notes.tmp.a.b.c"};
    for (const auto& name : stale) WriteFileText(data_dir_ / name, std::string(4096, 's'));
    for (const auto& name : kept) WriteFileText(data_dir_ / name, "keep");

    auto process = StartNode(dir_.path() / "run");
    ExpectStopsOnSigterm(*process);
    const std::string log = ReadFileText(log_path_);
    for (const auto& name : stale) {
        EXPECT_FALSE(fs::exists(data_dir_ / name)) << name;
        EXPECT_NE(log.find("] [DEBUG] Removed stale temporary file " + (data_dir_ / name).string() + "\n"),
                  std::string::npos)
            << name;
    }
    for (const auto& name : kept) EXPECT_EQ(ReadFileText(data_dir_ / name), "keep") << name;
}

TEST_F(BrivodDataDirTest, DamagedPeersVersionOnlyResetsTheCache) {
    // A directory in place of the version file: start-up goes on with version 0.
    fs::create_directories(data_dir_ / "peers.version" / "inner");
    auto first = StartNode(dir_.path() / "first");
    ExpectStopsOnSigterm(*first);
    EXPECT_NE(first->out().find("[brivod] info: resetting peers cache after protocol/protocol-id change (0 -> 5)\n"),
              std::string::npos)
        << first->out();
    EXPECT_EQ(first->err().find("fatal"), std::string::npos) << first->err();
    EXPECT_TRUE(fs::is_directory(data_dir_ / "peers.version" / "inner"));

    // A planted link: never read or written through; the new version replaces the link.
    fs::remove_all(data_dir_ / "peers.version");
    const fs::path outside = dir_.path() / "outside.txt";
    WriteFileText(outside, "5\n");
    fs::create_symlink(outside, data_dir_ / "peers.version");
    auto second = StartNode(dir_.path() / "second");
    ExpectStopsOnSigterm(*second);
    EXPECT_NE(second->out().find("[brivod] info: resetting peers cache after protocol/protocol-id change (0 -> 5)\n"),
              std::string::npos)
        << second->out();
    EXPECT_EQ(ReadFileText(outside), "5\n");
    EXPECT_FALSE(fs::is_symlink(data_dir_ / "peers.version"));
    EXPECT_EQ(ReadFileText(data_dir_ / "peers.version"), "5\n");
}

TEST_F(BrivodDataDirTest, UpnpRequestReportsThatNoGatewayWasFound) {
    auto process = StartNode(dir_.path() / "run", {"--enable-upnp"});
    ExpectStopsOnSigterm(*process);
    const std::string out = process->out();
    const auto upnp = out.find("[brivod] info: UPnP mapping requested but no compatible gateway was found\n");
    ASSERT_NE(upnp, std::string::npos) << out;
    // Before the seed connections, whose summary ends start-up.
    EXPECT_LT(upnp, out.find(kEndOfStartUp));

    auto without = StartNode(dir_.path() / "without");
    ExpectStopsOnSigterm(*without);
    EXPECT_EQ(without->out().find("UPnP"), std::string::npos) << without->out();
}

TEST_F(BrivodDataDirTest, ConfigPathThatIsADirectoryIsAFatalError) {
    const fs::path conf = dir_.path() / "conf-dir";
    fs::create_directories(conf);
    BrivodProcess process(Arguments({"--conf", conf.string()}), {}, dir_.path());
    ASSERT_TRUE(process.WaitForExit(kStartLimit));
    EXPECT_EQ(process.exit_code(), 1);
    EXPECT_EQ(process.err(), "[brivod] fatal: failed to open config file: " + conf.string() + "\n");
    EXPECT_FALSE(fs::exists(data_dir_));
}

}  // namespace
}  // namespace brivane::test
