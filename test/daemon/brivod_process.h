#ifndef BRIVANE_TEST_DAEMON_BRIVOD_PROCESS_H
#define BRIVANE_TEST_DAEMON_BRIVOD_PROCESS_H

// Runs the real brivod binary in a given working directory with a controlled environment
// (the parent's, minus every BRV_* variable, plus the test's), its standard output and error
// captured in files of that directory ("stdout.txt", "stderr.txt").

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "test_ports.h"
#include "test_util/child_process.h"
#include "test_support.h"

namespace brivane::test {

// Longest a start may take before a test counts the node as failed, and longest an orderly stop
// may take before it counts as hung. A node with a wallet creates or loads it at start and saves
// it on the way out: each an Argon2id derivation, memory-bound, a fraction of a second on an
// idle machine and over ten seconds on one loaded several times over its cores. A node that
// exits early is seen at once; only a hang waits this long.
inline constexpr std::chrono::milliseconds kStartLimit = std::chrono::minutes(2);
inline constexpr std::chrono::milliseconds kStopLimit = std::chrono::minutes(2);

// The node's own part of a child process: its program, its console files in `cwd` (which is
// also its working directory), and a wait for a line in a file it writes.
class BrivodProcess {
public:
    BrivodProcess(const std::vector<std::string>& arguments, const std::vector<std::string>& extra_env,
                  std::filesystem::path cwd)
        : cwd_(std::move(cwd)), child_(Command(arguments, extra_env, cwd_)) {}

    void Signal(int signal_number) { child_.Signal(signal_number); }

    // True once the process has ended (within `timeout`).
    bool WaitForExit(std::chrono::milliseconds timeout) { return child_.WaitForExit(timeout); }

    // Polls `file` until it contains `text`; false after `timeout` or when the process ended.
    // Waits until `text` appears in `file` at or after byte `from` (so that a line left by an
    // earlier run in the same file does not count).
    bool WaitForText(const std::filesystem::path& file, const std::string& text, std::chrono::milliseconds timeout,
                     std::size_t from = 0) {
        const auto appears = [&] {
            const std::string content = ReadFileText(file);
            return content.size() > from && content.find(text, from) != std::string::npos;
        };
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (appears()) {
                return true;
            }
            if (child_.Ended()) {
                return appears();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    pid_t pid() const { return child_.pid(); }
    bool exited_normally() const { return child_.exited_normally(); }
    int exit_code() const { return child_.exit_code(); }
    std::string out() const { return ReadFileText(cwd_ / "stdout.txt"); }
    std::string err() const { return ReadFileText(cwd_ / "stderr.txt"); }

private:
    static ChildCommand Command(const std::vector<std::string>& arguments, const std::vector<std::string>& extra_env,
                                const std::filesystem::path& cwd) {
        ChildCommand command;
        command.program = BRIVOD_PATH;
        command.arguments = arguments;
        command.extra_env = extra_env;
        command.working_dir = cwd;
        command.stdout_path = cwd / "stdout.txt";
        command.stderr_path = cwd / "stderr.txt";
        return command;
    }

    std::filesystem::path cwd_;  // declared before child_: the command is built from it
    ChildProcess child_;
};

// Asks for an orderly stop and expects it: SIGTERM, then an exit with status 0 within the time
// a node may need to end its connections and save its wallet.
inline void ExpectStopsOnSigterm(BrivodProcess& process) {
    process.Signal(SIGTERM);
    ASSERT_TRUE(process.WaitForExit(kStopLimit)) << "still running long after SIGTERM";
    EXPECT_TRUE(process.exited_normally());
    EXPECT_EQ(process.exit_code(), 0) << process.err();
}

// Whether an HTTP server on the loopback `port` answers a request (any status counts): one
// POST without body, credentials or content type, read until the server closes.
inline bool HttpAnswersOn(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return false;
    }
    timeval limit{};
    limit.tv_sec = 5;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
        constexpr std::string_view kProbe = "POST / HTTP/1.1\r\nHost: probe\r\n\r\n";
        if (::send(fd, kProbe.data(), kProbe.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(kProbe.size())) {
            std::array<char, 512> chunk{};
            ssize_t n = 0;
            while ((n = ::recv(fd, chunk.data(), chunk.size(), 0)) > 0) {
                reply.append(chunk.data(), static_cast<std::size_t>(n));
            }
        }
    }
    ::close(fd);
    return reply.rfind("HTTP/1.1 ", 0) == 0;
}

// A regtest brivod in a scratch directory of its own (working directory, data directory "node"
// in it, console files), on reserved loopback ports, started with `extra` arguments and running
// until it answers on its RPC port. The node counts as up only once its own process listens on
// both of its ports: an answer on the RPC port alone may come from another process that took the
// port first (that node then fails to bind and exits), and a node whose P2P port was taken runs
// without a listener. Either start is retried on new ports. The directory outlives each run, so
// Stop and Restart bring the node back on the chain and wallet the previous run left.
class RpcNode {
public:
    explicit RpcNode(const std::vector<std::string>& extra = {}, const std::vector<std::string>& env = {},
                     std::chrono::milliseconds timeout = kStartLimit)
        : extra_(extra), env_(env) {
        Run({}, timeout, /*same_ports=*/false);
    }
    RpcNode(const RpcNode&) = delete;
    RpcNode& operator=(const RpcNode&) = delete;

