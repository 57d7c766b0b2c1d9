// A node started by a test program ends with it, even when the program dies without running a
// destructor (a sanitizer abort, a crash, the test runner's time-out): otherwise the node would
// hold its ports and data directory and keep a core busy after the run has ended.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "brivod_process.h"
#include "test_support.h"
#include "test_util/time_scale.h"

namespace brivane::test {
namespace {

// Running, as opposed to gone or a zombie nobody has reaped yet.
bool Runs(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_field;
    std::string name;
    char state = 'X';
    if (!(stat >> pid_field >> name >> state)) return false;
    return state != 'Z' && state != 'X';
}

TEST(BrivodProcessTest, ANodeDiesWithTheTestProgramThatStartedIt) {
    const TempDir dir;
    int to_parent[2];
    ASSERT_EQ(::pipe(to_parent), 0);
    // The stand-in for a test program: it starts a node and is then killed, so no destructor
    // of its own ever stops the node.
    const pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        ::close(to_parent[0]);
        pid_t node = -1;
        try {
            auto* process = new BrivodProcess(
                {"--network", "regtest", "--data-dir", (dir.path() / "node").string(), "--disable-wallet",
                 "--rpc-port", std::to_string(FreeLoopbackPort()), "--p2p-port", std::to_string(FreeLoopbackPort())},
                {}, dir.path());
            node = process->pid();
        } catch (...) {
            ::_exit(2);
        }
        if (::write(to_parent[1], &node, sizeof(node)) != static_cast<ssize_t>(sizeof(node))) ::_exit(1);
        for (;;) ::pause();
    }
    ::close(to_parent[1]);
    pid_t node = -1;
    const bool reported = ::read(to_parent[0], &node, sizeof(node)) == static_cast<ssize_t>(sizeof(node));
    ::close(to_parent[0]);
    // Let the node get going (past exec and into its start-up) before its program dies.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(program, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(program, &status, 0), program);
    ASSERT_TRUE(reported);
    ASSERT_GT(node, 0);

    const auto deadline = std::chrono::steady_clock::now() + Scaled(std::chrono::seconds(5));
    while (Runs(node) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const bool still_runs = Runs(node);
    if (still_runs) ::kill(node, SIGKILL);  // not ours to reap: it belongs to the init process now
    EXPECT_FALSE(still_runs) << "the node outlived the program that started it";
}

}  // namespace
}  // namespace brivane::test
