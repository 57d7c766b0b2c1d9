#ifndef BRIVANE_TEST_CLI_CLI_PROCESS_H
#define BRIVANE_TEST_CLI_CLI_PROCESS_H

// Runs the real brivo-cli binary: given words, standard input from a text (else /dev/null, never
// a terminal) or a given descriptor, an environment without BRV_* variables plus the test's
// own, and its standard output and error captured in files.

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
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

// The client's own part of a child process: its program, standard input from a text, a
// descriptor or /dev/null, and its output files in a scratch directory.
class CliProcess {
public:
    explicit CliProcess(const CliRun& run) : timeout_(run.timeout), child_(Command(run, scratch_)) {}

    std::string err_so_far() const { return ReadFileText(scratch_.path() / "err"); }

    CliResult Wait() {
        if (!child_.WaitForExit(timeout_)) {
            throw std::runtime_error("brivo-cli did not finish in time");
        }
        CliResult result;
        result.exit_code = child_.exit_code();
        result.out = ReadFileText(scratch_.path() / "out");
        result.err = ReadFileText(scratch_.path() / "err");
        return result;
    }

private:
    static ChildCommand Command(const CliRun& run, const TempDir& scratch) {
        ChildCommand command;
        command.program = BRIVO_CLI_PATH;
        command.arguments = run.words;
        command.extra_env = run.env;
        command.stdin_fd = run.stdin_fd;
        command.stdin_path = "/dev/null";
        if (run.stdin_text) {
            command.stdin_path = scratch.path() / "in";
            WriteFileText(*command.stdin_path, *run.stdin_text);
        }
        command.stdout_path = scratch.path() / "out";
        command.stderr_path = scratch.path() / "err";
        return command;
    }

    // Declared before child_: the command's files live in it, and it outlasts the child.
    TempDir scratch_;
    std::chrono::milliseconds timeout_;
    ChildProcess child_;
};

inline CliResult RunCli(const CliRun& run) { return CliProcess(run).Wait(); }

inline CliResult RunCli(std::vector<std::string> words) {
    CliRun run;
    run.words = std::move(words);
    return RunCli(run);
}

}  // namespace brivane::test

#endif  // BRIVANE_TEST_CLI_CLI_PROCESS_H