    // SIGTERM; the exit status, or -1 when the process did not end within `timeout` (it is then
    // killed) or ended by a signal.
    int Stop(std::chrono::milliseconds timeout = kStopLimit) {
        process_->Signal(SIGTERM);
        if (!process_->WaitForExit(timeout)) {
            process_->Signal(SIGKILL);
            process_->WaitForExit(std::chrono::seconds(5));
            return -1;
        }
        return process_->exited_normally() ? process_->exit_code() : -1;
    }
    // Starts the node again on new ports, with the first run's arguments and then `more`.
    void Restart(const std::vector<std::string>& more = {}, std::chrono::milliseconds timeout = kStartLimit) {
        Run(more, timeout, /*same_ports=*/false);
    }
    // Starts the node again on the ports of the previous run (still reserved for it), so that
    // peers configured with its address find it again.
    void RestartOnSamePorts(const std::vector<std::string>& more = {},
                            std::chrono::milliseconds timeout = kStartLimit) {
        Run(more, timeout, /*same_ports=*/true);
    }

    BrivodProcess& process() { return *process_; }
    uint16_t rpc_port() const { return rpc_port_->port(); }
    uint16_t p2p_port() const { return p2p_port_->port(); }
    const std::filesystem::path& dir() const { return dir_.path(); }
    std::filesystem::path data_dir() const { return dir_.path() / "node"; }
    // The "user:password" line of the node's cookie, without its line feed.
    std::string CookieCredentials() const {
        std::string line = ReadFileText(data_dir() / "rpc.cookie");
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.pop_back();
        }
        return line;
    }

private:
    enum class Start { kUp, kPortTaken, kFailed };

    void Run(const std::vector<std::string>& more, std::chrono::milliseconds timeout, bool same_ports) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (!same_ports || !rpc_port_) {
                rpc_port_ = std::make_unique<ReservedPort>();
                p2p_port_ = std::make_unique<ReservedPort>();
            }
            std::vector<std::string> arguments = {"--network",  "regtest", "--data-dir", data_dir().string(),
                                                  "--rpc-port", std::to_string(rpc_port()), "--p2p-port",
                                                  std::to_string(p2p_port())};
            arguments.insert(arguments.end(), extra_.begin(), extra_.end());
            arguments.insert(arguments.end(), more.begin(), more.end());
            process_ = std::make_unique<BrivodProcess>(arguments, env_, dir_.path());
            switch (AwaitStart(timeout)) {
                case Start::kUp:
                    return;
                case Start::kFailed:
                    throw std::runtime_error("brivod did not answer on its RPC port: " + process_->err());
                case Start::kPortTaken:
                    // Ends the node (if it still runs) before its data directory is used again.
                    Stop(std::chrono::seconds(30));
                    // A port of our own may still be held by the previous run's last connections:
                    // give it a moment before the same ports are tried again.
                    if (same_ports) std::this_thread::sleep_for(std::chrono::milliseconds(500));
                    break;
            }
        }
        throw std::runtime_error("brivod found its ports taken on every attempt: " + process_->err());
    }

    Start AwaitStart(std::chrono::milliseconds timeout) {
        const auto port_taken = [this] {
            const std::string err = process_->err();
            return err.find("failed to bind RPC port") != std::string::npos ||
                   err.find("Failed to bind P2P listener") != std::string::npos;
        };
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (process_->WaitForExit(std::chrono::milliseconds(0))) {
                return port_taken() ? Start::kPortTaken : Start::kFailed;
            }
            if (port_taken()) {
                return Start::kPortTaken;
            }
            if (ProcessListensOn(process_->pid(), rpc_port()) && HttpAnswersOn(rpc_port())) {
                // The P2P listener is opened before the RPC port: by now it runs or has failed.
                return ProcessListensOn(process_->pid(), p2p_port()) ? Start::kUp : Start::kPortTaken;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return Start::kFailed;
    }

    TempDir dir_;
    std::vector<std::string> extra_;
    std::vector<std::string> env_;
    std::unique_ptr<ReservedPort> rpc_port_;
    std::unique_ptr<ReservedPort> p2p_port_;
    std::unique_ptr<BrivodProcess> process_;
};

}  // namespace brivane::test

#endif  // BRIVANE_TEST_DAEMON_BRIVOD_PROCESS_H
