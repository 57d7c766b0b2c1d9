// How long a wallet node takes to pass a new block on while its wallet is busy with payments,
// against the same node idle: real brivod processes on loopback. A miner mines each block; the
// wallet node W, its only peer besides an observer, receives it and passes it on to the
// observer; the delay is from the miner's answer to the observer's tip naming the block. Once
// with W idle, once while a client runs "sendtoaddress" on W back to back (each payment holds
// W's wallet through its Argon2id save). The counters give both medians and their ratio.
//
// Scaled down from a busy node: kSamples blocks of each kind, a few pool transactions each.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

// The end-to-end tests' process and RPC helpers (test/ is on the include path).
#include "daemon/brivod_process.h"
#include "daemon/e2e_util.h"

namespace {

using namespace brivane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using test::RpcNode;

constexpr int kSamples = 15;
// Blocks W mines to its own wallet before the runs: a hundred of them mature.
constexpr int kFundingBlocks = 120;

Json Result(const RpcNode& node, const std::string& method, const Json& params = Json::array()) {
    const Json reply = test::CallRpc(node.rpc_port(), node.CookieCredentials(), method, params);
    if (!reply.is_object() || !reply.contains("result")) throw std::runtime_error(method + " -> " + reply.dump());
    return reply["result"];
}

std::string BestHash(const RpcNode& node) {
    const Json reply = test::CallRpc(node.rpc_port(), node.CookieCredentials(), "getbestblockhash", Json::array());
    return reply.is_object() && reply.contains("result") && reply["result"].is_string() ? reply["result"].get<std::string>()
                                                                                          : std::string();
}

void WaitForTip(const RpcNode& node, const std::string& hash, std::chrono::milliseconds limit) {
    const Clock::time_point deadline = Clock::now() + limit;
    while (BestHash(node) != hash) {
        if (Clock::now() > deadline) throw std::runtime_error("a node did not reach block " + hash);
        std::this_thread::sleep_for(200us);
    }
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The wallet node, the miner that feeds it and the observer it relays to.
class Nodes {
public:
    Nodes() : wallet_node_(std::vector<std::string>{"--allow-generate"}) {
        const std::string address = Result(wallet_node_, "getnewaddress").value("address", "");
        Result(wallet_node_, "generatetoaddress", Json::array({kFundingBlocks, address}));
        const std::string w = "127.0.0.1:" + std::to_string(wallet_node_.p2p_port());
        miner_ = std::make_unique<RpcNode>(std::vector<std::string>{"--disable-wallet", "--allow-generate", "--connect-peer", w});
        observer_ = std::make_unique<RpcNode>(std::vector<std::string>{"--disable-wallet", "--connect-peer", w});
        const std::string tip = BestHash(wallet_node_);
        WaitForTip(*miner_, tip, 120s);
        WaitForTip(*observer_, tip, 120s);
    }
    ~Nodes() {
        observer_->Stop();
        miner_->Stop();
        wallet_node_.Stop();
    }
    Nodes(const Nodes&) = delete;
    Nodes& operator=(const Nodes&) = delete;

    // Milliseconds from the miner's answer for one new block to the observer holding it.
    double RelayMilliseconds() {
        const Clock::time_point start = Clock::now();
        const std::string hash =
            Result(*miner_, "generatetoaddress", Json::array({1, test::RegtestAddress(7)})).at(0).get<std::string>();
        WaitForTip(*observer_, hash, 60s);
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }

    // Pays back to back on the wallet node until `stop`; returns how many payments went through.
    // A refused payment ends the run: the busy figure would not be one.
    uint64_t PayUntil(const std::atomic<bool>& stop) {
        uint64_t paid = 0;
        while (!stop.load()) {
            const Json reply = test::CallRpc(wallet_node_.rpc_port(), wallet_node_.CookieCredentials(), "sendtoaddress",
                                             Json{{"address", test::RegtestAddress(9)}, {"amount", "0.001"}});
            if (!reply.is_object() || !reply.contains("result")) throw std::runtime_error("payment: " + reply.dump());
            ++paid;
        }
        return paid;
    }

private:
    RpcNode wallet_node_;
    std::unique_ptr<RpcNode> miner_;
    std::unique_ptr<RpcNode> observer_;
};

std::vector<double> Samples(Nodes& nodes) {
    std::vector<double> delays;
    for (int i = 0; i < kSamples; ++i) {
        delays.push_back(nodes.RelayMilliseconds());
        std::this_thread::sleep_for(150ms);  // lets the block's transactions settle on every node
    }
    return delays;
}

void BM_BlockRelayAtAWalletNodeUnderPayments(benchmark::State& state) {
    Nodes nodes;
    for (auto _ : state) {
        const double idle = Median(Samples(nodes));
        std::atomic<bool> stop{false};
        uint64_t paid = 0;
        std::string refused;
        std::thread payer([&] {
            try {
                paid = nodes.PayUntil(stop);
            } catch (const std::exception& e) {
                refused = e.what();
            }
        });
        std::this_thread::sleep_for(500ms);
        const double busy = Median(Samples(nodes));
        stop.store(true);
        payer.join();
        if (!refused.empty()) throw std::runtime_error(refused);
        state.SetIterationTime(busy / 1000.0);
        state.counters["idle_median_ms"] = idle;
        state.counters["paying_median_ms"] = busy;
        state.counters["ratio"] = busy / idle;
        state.counters["payments"] = static_cast<double>(paid);
    }
}

}  // namespace

BENCHMARK(BM_BlockRelayAtAWalletNodeUnderPayments)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
