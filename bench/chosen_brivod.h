#ifndef BRIVANE_BENCH_CHOSEN_BRIVOD_H
#define BRIVANE_BENCH_CHOSEN_BRIVOD_H

// A real regtest brivod for the benchmarks that compare two builds of the node: the program that
// BRIVO_BENCH_BRIVOD names (another build's brivod, say), or this tree's when it is unset. The
// end-to-end tests' RpcNode always runs this tree's, so these benchmarks start their own.
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
// The end-to-end tests' process, port and RPC helpers (test/ is on the include path).
#include "daemon/brivod_process.h"
#include "daemon/e2e_util.h"
#include "daemon/test_ports.h"
#include "test_util/child_process.h"

namespace brivane::bench {

// The brivod program the comparison runs.
inline std::string ChosenBrivod() {
    const char* chosen = std::getenv("BRIVO_BENCH_BRIVOD");
    return chosen != nullptr && *chosen != '\0' ? std::string(chosen) : std::string(BRIVOD_PATH);
}

// One node of ChosenBrivod in a scratch folder of its own ("node" its data directory, its
// standard error, which is its log, in "stderr.txt"), on reserved loopback ports, started with
// `extra` arguments; up once its own process listens on both ports and answers RPC. A start that
// found a port taken is tried again on new ports. Stopped (SIGTERM, then SIGKILL) and its folder
// removed when it goes.
class ChosenNode {
public:
    explicit ChosenNode(const std::vector<std::string>& extra) : dir_(FreshDir("brivo-chosen-node-")) {
        std::filesystem::create_directories(dir_);
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (Start(extra)) return;
        }
        throw std::runtime_error("brivod found its ports taken on every attempt: " + Log());
    }
    ~ChosenNode() {
        (void)Stop();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    ChosenNode(const ChosenNode&) = delete;
    ChosenNode& operator=(const ChosenNode&) = delete;

    // The call's "result"; throws with the reply when the call failed.
    nlohmann::json Call(const std::string& method, const nlohmann::json& params = nlohmann::json::array()) const {
        const nlohmann::json reply = test::CallRpc(rpc_->port(), credentials_, method, params);
        if (!reply.is_object() || !reply.contains("result") || (reply.contains("error") && !reply["error"].is_null())) {
            throw std::runtime_error(method + ": " + reply.dump());
        }
        return reply["result"];
    }
    // The node's height; 0 when it does not answer.
    uint64_t Height() const {
        const nlohmann::json reply = test::CallRpc(rpc_->port(), credentials_, "getblockcount", nlohmann::json::array());
        return reply.is_object() && reply.contains("result") && reply["result"].is_number_unsigned()
                   ? reply["result"].get<uint64_t>()
                   : 0;
    }
    // Its log so far.
    std::string Log() const { return test::ReadFileText(dir_ / "stderr.txt"); }
    // When BRIVO_BENCH_LOG_DIR names a folder: writes the log so far there as <name>.log, with
    // `notes` (the benchmark's own lines) after it.
    void KeepLog(const std::string& name, const std::string& notes = {}) const {
        const char* dir = std::getenv("BRIVO_BENCH_LOG_DIR");
        if (dir == nullptr || *dir == '\0') return;
        std::error_code ignored;
        std::filesystem::create_directories(dir, ignored);
        std::ofstream(std::filesystem::path(dir) / (name + ".log")) << Log() << notes;
    }
    uint16_t p2p_port() const { return p2p_->port(); }

    // SIGTERM; whether it ended with status 0 within the stop limit (it is killed otherwise).
    bool Stop() {
        if (!child_ || child_->Ended()) return child_ && child_->exited_normally() && child_->exit_code() == 0;
        child_->Signal(SIGTERM);
        if (!child_->WaitForExit(test::kStopLimit)) {
            child_->Signal(SIGKILL);
            (void)child_->WaitForExit(std::chrono::seconds(5));
            return false;
        }
        return child_->exited_normally() && child_->exit_code() == 0;
    }

private:
    // Whether the node came up; false when a port was taken (the node is then stopped).
    bool Start(const std::vector<std::string>& extra) {
        rpc_ = std::make_unique<test::ReservedPort>();
        p2p_ = std::make_unique<test::ReservedPort>();
        test::ChildCommand command;
        command.program = ChosenBrivod();
        command.arguments = {"--network",  "regtest", "--data-dir", (dir_ / "node").string(), "--rpc-port",
                             std::to_string(rpc_->port()), "--p2p-port", std::to_string(p2p_->port())};
        command.arguments.insert(command.arguments.end(), extra.begin(), extra.end());
        command.working_dir = dir_;
        command.stdout_path = dir_ / "stdout.txt";
        command.stderr_path = dir_ / "stderr.txt";
        child_ = std::make_unique<test::ChildProcess>(command);
        const auto port_taken = [this] {
            const std::string log = Log();
            return log.find("failed to bind RPC port") != std::string::npos ||
                   log.find("Failed to bind P2P listener") != std::string::npos;
        };
        const auto deadline = std::chrono::steady_clock::now() + test::kStartLimit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (port_taken()) {
                (void)Stop();
                return false;
            }
            if (child_->Ended()) throw std::runtime_error("brivod ended at start: " + Log());
            if (test::ProcessListensOn(child_->pid(), rpc_->port()) && test::HttpAnswersOn(rpc_->port()) &&
                std::filesystem::exists(dir_ / "node" / "rpc.cookie")) {
                // The P2P listener is opened before the RPC port: by now it runs or has failed.
                if (!test::ProcessListensOn(child_->pid(), p2p_->port())) {
                    (void)Stop();
                    return false;
                }
                credentials_ = test::ReadFileText(dir_ / "node" / "rpc.cookie");
                while (!credentials_.empty() && (credentials_.back() == '\n' || credentials_.back() == '\r')) {
                    credentials_.pop_back();
                }
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        throw std::runtime_error("brivod did not answer on its RPC port: " + Log());
    }

    std::filesystem::path dir_;
    std::unique_ptr<test::ReservedPort> rpc_;
    std::unique_ptr<test::ReservedPort> p2p_;
    std::unique_ptr<test::ChildProcess> child_;
    std::string credentials_;
};

}  // namespace brivane::bench

#endif  // BRIVANE_BENCH_CHOSEN_BRIVOD_H
