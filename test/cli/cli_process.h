#ifndef BRIVANE_TEST_CLI_CLI_PROCESS_H
#define BRIVANE_TEST_CLI_CLI_PROCESS_H

// Runs the real brivo-cli binary: given words, standard input from a text (else /dev/null, never
// a terminal) or a given descriptor, an environment without BRV_* variables plus the test's
// own, and its standard output and error captured in files.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "daemon/test_support.h"
#include "test_util/child_process.h"

namespace brivane::test {

struct CliResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};

struct CliRun {
    std::vector<std::string> words;
    std::optional<std::string> stdin_text;
    // Extra "NAME=value" entries.
    std::vector<std::string> env;
    // Standard input from this descriptor (a terminal in the prompt tests) instead of stdin_text.
    int stdin_fd = -1;
    std::chrono::milliseconds timeout{20000};
};

class CliProcess {
public:
    explicit CliProcess(const CliRun& run) : timeout_(run.timeout) {
        const std::string out_path = (scratch_.path() / "out").string();
        const std::string err_path = (scratch_.path() / "err").string();
        const std::string in_path = (scratch_.path() / "in").string();
        if (run.stdin_text) {
            WriteFileText(in_path, *run.stdin_text);
        }
        std::vector<std::string> argv_storage = {BRIVO_CLI_PATH};
        argv_storage.insert(argv_storage.end(), run.words.begin(), run.words.end());
        std::vector<std::string> env_storage;
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
            if (std::string(*entry).rfind("BRV_", 0) != 0) {
                env_storage.emplace_back(*entry);
            }
        }
        env_storage.insert(env_storage.end(), run.env.begin(), run.env.end());
        std::vector<char*> argv;
        for (auto& s : argv_storage) argv.push_back(s.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& s : env_storage) envp.push_back(s.data());
        envp.push_back(nullptr);
        const char* stdin_source = run.stdin_text ? in_path.c_str() : "/dev/null";
        const int stdin_fd = run.stdin_fd;

        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ < 0) {
            throw std::runtime_error("fork failed");
        }
        if (pid_ == 0) {
            // Child: only async-signal-safe calls until exec.
            DieWithParent(parent);
            const int in = stdin_fd >= 0 ? stdin_fd : ::open(stdin_source, O_RDONLY);
            const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
                ::_exit(127);
            }
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
    }
    CliProcess(const CliProcess&) = delete;
    CliProcess& operator=(const CliProcess&) = delete;
    ~CliProcess() {
        if (!done_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }

    std::string err_so_far() const { return ReadFileText(scratch_.path() / "err"); }

    CliResult Wait() {
        const auto deadline = std::chrono::steady_clock::now() + timeout_;
        int status = 0;
        for (;;) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                done_ = true;
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                throw std::runtime_error("brivo-cli did not finish in time");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        CliResult result;
        result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.out = ReadFileText(scratch_.path() / "out");
        result.err = ReadFileText(scratch_.path() / "err");
        return result;
    }

private:
    TempDir scratch_;
    std::chrono::milliseconds timeout_;
    pid_t pid_ = -1;
    bool done_ = false;
};

inline CliResult RunCli(const CliRun& run) { return CliProcess(run).Wait(); }

inline CliResult RunCli(std::vector<std::string> words) {
    CliRun run;
    run.words = std::move(words);
    return RunCli(run);
}

}  // namespace brivane::test

#endif  // BRIVANE_TEST_CLI_CLI_PROCESS_H
