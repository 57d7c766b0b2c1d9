// Crash safety of block processing: this test binary runs itself as a child that connects
// blocks (and now and then reorganises) and reports each connected block's hash on a pipe before
// going on; the parent kills it with SIGKILL at a random moment, restarts the chain state on
// the same directory and checks that nothing reported was lost and that the state is exactly
// what a replay from genesis gives.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "chain_processing_util.h"
#include "node/chain_state.h"

namespace brivane::node {
namespace {

constexpr const char* kDirEnv = "BRIVO_CHAIN_CRASH_DIR";
constexpr const char* kFdEnv = "BRIVO_CHAIN_CRASH_FD";

std::string BlocksPath(const std::string& dir) { return dir + "/blocks.dat"; }
std::string UtxoPath(const std::string& dir) { return dir + "/utxo.dat"; }

void Report(int fd, const std::string& hex) {
    const std::string line = hex + "\n";
    // One small write to a pipe is atomic; the parent sees whole lines only.
    ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
}

bool Submit(ChainState& chain, const primitives::CBlock& block, bool expect_connected) {
    std::string error;
    bool connected = false;
    EXPECT_TRUE(chain.ProcessBlock(block, &error, &connected)) << error;
    EXPECT_EQ(connected, expect_connected);
    return connected;
}

// The child's work; skipped when the test runs on its own.
TEST(ChainCrash, ConnectsUntilKilled) {
    const char* dir = std::getenv(kDirEnv);
    const char* fd_text = std::getenv(kFdEnv);
    if (dir == nullptr || fd_text == nullptr) GTEST_SKIP() << "runs only as the crash test's child";
    config::SelectNetwork(config::NetworkId::regtest);
    const int fd = std::atoi(fd_text);
    ChainState chain(BlocksPath(dir), UtxoPath(dir));
    std::string error;
    ASSERT_TRUE(chain.Initialize(&error)) << error;
    uint64_t tag = static_cast<uint64_t>(::getpid()) << 20;
    for (int i = 0; i < 5000; ++i) {
        const auto tip = chain.GetTipInfo();
        ASSERT_TRUE(tip.has_value());
        const auto height = static_cast<uint32_t>(tip->height);
        if (i % 4 == 3 && height > 0) {
            // Replace the tip by a two-block branch from its parent.
            const auto parent = chain.GetBlockIndexInfoAtHeight(height - 1);
            ASSERT_TRUE(parent.has_value());
            const auto a = test::BlockOn(parent->hash, parent->header.time, height, ++tag);
            const auto b = test::BlockOn(a.GetHash(), a.time, height + 1, ++tag);
            Submit(chain, a, false);
            if (Submit(chain, b, true)) Report(fd, test::HexOf(b));
        } else {
            const auto block = test::BlockOn(tip->hash, tip->header.time, height + 1, ++tag);
            if (Submit(chain, block, true)) Report(fd, test::HexOf(block));
        }
    }
}

TEST(ChainCrash, KilledAtRandomMomentsComesBackConsistent) {
    config::SelectNetwork(config::NetworkId::regtest);
    test::TempDir temp;
    const std::string dir = temp.File("node");
    {
        ChainState chain(BlocksPath(dir), UtxoPath(dir));
        ASSERT_TRUE(chain.Initialize(nullptr));
    }
    std::mt19937 rng(std::random_device{}());
    std::vector<std::string> reported;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            ::setenv(kDirEnv, dir.c_str(), 1);
            ::setenv(kFdEnv, std::to_string(fds[1]).c_str(), 1);
            ::execl("/proc/self/exe", "brivo_node_tests", "--gtest_filter=ChainCrash.ConnectsUntilKilled",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        ::usleep(static_cast<useconds_t>(std::uniform_int_distribution<int>(300'000, 1'500'000)(rng)));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // A child that ended on its own (a failed assertion) would not have been killed.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
        std::string text;
        char buf[4096];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
        ::close(fds[0]);
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) reported.push_back(line);

        ChainState chain(BlocksPath(dir), UtxoPath(dir));
        std::string error;
        ASSERT_TRUE(chain.Initialize(&error)) << error;
        const auto tip = chain.GetTipInfo();
        ASSERT_TRUE(tip.has_value());
        for (const std::string& hex : reported) ASSERT_TRUE(chain.FindBlockIndexInfo(hex).has_value()) << hex;
        if (!reported.empty()) {
            const auto last = chain.FindBlockIndexInfo(reported.back());
            EXPECT_FALSE(tip->chain_work < last->chain_work);
        }

        // The oracle: a chain state on a copy of blocks.dat alone replays from genesis.
        const std::string oracle_dir = temp.File("oracle" + std::to_string(round));
        std::filesystem::create_directories(oracle_dir);
        std::filesystem::copy_file(BlocksPath(dir), BlocksPath(oracle_dir));
        ChainState oracle(BlocksPath(oracle_dir), UtxoPath(oracle_dir));
        ASSERT_TRUE(oracle.Initialize(&error)) << error;
        EXPECT_EQ(oracle.GetTipInfo()->hash, tip->hash);
        EXPECT_TRUE(chain.CopyUTXOSet() == oracle.CopyUTXOSet());
        EXPECT_TRUE(chain.CopyRevealedPubkeySet() == oracle.CopyRevealedPubkeySet());

        // And it goes on accepting blocks.
        const auto next = test::BlockOn(tip->hash, tip->header.time, static_cast<uint32_t>(tip->height + 1),
                                        uint64_t{0xC0FFEE00} + static_cast<uint64_t>(round));
        EXPECT_TRUE(Submit(chain, next, true));
    }
    EXPECT_GT(reported.size(), 0u);
    config::SelectNetwork(config::NetworkId::mainnet);
}

}  // namespace
}  // namespace brivane::node
