#ifndef BRIVANE_TEST_TEST_UTIL_CHILD_PROCESS_H
#define BRIVANE_TEST_TEST_UTIL_CHILD_PROCESS_H

// Starting one of the system's programs (a node, the client) from a test and waiting for it.
//
// A program a test starts must not outlive the test program, even when that one dies without
// running a destructor: a sanitizer abort, a crash, or the test runner's time-out killing it.
// Such a child would keep its ports, its data directory and a core busy for as long as nobody
// notices it.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace brivane::test {

// Called in the child between fork and exec, with `parent` the test program's pid read before
// the fork; only async-signal-safe calls. The kernel sends SIGKILL once the thread that forked
// ends, so a child must be started on a thread that outlives it (the test's own thread, which
// also waits for it). The request survives exec. A parent that died before the request was
// made would never deliver the signal: the child then sees another parent and ends at once.
inline void DieWithParent(pid_t parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) {
        ::_exit(127);
    }
}

// GCC's UndefinedBehaviorSanitizer runtime, loaded beside AddressSanitizer's, writes its reports
// to standard error whatever `log_path` UBSAN_OPTIONS names (it hands the path on to the other
// runtime). A child's standard error is a file in a folder that its test deletes, so a report
// there would go unseen unless the test failed and printed it. Once the child has ended, its
// report (from the first report line on) is written where that option asks, as
// "<log_path>.<program>.<pid>" (the runtime's own name for it with log_exe_name=1), so that the
// test run finds it beside the other sanitizers' reports.
inline void KeepUndefinedBehaviorReport(const std::string& program, pid_t pid,
                                        const std::filesystem::path& stderr_path) {
    const char* options = std::getenv("UBSAN_OPTIONS");
    if (options == nullptr) return;
    // The options are NAME=VALUE entries separated by ':' (as scripts/test.sh writes them).
    const std::string_view all(options);
    const std::string_view key = "log_path=";
    std::size_t at = all.find(key);
    while (at != std::string_view::npos && at != 0 && all[at - 1] != ':') at = all.find(key, at + 1);
    if (at == std::string_view::npos) return;
    const std::string_view rest = all.substr(at + key.size());
    const std::string log_path(rest.substr(0, rest.find(':')));
    if (log_path.empty() || log_path == "stderr" || log_path == "stdout") return;

    std::ifstream in(stderr_path, std::ios::binary);
    const std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t report = err.find(": runtime error: ");
    if (report == std::string::npos) return;
    const std::size_t line = err.rfind('\n', report);
    const std::string name = std::filesystem::path(program).filename().string();
    std::ofstream out(log_path + "." + name + "." + std::to_string(pid), std::ios::binary | std::ios::app);
    out << program << " (pid " << pid << "), from its standard error:\n"
        << err.substr(line == std::string::npos ? 0 : line + 1);
}

// What to run and where its standard streams go.
struct ChildCommand {
    std::string program;
    std::vector<std::string> arguments;
    // Extra "NAME=value" entries after the test program's environment, from which every BRV_*
    // variable is left out (the programs read their settings from those).
    std::vector<std::string> extra_env;
    // The child's working directory; empty: the test program's.
    std::filesystem::path working_dir;
    // Standard input: `stdin_fd` when set (a terminal in the prompt tests), else the file
    // `stdin_path` when set, else the test program's.
    int stdin_fd = -1;
    std::optional<std::filesystem::path> stdin_path;
    // Standard output and error are written to these files, created or emptied.
    std::filesystem::path stdout_path;
    std::filesystem::path stderr_path;
};

// A started program. A child still running when the object goes is killed and reaped. A child
// that cannot set up its streams or be executed exits with status 127.
class ChildProcess {
public:
    explicit ChildProcess(const ChildCommand& command) {
        // Everything the child needs is built before the fork: after it, only async-signal-safe
        // calls until exec.
        std::vector<std::string> argv_storage = {command.program};
        argv_storage.insert(argv_storage.end(), command.arguments.begin(), command.arguments.end());
        std::vector<std::string> env_storage;
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
            if (std::string(*entry).rfind("BRV_", 0) != 0) {
                env_storage.emplace_back(*entry);
            }
        }
        env_storage.insert(env_storage.end(), command.extra_env.begin(), command.extra_env.end());
        std::vector<char*> argv;
        for (auto& s : argv_storage) argv.push_back(s.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& s : env_storage) envp.push_back(s.data());
        envp.push_back(nullptr);
        program_ = command.program;
        stderr_path_ = command.stderr_path;
        const std::string out_path = command.stdout_path.string();
        const std::string err_path = command.stderr_path.string();
        const std::string in_path = command.stdin_path ? command.stdin_path->string() : std::string();
        const std::string cwd = command.working_dir.string();
        const int stdin_fd = command.stdin_fd;
        const bool stdin_from_file = command.stdin_path.has_value();

        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ < 0) {
            throw std::runtime_error("fork failed");
        }
        if (pid_ == 0) {
            DieWithParent(parent);
            const bool redirect_stdin = stdin_fd >= 0 || stdin_from_file;
            const int in = stdin_fd >= 0 ? stdin_fd : stdin_from_file ? ::open(in_path.c_str(), O_RDONLY) : -1;
            const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if ((redirect_stdin && (in < 0 || ::dup2(in, 0) < 0)) || out < 0 || err < 0 || ::dup2(out, 1) < 0 ||
                ::dup2(err, 2) < 0 || (!cwd.empty() && ::chdir(cwd.c_str()) != 0)) {
                ::_exit(127);
            }
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() {
        if (!ended_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            if (::waitpid(pid_, &status, 0) == pid_) Reaped(status);
        }
    }

    void Signal(int signal_number) { ::kill(pid_, signal_number); }

    // Whether the child has ended, without waiting; an ended child is reaped and its status kept.
    bool Ended() {
        int status = 0;
        if (!ended_ && ::waitpid(pid_, &status, WNOHANG) == pid_) Reaped(status);
        return ended_;
    }

    // True once the child has ended (within `timeout`).
    bool WaitForExit(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!Ended()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    pid_t pid() const { return pid_; }
    bool exited_normally() const { return ended_ && WIFEXITED(status_); }
    // The exit status, or -1 while the child runs or when a signal ended it.
    int exit_code() const { return exited_normally() ? WEXITSTATUS(status_) : -1; }

private:
    void Reaped(int status) {
        ended_ = true;
        status_ = status;
        KeepUndefinedBehaviorReport(program_, pid_, stderr_path_);
    }

    std::string program_;
    std::filesystem::path stderr_path_;
    pid_t pid_ = -1;
    bool ended_ = false;
    int status_ = 0;
};

}  // namespace brivane::test

#endif  // BRIVANE_TEST_TEST_UTIL_CHILD_PROCESS_H
