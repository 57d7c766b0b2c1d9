// Sync of 3,000 blocks by a fresh node from three "--connect-peer" sources, real brivod
// processes on loopback: once undisturbed, once while each source restarts every 20 to 40 s
// (down for as long as a stop and a start take). The ratio of the two times is what losing and
// regaining manual peers costs a follower.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "chain_files.h"
// The end-to-end tests' process and RPC helpers (test/ is on the include path).
#include "daemon/brivod_process.h"
#include "daemon/e2e_util.h"

namespace {

using namespace brivane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::RpcNode;

constexpr uint64_t kBlocks = 3'000;
constexpr int kSources = 3;

nlohmann::json Result(const RpcNode& node, const std::string& method, const nlohmann::json& params = nlohmann::json::array()) {
    const nlohmann::json reply = test::CallRpc(node.rpc_port(), node.CookieCredentials(), method, params);
    if (!reply.is_object() || !reply.contains("result")) throw std::runtime_error(method + " -> " + reply.dump());
    return reply["result"];
}

uint64_t Height(const RpcNode& node) {
    const nlohmann::json reply = test::CallRpc(node.rpc_port(), node.CookieCredentials(), "getblockcount", nlohmann::json::array());
    return reply.is_object() && reply.contains("result") ? reply["result"].get<uint64_t>() : 0;
}

// Three nodes holding the same kBlocks-block chain, each with an identity of its own: the first
// mines it, the others start from copies of its chain files.
class Sources {
public:
    Sources() {
        nodes_.push_back(std::make_unique<RpcNode>(std::vector<std::string>{"--disable-wallet", "--allow-generate"}));
        for (uint64_t mined = 0; mined < kBlocks; mined += 100) {
            Result(*nodes_[0], "generatetoaddress", nlohmann::json::array({100, test::RegtestAddress(7)}));
        }
        if (nodes_[0]->Stop() != 0) throw std::runtime_error("source did not stop cleanly");
        for (int i = 1; i < kSources; ++i) {
            nodes_.push_back(std::make_unique<RpcNode>(std::vector<std::string>{"--disable-wallet"}));
            if (nodes_[static_cast<std::size_t>(i)]->Stop() != 0) throw std::runtime_error("source did not stop");
            bench::CopyChainFiles(nodes_[0]->data_dir(), nodes_[static_cast<std::size_t>(i)]->data_dir());
        }
        for (auto& node : nodes_) node->RestartOnSamePorts();
        for (auto& node : nodes_) {
            if (Height(*node) != kBlocks) throw std::runtime_error("a source does not hold the chain");
        }
    }

    std::vector<std::string> ConnectArguments() const {
        std::vector<std::string> arguments = {"--disable-wallet"};
        for (const auto& node : nodes_) {
            arguments.push_back("--connect-peer");
            arguments.push_back("127.0.0.1:" + std::to_string(node->p2p_port()));
        }
        return arguments;
    }

    // Restarts each source on its ports every 20 to 40 s until `stop` is set.
    void Churn(const std::atomic<bool>& stop) {
        std::mt19937 random(std::random_device{}());
        std::uniform_int_distribution<int> wait_ms(20'000, 40'000);
        std::vector<Clock::time_point> due;
        for (int i = 0; i < kSources; ++i) due.push_back(Clock::now() + std::chrono::milliseconds(wait_ms(random)));
        while (!stop.load()) {
            for (std::size_t i = 0; i < nodes_.size() && !stop.load(); ++i) {
                if (Clock::now() < due[i]) continue;
                nodes_[i]->Stop();
                nodes_[i]->RestartOnSamePorts();
                due[i] = Clock::now() + std::chrono::milliseconds(wait_ms(random));
            }
            std::this_thread::sleep_for(100ms);
        }
    }

private:
    std::vector<std::unique_ptr<RpcNode>> nodes_;
};

// Seconds a fresh follower of the sources takes to reach kBlocks.
double FollowerSyncSeconds(Sources& sources, bool churn) {
    std::atomic<bool> stop{false};
    const Clock::time_point start = Clock::now();
    RpcNode follower(sources.ConnectArguments());
    std::thread churner;
    if (churn) churner = std::thread([&] { sources.Churn(stop); });
    const bool done = test::WaitForProgress([&] { return Height(follower) >= kBlocks; }, [&] { return Height(follower); },
                                            std::chrono::minutes(3));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    stop.store(true);
    if (churner.joinable()) churner.join();
    follower.Stop();
    if (!done) throw std::runtime_error("the follower stopped making progress");
    return seconds;
}

void BM_ManualPeerChurnSync(benchmark::State& state) {
    Sources sources;
    for (auto _ : state) {
        const double undisturbed = FollowerSyncSeconds(sources, false);
        const double churned = FollowerSyncSeconds(sources, true);
        state.SetIterationTime(churned);
        state.counters["undisturbed_s"] = undisturbed;
        state.counters["churned_s"] = churned;
        state.counters["ratio"] = churned / undisturbed;
    }
}

}  // namespace

BENCHMARK(BM_ManualPeerChurnSync)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
